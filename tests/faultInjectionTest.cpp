// Allocation failures injected into the exported call: std::bad_alloc reaches the host, the lock
// is released, and the next call works. The program's own operator new stands in for the
// standard one in the library too.
#include "Qx/PlemvarDecrypt.h"

#include "deployedKey.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <thread>
#include <vector>

namespace {
// Allocations this thread may still make before one fails; negative: none fails.
thread_local long allocationsLeft = -1;
} // namespace

void* operator new(std::size_t size) {
    if (allocationsLeft >= 0 && allocationsLeft-- == 0)
        throw std::bad_alloc();
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}
// GCC cannot see that this operator new allocates with malloc.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

using Qx::PlemvarDecrypt::decrypt;

enum class Result { decrypted, failed, outOfMemory, wrongPlaintext, touchedOnThrow };

// One call on a thread of its own, whose Nth allocation fails. A lock left held by an earlier
// call shows up as a call that never returns.
Result callFailingAt(long allocation, const std::string& text, const std::string& expected) {
    auto call = std::async(std::launch::async, [&] {
        std::string plain = "untouched";
        allocationsLeft = allocation;
        try {
            const bool ok = decrypt(text, plain);
            allocationsLeft = -1;
            if (!ok)
                return Result::failed;
            return plain == expected ? Result::decrypted : Result::wrongPlaintext;
        } catch (const std::bad_alloc&) {
            allocationsLeft = -1;
            return plain == "untouched" ? Result::outOfMemory : Result::touchedOnThrow;
        }
    });
    if (call.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "a call after allocation failure " << allocation << " never returned";
        std::abort(); // the stuck thread cannot be joined
    }
    return call.get();
}

// Walks every allocation of the first call (the key is built then) and then of a later call:
// each one failing in turn.
TEST(FaultInjection, EveryAllocationFailureReachesTheHostAndLeavesTheLibraryUsable) {
    const std::string text = QxTest::cipherTextFor("survives");
    int failures = 0;
    for (long allocation = 0;; ++allocation) {
        ASSERT_LT(allocation, 10000) << "the call never succeeded";
        const Result result = callFailingAt(allocation, text, "survives");
        if (result == Result::decrypted)
            break;
        ASSERT_EQ(result, Result::outOfMemory) << "allocation " << allocation;
        ++failures;
    }
    EXPECT_GT(failures, 0);
    RecordProperty("allocationFailures", failures);
    std::printf("%d allocation failures injected\n", failures);
    EXPECT_EQ(callFailingAt(-1, text, "survives"), Result::decrypted);
}

TEST(FaultInjection, AFailingCallNeverBlocksOtherThreads) {
    const std::string text = QxTest::cipherTextFor("other threads");
    std::atomic<bool> stop{false};
    std::atomic<int> failing{0};
    std::thread failer([&] {
        for (long allocation = 0; !stop; allocation = (allocation + 1) % 8) {
            std::string plain;
            allocationsLeft = allocation;
            try {
                decrypt(text, plain);
            } catch (const std::bad_alloc&) {
                ++failing;
            }
            allocationsLeft = -1;
        }
    });
    std::vector<std::thread> callers;
    std::atomic<int> decrypted{0};
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                std::string plain;
                if (decrypt(text, plain) && plain == "other threads")
                    ++decrypted;
            }
        });
    }
    for (std::thread& caller : callers)
        caller.join();
    stop = true;
    failer.join();
    EXPECT_EQ(decrypted.load(), 100);
    EXPECT_GT(failing.load(), 0);
}

} // namespace
