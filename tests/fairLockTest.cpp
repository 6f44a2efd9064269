// SPDX-License-Identifier: Apache-2.0
// The lock's promises: one holder at a time, waiters served in turn, and a fork child that finds
// it free even though threads of the parent were waiting.
#include "api/FairLock.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <thread>
#include <type_traits>
#include <vector>

using Qx::PlemvarDecrypt::FairLock;
using namespace std::chrono_literals;

namespace {

static_assert(std::is_nothrow_default_constructible_v<FairLock>);

// Constant-initialised, as the library's own lock is.
constinit FairLock constantLock;

struct Served {
    std::uint64_t longestWait = 0; // others' acquisitions while one thread waited
    std::uint64_t total = 0;       // acquisitions, all threads
    bool overlapped = false;
};

// `threads` threads take the lock `rounds` times each and hold it for `hold`. Counts, for every
// acquisition, how many acquisitions of other threads happened while this one waited.
Served takeInTurns(FairLock& lock, int threads, int rounds, std::chrono::nanoseconds hold) {
    std::uint64_t acquisitions = 0; // written under the lock only
    std::atomic<std::uint64_t> published{0};
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::uint64_t> longest(static_cast<std::size_t>(threads), 0);
    std::atomic<int> ready{0};
    {
        std::vector<std::jthread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                ++ready;
                while (ready.load() < threads)
                    std::this_thread::yield();
                for (int round = 0; round < rounds; ++round) {
                    const std::uint64_t before = published.load();
                    const std::lock_guard<FairLock> guard(lock);
                    if (inside.fetch_add(1) != 0)
                        overlapped = true;
                    const std::uint64_t waitedThrough = acquisitions - before;
                    longest[static_cast<std::size_t>(t)] =
                        std::max(longest[static_cast<std::size_t>(t)], waitedThrough);
                    published.store(++acquisitions);
                    if (hold > 0ns)
                        std::this_thread::sleep_for(hold);
                    inside.fetch_sub(1);
                }
            });
        }
    }
    return {*std::max_element(longest.begin(), longest.end()), acquisitions, overlapped.load()};
}

struct TurnCase {
    const char* name;
    std::chrono::nanoseconds turn;
    std::chrono::nanoseconds hold; // at least the turn: every release ends a turn
};

void PrintTo(const TurnCase& turnCase, std::ostream* out) {
    *out << turnCase.name;
}

class InTurns : public testing::TestWithParam<TurnCase> {};

// Every holder stays past the end of its turn, so every release with waiters hands the lock on
// to the one that waited longest: while a thread waits, each other thread gets the lock at most
// twice (the holding it found, and once queued ahead of it), give or take one that slipped in
// before the thread took its place in the queue. An unfair lock lets the releasing thread take
// it again, and the others wait through dozens of its calls.
TEST_P(InTurns, EveryWaiterIsServedBeforeAnyOtherThreadComesTwiceMore) {
    constexpr int threads = 4, rounds = 25;
    FairLock lock(GetParam().turn);
    const Served served = takeInTurns(lock, threads, rounds, GetParam().hold);
    EXPECT_FALSE(served.overlapped);
    EXPECT_EQ(served.total, std::uint64_t{threads * rounds});
    EXPECT_LE(served.longestWait, std::uint64_t{2 * (threads - 1) + 1});
}

INSTANTIATE_TEST_SUITE_P(
    FairLock, InTurns,
    testing::Values(TurnCase{"strictOrder", 0ns, 1ms}, TurnCase{"shortTurns", 200us, 1ms},
                    TurnCase{"defaultTurns", FairLock::defaultTurn, 2 * FairLock::defaultTurn}),
    [](const testing::TestParamInfo<TurnCase>& info) { return info.param.name; });

// Barging, hand-overs and wake-ups all at once: one holder at a time, every time, and under
// ThreadSanitizer no race on the plain counter the lock guards.
TEST(FairLock, GuardsAPlainCounterUnderEveryPolicy) {
    const std::chrono::nanoseconds turns[] = {0ns, 20us, FairLock::defaultTurn, 1000000s};
    for (const std::chrono::nanoseconds turn : turns) {
        FairLock lock(turn);
        const Served served = takeInTurns(lock, 8, 1000, 0ns);
        EXPECT_FALSE(served.overlapped) << turn.count();
        EXPECT_EQ(served.total, 8u * 1000u) << turn.count();
    }
}

TEST(FairLock, TryLockFailsOnlyWhileHeld) {
    std::unique_lock<FairLock> held(constantLock);
    std::thread([] { EXPECT_FALSE(constantLock.try_lock()); }).join();
    held.unlock();
    std::thread([] {
        EXPECT_TRUE(constantLock.try_lock());
        constantLock.unlock();
    }).join();
}

#if !defined(_WIN32)
// As a fork handler uses it: held across fork() while other threads wait, reset in the child.
// Were anything handed to the parent's waiters, the child's second lock() would never return;
// an alarm ends the child then.
TEST(FairLock, IsFreeInAForkChildWhileParentThreadsWait) {
    FairLock lock;
    lock.lock();
    std::atomic<int> waiting{0};
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            ++waiting;
            const std::lock_guard<FairLock> guard(lock);
        });
    }
    while (waiting.load() < 3)
        std::this_thread::yield();
    std::this_thread::sleep_for(20ms); // until they sleep in lock()

    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        alarm(20);
        lock.resetInChild();
        for (int i = 0; i < 3; ++i) {
            lock.lock();
            lock.unlock();
        }
        const bool taken = lock.try_lock();
        _exit(taken ? 0 : 3);
    }
    lock.unlock();
    waiters.clear(); // joins: the parent's waiters are served as usual
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed, status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

} // namespace
