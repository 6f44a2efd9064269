// SPDX-License-Identifier: Apache-2.0
// The word waits under the lock: a timed wait sleeps until its deadline (on a 32-bit target with
// a 64-bit time_t too, where the wrong system call reads the deadline as whole seconds and every
// wait returns at once), and a wake-up ends a wait without one.
#include "platform/addressWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

using namespace Qx::PlemvarDecrypt;

namespace {

TEST(AddressWait, ATimedWaitSleepsUntilItsDeadline) {
    std::atomic<std::uint32_t> word{0};
    // Not on a whole second, so that a deadline cut to whole seconds lies in the past.
    const std::int64_t deadline = steadyNanos() + 30000000;
    int returns = 0;
    while (steadyNanos() < deadline) {
        waitWhileEqualUntil(word, 0, deadline);
        ++returns;
    }
    // A wait may return early now and then; one that does not sleep returns thousands of times.
    EXPECT_LE(returns, 3);
}

TEST(AddressWait, AWakeUpEndsAWaitThatHasNoDeadline) {
    std::atomic<std::uint32_t> word{0};
    std::atomic<bool> waiting{false};
    std::thread sleeper([&] {
        waiting.store(true);
        while (word.load() == 0)
            waitWhileEqual(word, 0);
    });
    while (!waiting.load())
        std::this_thread::yield();
    word.store(1);
    wakeOneWaiting(word);
    sleeper.join();
    EXPECT_EQ(word.load(), 1u);
}

// A timed wait on a word that nobody waited on before is woken at once, not at its deadline of
// an hour: fresh words, each woken as its sleeper may be just going to sleep.
TEST(AddressWait, ATimedWaitIsWokenOnItsFirstWait) {
    for (int i = 0; i < 200; ++i) {
        auto word = std::make_unique<std::atomic<std::uint32_t>>(0);
        std::atomic<bool> started{false};
        std::jthread sleeper([&] {
            started = true;
            while (word->load() == 0)
                waitWhileEqualUntil(*word, 0, steadyNanos() + 3600'000'000'000);
        });
        while (!started.load())
            std::this_thread::yield();
        word->store(1);
        wakeOneWaiting(*word);
        sleeper.join();
    }
}

} // namespace
