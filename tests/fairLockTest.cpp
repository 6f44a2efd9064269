// SPDX-License-Identifier: Apache-2.0
// The lock's promises: one holder at a time, waiters served in the order they came, callers of
// low priority served after a bounded wait and as their new priority once raised, an urgent
// caller served first whatever its priority, a waiter that does not run passed over, a fork
// child that finds the lock free, and the caller's errno kept. The tests wait for each other
// through the lock's count of waiters and through atomics, never for a time.
#include "api/FairLock.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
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
#include <memory>
#include <mutex>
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

using Policy = FairLock::Policy;

// Until `lock` counts `count` queued callers.
void untilQueued(const FairLock& lock, std::uint32_t count) {
    while (lock.waiters() < count)
        std::this_thread::yield();
}

// Lowers the calling thread alone, as a host may lower one of its own; true if it could.
bool lowerThisThread(int nice = 19) {
#if defined(_WIN32)
    (void)nice;
    return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE) != 0;
#else
    return setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice) == 0;
#endif
}

// Barging, hand-overs, lapses and wake-ups all at once: one holder at a time, every time, and
// under ThreadSanitizer no race on the plain counter the lock guards.
TEST(FairLock, GuardsAPlainCounterUnderEveryPolicy) {
    const Policy policies[] = {FairLock::defaultPolicy, Policy{0ns, 0ns, 0ns},
                               Policy{0ns, 10s, 10s}, Policy{50ms, 50ms, 50ms}};
    for (const Policy& policy : policies) {
        FairLock lock(policy);
        std::uint64_t counter = 0;
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        {
            std::vector<std::jthread> pool;
            for (int t = 0; t < 8; ++t) {
                pool.emplace_back([&, t] {
                    if (t == 0)
                        lowerThisThread();
                    for (int i = 0; i < 2000; ++i) {
                        const std::lock_guard<FairLock> guard(lock);
                        if (inside.fetch_add(1) != 0)
                            overlapped = true;
                        ++counter;
                        inside.fetch_sub(1);
                    }
                });
            }
        }
        EXPECT_FALSE(overlapped.load()) << policy.round.count();
        EXPECT_EQ(counter, 8u * 2000u) << policy.round.count();
        EXPECT_EQ(lock.waiters(), 0u);
    }
}

// Callers come one at a time while the lock is held, each noting its name once it holds the
// lock; returns the order they were served in. `low` names the callers of low priority.
std::string servedOrder(FairLock& lock, const std::string& names, const std::string& low,
                        char urgent = '\0') {
    std::mutex orderGuard;
    std::string order;
    lock.lock();
    {
        std::vector<std::jthread> callers;
        for (std::size_t i = 0; i < names.size(); ++i) {
            const char name = names[i];
            callers.emplace_back([&, name] {
                if (low.find(name) != std::string::npos)
                    lowerThisThread();
                if (name == urgent)
                    lock.lockUrgently();
                else
                    lock.lock();
                {
                    const std::lock_guard<std::mutex> note(orderGuard);
                    order.push_back(name);
                }
                lock.unlock();
            });
            untilQueued(lock, static_cast<std::uint32_t>(i + 1));
        }
        // The last one may still look at the lock once after it was counted, and take it if
        // free: this one, which notes nothing, comes last instead.
        callers.emplace_back([&] { const std::lock_guard<FairLock> guard(lock); });
        untilQueued(lock, static_cast<std::uint32_t>(names.size() + 1));
        lock.unlock();
    }
    return order;
}

// In the order they came, however short the turns; a caller of low priority waits its delay
// first while normal ones wait; an urgent one goes first, even of low priority. Lapses and delays
// are longer than any run here: a waiter that a busy machine keeps off the CPU for a lapse is
// passed over (that has a test of its own below).
TEST(FairLock, ServesWaitersInTheOrderTheyCame) {
    const struct {
        Policy policy;
        const char* names;
        const char* low;
        char urgent;
        const char* order;
    } cases[] = {
        {Policy{FairLock::defaultPolicy.round, 3600s, 3600s}, "ABCDEFGH", "", '\0', "ABCDEFGH"},
        {Policy{0ns, 3600s, 3600s}, "ABCDEFGH", "", '\0', "ABCDEFGH"},
        {Policy{0ns, 3600s, 3600s}, "ALB", "L", '\0', "ABL"},
        {Policy{0ns, 3600s, 0ns}, "ALB", "L", '\0', "ALB"},
        {Policy{0ns, 3600s, 3600s}, "ABLU", "LU", 'U', "UABL"},
    };
    for (const auto& test : cases) {
        FairLock lock(test.policy);
        EXPECT_EQ(servedOrder(lock, test.names, test.low, test.urgent), test.order)
            << test.names << " low " << test.low;
    }
}

// Normal callers keep the lock busy without end; a caller of low priority is still served (here
// once its delay is over), and so is an urgent one, at once, both while the others go on. Either
// of them hanging ends the test at its timeout.
TEST(FairLock, ALowPriorityCallerIsServedWhileOthersKeepTheLockBusy) {
    for (const bool urgent : {false, true}) {
        FairLock lock(Policy{FairLock::defaultPolicy.round, FairLock::defaultPolicy.lapse,
                             urgent ? 3600s : 5ms});
        std::atomic<bool> served{false};
        std::atomic<std::uint64_t> calls{0};
        std::vector<std::jthread> busy;
        for (int t = 0; t < 4; ++t) {
            busy.emplace_back([&] {
                while (!served.load()) {
                    const std::lock_guard<FairLock> guard(lock);
                    ++calls;
                }
            });
        }
        while (calls.load() < 1000)
            std::this_thread::yield();
        std::jthread low([&] {
            lowerThisThread();
            if (urgent)
                lock.lockUrgently();
            else
                lock.lock();
            served = true;
            lock.unlock();
        });
        low.join();
        busy.clear();
        EXPECT_TRUE(served.load());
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

// The caller's errno (and its last error on Windows) as it had them, though a waiter's sleeps
// end in timeouts and wake-ups that the system reports there: here those of a caller of low
// priority, which reads its priority again every millisecond.
TEST(FairLock, LeavesTheCallersErrnoAsItWas) {
    FairLock lock(Policy{FairLock::defaultPolicy.round, FairLock::defaultPolicy.lapse, 3600s, 1ms});
    lock.lock();
    int errnoAfter = 0;
    unsigned long lastErrorAfter = 0;
    std::atomic<bool> waiting{false};
    std::jthread waiter([&] {
        lowerThisThread();
        errno = EDOM; // neither a timeout's nor an interruption's
#if defined(_WIN32)
        SetLastError(ERROR_INVALID_DATA);
#endif
        waiting = true;
        lock.lock();
        errnoAfter = errno;
#if defined(_WIN32)
        lastErrorAfter = GetLastError();
#endif
        lock.unlock();
    });
    untilQueued(lock, 1);
    // Several of its polls end meanwhile (however many: the check is the same).
    const auto until = std::chrono::steady_clock::now() + 30ms;
    while (std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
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

// A timed wait on a word that nobody waited on before is woken at once, not at its deadline of
// an hour: fresh words, each woken as its sleeper may be just going to sleep.
TEST(AddressWait, ATimedWaitIsWokenOnItsFirstWait) {
    using namespace Qx::PlemvarDecrypt;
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

#if !defined(_WIN32)
// Held across fork() while other threads wait, as a fork in the middle of a call finds it; reset
// in the child.
// Were anything handed to the parent's waiters, the child's second lock() would never return;
// an alarm ends the child then.
TEST(FairLock, IsFreeInAForkChildWhileParentThreadsWait) {
    FairLock lock;
    lock.lock();
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] { const std::lock_guard<FairLock> guard(lock); });
    untilQueued(lock, 3);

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
        _exit(taken && lock.waiters() == 0 ? 0 : 3);
    }
    lock.unlock();
    waiters.clear(); // joins: the parent's waiters are served as usual
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed, status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A caller of low priority that the host raises while it waits is then served as a normal one:
// its delay here is an hour, so only the raise lets it in while the others keep the lock busy.
TEST(FairLock, ACallerRaisedWhileItWaitsIsServedAsNormal) {
    constexpr std::uint32_t normal = 6; // enough that one of them always waits too
    FairLock lock(Policy{FairLock::defaultPolicy.round, FairLock::defaultPolicy.lapse, 3600s, 1ms});
    std::atomic<bool> stop{false}, served{false};
    std::atomic<long> lowThread{0};
    std::atomic<std::uint64_t> calls{0};
    lock.lock(); // all of them queue first
    std::vector<std::jthread> busy;
    for (std::uint32_t t = 0; t < normal; ++t) {
        busy.emplace_back([&] {
            while (!stop.load()) {
                const std::lock_guard<FairLock> guard(lock);
                ++calls;
            }
        });
    }
    untilQueued(lock, normal);
    std::jthread low([&] {
        lowerThisThread();
        lowThread = static_cast<long>(syscall(SYS_gettid));
        lock.lock();
        served = true;
        lock.unlock();
    });
    untilQueued(lock, normal + 1);
    lock.unlock();
    // Queued, and passed by a good many calls of the others.
    const std::uint64_t before = calls.load();
    while (calls.load() < before + 3000)
        std::this_thread::yield();
    EXPECT_FALSE(served.load()) << "served before its delay was over";
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(lowThread.load()), 0) != 0) {
        stop = true;
        low.join();
        busy.clear();
        GTEST_SKIP() << "no privilege to raise a thread's priority here";
    }
    low.join(); // the test's timeout ends it if the raise is never seen
    stop = true;
    busy.clear();
    EXPECT_TRUE(served.load());
}

// Holds the thread that receives the signal in its handler until `thawed` is posted: a thread
// that does not run, as one of low priority may get no CPU beside busy ones (a thread of normal
// priority gets a CPU within the scheduler's bounds, and the lock waits for it).
sem_t thawed;
std::atomic<bool> frozen{false};
void freeze(int) {
    frozen.store(true);
    while (sem_wait(&thawed) != 0) {
    }
}

// The waiter next in line, of low priority, does not run. Nobody releases the lock again, yet the
// waiter behind it is served after the lapse (else this waits for ever: the test's timeout ends
// it), and the one that did not run is served once it runs again.
TEST(FairLock, AWaiterThatDoesNotRunIsPassedOver) {
    ASSERT_EQ(sem_init(&thawed, 0, 0), 0);
    struct sigaction action {
    }, before{};
    action.sa_handler = freeze;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
    FairLock lock(Policy{0ns, 2ms, 0ns});
    lock.lock();
    std::atomic<bool> firstServed{false}, served{false};
    std::jthread first([&] {
        lowerThisThread();
        const std::lock_guard<FairLock> guard(lock); // first in the queue
        firstServed = true;
    });
    untilQueued(lock, 1);
    ASSERT_EQ(pthread_kill(first.native_handle(), SIGUSR1), 0);
    while (!frozen.load())
        std::this_thread::yield();
    std::jthread waiter([&] {
        const std::lock_guard<FairLock> guard(lock);
        served = true;
    });
    untilQueued(lock, 2);
    lock.unlock(); // due for the frozen one
    waiter.join();
    EXPECT_TRUE(served.load());
    EXPECT_FALSE(firstServed.load());
    sem_post(&thawed);
    first.join();
    EXPECT_TRUE(firstServed.load());
    sigaction(SIGUSR1, &before, nullptr);
    sem_destroy(&thawed);
}
#endif

} // namespace
