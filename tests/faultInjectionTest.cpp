// SPDX-License-Identifier: Apache-2.0
// Allocation failures injected into the exported call: std::bad_alloc reaches the host, the lock
// is released, and the next call works. The program's own operator new stands in for the
// standard one in the library too: through the dynamic linker on POSIX, and with MinGW, where a
// DLL's imports are bound to libstdc++'s DLL by name, by making that DLL's operator new jump here.
// Under Microsoft's ABI every module links its own operator new, which allocates with the C
// runtime's malloc: there the library's import of malloc is pointed here.
#include "Qx/PlemvarDecrypt.h"

#include "deployedKey.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <new>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include "support/importRedirect.h"
#endif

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

#if defined(_WIN32) && defined(_MSC_VER) && !defined(__GNUC__)
using Malloc = void* (*)(std::size_t);
Malloc runtimeMalloc = nullptr;

// The library's malloc: fails where the program's operator new would throw.
void* failingMalloc(std::size_t size) {
    if (allocationsLeft >= 0 && allocationsLeft-- == 0)
        return nullptr;
    return runtimeMalloc(size);
}

bool redirectLibraryMalloc() {
    const std::string file = QX_TEST_LIBRARY_FILE;
    const HMODULE library = GetModuleHandleA(file.substr(file.find_last_of("/\\") + 1).c_str());
    if (library == nullptr)
        return false;
    void* original = nullptr;
    if (!QxTest::redirectHeapImport(library, "malloc", reinterpret_cast<void*>(&failingMalloc),
                                    &original))
        return false;
    runtimeMalloc = reinterpret_cast<Malloc>(original);
    return true;
}
const bool redirected = redirectLibraryMalloc();
#elif defined(_WIN32)
// Overwrites the start of libstdc++'s operator new with "mov rax, ours; jmp rax". Ours never
// calls it, and both free with the C runtime's free, so nothing else needs to change.
bool redirectRuntimeOperatorNew() {
    const HMODULE runtime = GetModuleHandleA("libstdc++-6.dll");
    if (runtime == nullptr)
        return false;
    auto* target =
        reinterpret_cast<unsigned char*>(reinterpret_cast<void*>(GetProcAddress(runtime, "_Znwy")));
    void* (*const ours)(std::size_t) = &::operator new;
    if (target == nullptr || reinterpret_cast<void*>(target) == reinterpret_cast<void*>(ours))
        return false;
    unsigned char jump[12] = {0x48, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xe0};
    std::memcpy(jump + 2, &ours, sizeof ours);
    DWORD old = 0;
    if (!VirtualProtect(target, sizeof jump, PAGE_EXECUTE_READWRITE, &old))
        return false;
    std::memcpy(target, jump, sizeof jump);
    VirtualProtect(target, sizeof jump, old, &old);
    FlushInstructionCache(GetCurrentProcess(), target, sizeof jump);
    return true;
}
const bool redirected = redirectRuntimeOperatorNew();
#else
const bool redirected = true; // the dynamic linker binds the library to ours
#endif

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
    ASSERT_TRUE(redirected) << "the library's allocations could not be reached";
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
    ASSERT_TRUE(redirected) << "the library's allocations could not be reached";
    const std::string text = QxTest::cipherTextFor("other threads");
    std::atomic<bool> stop{false};
    std::atomic<int> failing{0}, failerCalls{0};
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
            ++failerCalls;
        }
    });
    // A call may run on the failing thread, which serves the calls queued behind its own: then
    // the failure is that call's, and reaches its own caller.
    std::vector<std::thread> callers;
    std::atomic<int> decrypted{0}, outOfMemory{0};
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                std::string plain;
                try {
                    if (decrypt(text, plain) && plain == "other threads")
                        ++decrypted;
                } catch (const std::bad_alloc&) {
                    ++outOfMemory;
                }
            }
        });
    }
    for (std::thread& caller : callers)
        caller.join();
    // Its calls may all have run on the others' threads: alone now, it runs its own, two rounds
    // of every allocation failing in turn.
    const int callsBefore = failerCalls.load();
    while (failerCalls.load() < callsBefore + 17)
        std::this_thread::yield();
    stop = true;
    failer.join();
    EXPECT_EQ(decrypted.load() + outOfMemory.load(), 100);
    EXPECT_GT(decrypted.load(), 0);
    EXPECT_GT(failing.load(), 0);
}

} // namespace
