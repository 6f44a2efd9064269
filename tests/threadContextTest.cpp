// SPDX-License-Identifier: Apache-2.0
// A call runs on whichever thread serves the lock. A host thread's own default library context,
// here one from which nothing can be fetched, must change the outcome of no call, its own or
// another thread's, and every thread's default is left as the thread had it.
#include "Qx/PlemvarDecrypt.h"

#include "deployedKey.h"
#include "support/threadContext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using Qx::PlemvarDecrypt::decrypt;

namespace {

std::string plainOf(int i) {
    return "call " + std::to_string(i);
}

// Holds each thread until all have come, so that their calls overlap.
class StartLine {
public:
    explicit StartLine(int threads) : waiting_(threads) {}
    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--waiting_ == 0)
            allCame_.notify_all();
        allCame_.wait(lock, [this] { return waiting_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable allCame_;
    int waiting_;
};

std::vector<std::string> texts(int count) {
    std::vector<std::string> made;
    for (int i = 0; i < count; ++i)
        made.push_back(QxTest::cipherTextFor(plainOf(i)));
    return made;
}

// The key is read on this thread. Then a thread whose default offers nothing calls alone, so it
// serves its own calls: more of them than the blinding takes before it is renewed (32).
TEST(ThreadContext, ACallerWhoseDefaultOffersNothingDecrypts) {
    const QxTest::EmptyContext empty;
    ASSERT_TRUE(empty.made());
    std::string plain;
    ASSERT_TRUE(decrypt(QxTest::cipherTextFor("read here"), plain));

    constexpr int calls = 40;
    const std::vector<std::string> sent = texts(calls);
    int decrypted = 0;
    bool keptItsDefault = false;
    std::thread([&] {
        const QxTest::ThreadDefault own(empty.get());
        for (int i = 0; i < calls; ++i) {
            std::string got;
            if (decrypt(sent[i], got) && got == plainOf(i))
                ++decrypted;
        }
        keptItsDefault = QxTest::threadDefault() == empty.get();
    }).join();
    EXPECT_EQ(decrypted, calls);
    EXPECT_TRUE(keptItsDefault);
    EXPECT_EQ(QxTest::threadDefault(), OSSL_LIB_CTX_get0_global_default());
}

// Callers of both kinds at once, each call run by whichever of them serves.
TEST(ThreadContext, CallersOfEitherDefaultAllDecrypt) {
    constexpr int threads = 8, callsEach = 150, kinds = 2;
    const QxTest::EmptyContext empty;
    ASSERT_TRUE(empty.made());
    const std::vector<std::string> sent = texts(callsEach);
    StartLine start(threads);
    std::atomic<int> failed[kinds] = {0, 0};
    std::atomic<int> defaultsChanged{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const int kind = t % kinds; // 0: the empty default, 1: the process's
            std::optional<QxTest::ThreadDefault> own;
            if (kind == 0)
                own.emplace(empty.get());
            OSSL_LIB_CTX* const mine = QxTest::threadDefault();
            start.arriveAndWait();
            for (int i = 0; i < callsEach; ++i) {
                const int which = (i + t * 7) % callsEach;
                std::string got;
                if (!decrypt(sent[which], got) || got != plainOf(which))
                    ++failed[kind];
                if (QxTest::threadDefault() != mine)
                    ++defaultsChanged;
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    constexpr int callsOfAKind = threads / kinds * callsEach;
    EXPECT_EQ(failed[0].load(), 0) << "of " << callsOfAKind << " calls on the empty default";
    EXPECT_EQ(failed[1].load(), 0) << "of " << callsOfAKind << " calls on the process's default";
    EXPECT_EQ(defaultsChanged.load(), 0);
}

} // namespace
