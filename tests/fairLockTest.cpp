// SPDX-License-Identifier: Apache-2.0
// The lock's promises: one holder at a time, waiters served in turn, quiet releases inside a
// turn, a reservation that lapses for a waiter that does not run, callers of low priority kept
// out of the way of the others, and a fork child that finds it free even though threads of the
// parent were waiting.
#include "api/FairLock.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <ostream>
#include <string>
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

using Policy = FairLock::Policy;

struct PolicyCase {
    const char* name;
    Policy policy;
    std::chrono::nanoseconds hold; // at least a turn: every release ends a turn
};

void PrintTo(const PolicyCase& policyCase, std::ostream* out) {
    *out << policyCase.name;
}

class InTurns : public testing::TestWithParam<PolicyCase> {};

// Every holder stays past the end of its turn, so every release with waiters reserves the lock
// for the one that waited longest: while a thread waits, each other thread gets the lock at most
// twice (the holding it found, and once queued ahead of it), give or take one that slipped in
// before the thread took its place in the queue. An unfair lock lets the releasing thread take
// it again, and the others wait through dozens of its calls.
TEST_P(InTurns, EveryWaiterIsServedBeforeAnyOtherThreadComesTwiceMore) {
    constexpr int threads = 4, rounds = 25;
    FairLock lock(GetParam().policy);
    const Served served = takeInTurns(lock, threads, rounds, GetParam().hold);
    EXPECT_FALSE(served.overlapped);
    EXPECT_EQ(served.total, std::uint64_t{threads * rounds});
    EXPECT_LE(served.longestWait, std::uint64_t{2 * (threads - 1) + 1});
}

// The lapse is long enough that every waiter here takes its reservation in time, however busy the
// machine is: a waiter passed over would wait longer (that has a test of its own below).
constexpr Policy strictOrder{0ns, 0ns, 10s, true};
constexpr Policy shortTurns{600us, 200us, 10s, true};
constexpr Policy defaultTurns{FairLock::defaultPolicy.cycle, FairLock::defaultPolicy.shortest, 10s,
                              true};
constexpr Policy quietOnly{FairLock::defaultPolicy.cycle, FairLock::defaultPolicy.shortest, 10s,
                           false};

INSTANTIATE_TEST_SUITE_P(
    FairLock, InTurns,
    testing::Values(PolicyCase{"strictOrder", strictOrder, 1ms},
                    PolicyCase{"shortTurns", shortTurns, 1ms},
                    PolicyCase{"defaultTurns", defaultTurns, 2 * FairLock::defaultPolicy.cycle},
                    PolicyCase{"quietOnly", quietOnly, 2 * FairLock::defaultPolicy.cycle}),
    [](const testing::TestParamInfo<PolicyCase>& info) { return info.param.name; });

// Barging, reservations, lapses and wake-ups all at once: one holder at a time, every time, and
// under ThreadSanitizer no race on the plain counter the lock guards. A lapse of 0 passes every
// reservation on at once to whoever looks next; with long turns and no wake-ups, a thread that
// has made its last call leaves the lock to the longest waiter's timer.
TEST(FairLock, GuardsAPlainCounterUnderEveryPolicy) {
    const Policy policies[] = {strictOrder, Policy{20us, 20us, 0ns, true}, FairLock::defaultPolicy,
                               quietOnly, Policy{50ms, 50ms, 50ms, false}};
    for (const Policy& policy : policies) {
        FairLock lock(policy);
        const Served served = takeInTurns(lock, 8, 1000, 0ns);
        EXPECT_FALSE(served.overlapped) << policy.cycle.count();
        EXPECT_EQ(served.total, 8u * 1000u) << policy.cycle.count();
    }
}

// Inside a turn the holder that calls again keeps the lock: its releases wake nobody, and the
// waiter is served only when the turn is over, by its own timer, although the holder is gone.
TEST(FairLock, AReleaseInsideATurnLetsNobodyIn) {
    constexpr auto turn = 1s;
    FairLock lock(Policy{turn, turn, 10s, false});
    std::atomic<std::uint64_t> waiterServed{0};
    lock.lock();
    std::jthread holder([&] {
        lock.lock(); // reserved for it when the main thread lets go: its turn begins
        const auto begun = std::chrono::steady_clock::now();
        int rounds = 0;
        while (rounds < 1000 && std::chrono::steady_clock::now() - begun < turn / 2) {
            lock.unlock();
            lock.lock();
            ++rounds;
        }
        EXPECT_EQ(waiterServed.load(), 0u) << "after " << rounds << " releases";
        lock.unlock();
    });
    std::this_thread::sleep_for(20ms); // until it sleeps in lock()
    std::jthread waiter([&] {
        const std::lock_guard<FairLock> guard(lock);
        ++waiterServed;
    });
    std::this_thread::sleep_for(20ms);
    lock.unlock();
    holder.join();
    waiter.join();
    EXPECT_EQ(waiterServed.load(), 1u);
}

// Lowers the calling thread alone, as a host may lower one of its own.
void lowerThisThread() {
#if defined(_WIN32)
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE);
#else
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
#endif
}

// A caller of low priority that comes while one of normal priority waits does not queue: a
// normal caller that comes after it is served first, and it only once nobody else waits.
TEST(FairLock, ALowPriorityCallerWaitsWhileNormalOnesDo) {
    FairLock lock(defaultTurns); // no lapse however busy the machine: the order is the point
    std::mutex orderGuard;
    std::vector<char> order;
    const auto caller = [&](char name, bool low) {
        return std::jthread([&, name, low] {
            if (low)
                lowerThisThread();
            const std::lock_guard<FairLock> guard(lock);
            {
                const std::lock_guard<std::mutex> note(orderGuard);
                order.push_back(name);
            }
            std::this_thread::sleep_for(5ms); // past its turn
        });
    };
    lock.lock();
    std::jthread first = caller('A', false);
    std::this_thread::sleep_for(20ms); // until each sleeps in lock()
    std::jthread low = caller('L', true);
    std::this_thread::sleep_for(20ms);
    std::jthread second = caller('B', false);
    std::this_thread::sleep_for(20ms);
    lock.unlock();
    first.join();
    second.join();
    low.join();
    EXPECT_EQ(std::string(order.begin(), order.end()), "ABL");
}

// A caller of low priority sleeps beside the queue the whole time, and every waiter in turn is
// at the front when the lock is released to it. With lapses and timers of an hour only that
// release's wake-up brings each in: one that went to the sleeper beside instead would leave the
// waiter asleep past the test's timeout.
TEST(FairLock, ASleeperOfLowPriorityTakesNoWaitersWakeUp) {
    constexpr int waiters = 96; // several for each of the lock's sleeping places
    FairLock lock(Policy{0ns, 0ns, 3600s, false, 50ms});
    std::atomic<int> holding{-1};
    std::atomic<int> released{0};
    std::atomic<bool> done{false};
    std::vector<std::jthread> pool;
    pool.reserve(waiters);
    std::jthread low;
    lock.lock();
    for (int i = 0; i < waiters; ++i) {
        pool.emplace_back([&, i] {
            lock.lock();
            holding = i;
            while (released.load() <= i) // until the next one sleeps in lock()
                std::this_thread::sleep_for(100us);
            lock.unlock();
        });
        std::this_thread::sleep_for(5ms); // until it sleeps in lock()
        if (i == 0) {
            low = std::jthread([&] {
                lowerThisThread();
                while (!done.load()) {
                    lock.lock();
                    lock.unlock();
                }
            });
            std::this_thread::sleep_for(5ms); // until it sleeps, kept out of the queue
            lock.unlock();
        } else {
            released = i;
        }
        while (holding.load() != i)
            std::this_thread::sleep_for(100us);
    }
    done = true;
    released = waiters;
    pool.clear();
    low.join();
    EXPECT_EQ(holding.load(), waiters - 1);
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

// The caller's errno (and its last error on Windows) as it had them, though a waiter's sleeps
// end in timeouts and wake-ups that the system reports there.
TEST(FairLock, LeavesTheCallersErrnoAsItWas) {
    FairLock lock;
    lock.lock();
    int errnoAfter = 0;
    unsigned long lastErrorAfter = 0;
    std::jthread waiter([&] {
        errno = EDOM; // neither a timeout's nor an interruption's
#if defined(_WIN32)
        SetLastError(ERROR_INVALID_DATA);
#endif
        lock.lock();
        errnoAfter = errno;
#if defined(_WIN32)
        lastErrorAfter = GetLastError();
#endif
        lock.unlock();
    });
    std::this_thread::sleep_for(50ms); // many of its timed sleeps end meanwhile
    errno = ERANGE;
    lock.unlock();
    EXPECT_EQ(errno, ERANGE);
    waiter.join();
    EXPECT_EQ(errnoAfter, EDOM);
#if defined(_WIN32)
    EXPECT_EQ(lastErrorAfter, static_cast<unsigned long>(ERROR_INVALID_DATA));
#else
    EXPECT_EQ(lastErrorAfter, 0u);
#endif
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

// The lock is reserved for a waiter that does not run: here another process that shares the
// lock and is stopped while it waits, as a thread of low priority may get no CPU. After the
// lapse it loses its place, and the waiter behind it is served. Without the lapse this waits
// for ever (the test's timeout ends it).
TEST(FairLock, AReservationThatLapsesGoesToTheNextWaiter) {
    void* memory =
        mmap(nullptr, sizeof(FairLock), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    FairLock* lock = new (memory) FairLock(FairLock::Policy{0ns, 0ns, 2ms, false});
    lock->lock();
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        alarm(20);
        lock->lock(); // the longest waiter
        _exit(0);
    }
    std::this_thread::sleep_for(100ms); // until it sleeps in lock()
    ASSERT_EQ(kill(child, SIGSTOP), 0);
    std::atomic<bool> served{false};
    std::jthread waiter([&] {
        const std::lock_guard<FairLock> guard(*lock);
        served = true;
    });
    std::this_thread::sleep_for(20ms);
    lock->unlock(); // reserves the lock for the stopped child
    waiter.join();
    EXPECT_TRUE(served.load());
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    lock->~FairLock();
    munmap(memory, sizeof(FairLock));
}
#endif

} // namespace
