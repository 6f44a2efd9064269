// SPDX-License-Identifier: Apache-2.0
// The word waits under the lock: a timed wait sleeps until its deadline (on a 32-bit target with
// a 64-bit time_t too, where the wrong system call reads the deadline as whole seconds and every
// wait returns at once), and a wake-up ends a wait without one.
#include "api/addressWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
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

} // namespace
