// SPDX-License-Identifier: Apache-2.0
// The lock's promises: one request runs at a time, each once and before its caller returns; they
// run in the order they came, the urgent one first; the role goes to a caller of normal priority;
// a caller of low priority leaves its request to a normal one; no wake-up is lost however the
// last callers and the urgent one meet; a fork child finds the lock free. The tests wait for
// each other through the lock's count of published requests and through atomics, never for a time.
#include "api/CombiningLock.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Qx::PlemvarDecrypt::waitWhileEqual;

// A word that turns 1 once, with every waiter woken: on the lock's own waits, since MinGW's
// std::atomic::wait can lose a wake-up.
struct Signal {
    std::atomic<std::uint32_t> word{0};
    void set() {
        word.store(1);
        Qx::PlemvarDecrypt::wakeAllWaiting(word);
    }
    void wait() {
        while (word.load() == 0)
            waitWhileEqual(word, 0);
    }
};

// Lets `count` threads go on together, round after round.
class Rounds {
public:
    explicit Rounds(std::uint32_t count) : count(count) {}
    void arriveAndWait() {
        const std::uint32_t round = generation.load();
        if (arrived.fetch_add(1) + 1 == count) {
            arrived.store(0);
            generation.store(round + 1);
            Qx::PlemvarDecrypt::wakeAllWaiting(generation);
            return;
        }
        while (generation.load() == round)
            waitWhileEqual(generation, round);
    }

private:
    const std::uint32_t count;
    std::atomic<std::uint32_t> arrived{0}, generation{0};
};

// A test's request: records where and in which order it ran; may hold its server until opened.
struct Probe {
    Signal* gate = nullptr; // held closed: the server waits in this request
    Signal* entered = nullptr;
    std::vector<std::string>* order = nullptr;
    std::string name;
    std::uint64_t* counter = nullptr;
    std::atomic<int>* inside = nullptr;
    std::atomic<int>* overlaps = nullptr;
    bool elsewhere = false; // refuses to run on another caller's thread
    std::thread::id ranOn;
    int runs = 0;
    std::atomic<int> services{0};

    bool run(Probe& server) noexcept {
        if (elsewhere && &server != this)
            return false;
        ranOn = std::this_thread::get_id();
        ++runs;
        if (inside != nullptr && inside->fetch_add(1) != 0)
            ++*overlaps;
        if (entered != nullptr)
            entered->set();
        if (gate != nullptr)
            gate->wait();
        if (order != nullptr)
            order->push_back(name);
        if (counter != nullptr)
            ++*counter; // plain: ThreadSanitizer sees two requests that overlap
        if (inside != nullptr)
            inside->fetch_sub(1);
        return true;
    }
    void endService() noexcept { ++services; }
};

using Lock = Qx::PlemvarDecrypt::CombiningLock<Probe>;

[[maybe_unused]] constinit Lock constantLock; // constant-initialised, as the library's own is

// Lowers the calling thread alone, as a host may lower one of its own; true if it could.
bool lowerThisThread() {
#if defined(_WIN32)
    return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE) != 0;
#else
    return setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19) == 0;
#endif
}

void untilPublished(const Lock& lock, int count) {
    while (lock.published() < count)
        std::this_thread::yield();
}

void serve(Lock& lock, Probe& probe, bool urgently = false) {
    Lock::Request request(probe);
    lock.serve(request, urgently);
}

// A caller that serves first and waits in its own request until the gate opens.
struct HeldServer {
    explicit HeldServer(Lock& lock) {
        probe.gate = &gate;
        probe.entered = &entered;
        thread = std::jthread([&lock, this] { serve(lock, probe); });
        entered.wait();
    }
    void open() { gate.set(); }
    Signal gate, entered;
    Probe probe;
    std::jthread thread;
};

TEST(CombiningLock, RunsOneRequestAtATimeEachOnceUnderEveryBound) {
    const std::chrono::nanoseconds bounds[][2] = {
        {2ms, 20ms}, {0ns, 0ns}, {0ns, 1ms}, {50ms, 50ms}};
    for (const auto& bound : bounds) {
        Lock lock(bound[0], bound[1]);
        std::uint64_t counter = 0;
        std::atomic<int> inside{0}, overlaps{0}, wrong{0};
        {
            std::vector<std::jthread> pool;
            for (int t = 0; t < 8; ++t) {
                pool.emplace_back([&, t] {
                    if (t < 2)
                        lowerThisThread();
                    for (int i = 0; i < 2000; ++i) {
                        Probe probe;
                        probe.counter = &counter;
                        probe.inside = &inside;
                        probe.overlaps = &overlaps;
                        serve(lock, probe, t == 7 && i % 100 == 0);
                        if (probe.runs != 1)
                            ++wrong;
                    }
                });
            }
        }
        EXPECT_EQ(counter, 8u * 2000u);
        EXPECT_EQ(overlaps.load(), 0);
        EXPECT_EQ(wrong.load(), 0) << "a request that did not run once before its serve() returned";
    }
}

// The requests published while the server is held run in the order they came, the urgent one
// (published last) first.
TEST(CombiningLock, RunsTheUrgentOneFirstThenTheOthersInTheOrderTheyCame) {
    Lock lock;
    std::vector<std::string> order;
    HeldServer server(lock);
    Probe probes[4];
    std::vector<std::jthread> callers;
    const char* names[] = {"a", "b", "c", "exit"};
    for (int i = 0; i < 4; ++i) {
        probes[i].name = names[i];
        probes[i].order = &order;
        callers.emplace_back([&, i] { serve(lock, probes[i], i == 3); });
        untilPublished(lock, i + 1);
    }
    server.open();
    callers.clear();
    server.thread.join();
    EXPECT_EQ(order, (std::vector<std::string>{"exit", "a", "b", "c"}));
}

// Once its bound is over (here at once), the server hands the role to the first waiter of normal
// priority, which serves the one of low priority ahead of it; with only low ones waiting, it
// keeps serving them until it has done so for `lowDefer` (here an hour).
TEST(CombiningLock, HandsTheRoleOnlyToACallerOfNormalPriority) {
    for (const bool normalWaits : {true, false}) {
        Lock lock(0ns, 1h);
        HeldServer server(lock);
        Probe low, normal;
        std::atomic<bool> lowered{false};
        std::jthread lowCaller([&] {
            lowered = lowerThisThread();
            serve(lock, low);
        });
        untilPublished(lock, 1);
        std::jthread normalCaller;
        if (normalWaits) {
            normalCaller = std::jthread([&] { serve(lock, normal); });
            untilPublished(lock, 2);
        }
        server.open();
        lowCaller.join();
        if (!lowered)
            GTEST_SKIP() << "this thread's priority cannot be lowered here";
        if (normalWaits) {
            const std::thread::id normalThread = normalCaller.get_id();
            normalCaller.join();
            EXPECT_EQ(low.ranOn, normalThread);
            EXPECT_EQ(normal.ranOn, normalThread);
        } else {
            EXPECT_EQ(low.ranOn, server.thread.get_id());
        }
        server.thread.join();
    }
}

// Raises the calling thread to real time, as an audio or control host does one of its own; true
// if it could (it takes a privilege on Linux).
bool raiseThisThread() {
#if defined(_WIN32)
    return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL) != 0;
#else
    sched_param priority{};
    priority.sched_priority = 1;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0;
#endif
}

// A waiter of real-time priority next in line is handed the role at once, its bound of an hour
// notwithstanding, so that its request runs on its own thread, at its own priority, and the one
// behind it too.
TEST(CombiningLock, HandsTheRoleAtOnceToAWaiterThatOutranksTheServer) {
    Lock lock(1h, 1h);
    HeldServer server(lock);
    Probe fast, behind;
    std::atomic<bool> raised{false};
    std::thread::id fastThread;
    std::jthread fastCaller([&] {
        fastThread = std::this_thread::get_id();
        raised = raiseThisThread();
        serve(lock, fast);
    });
    untilPublished(lock, 1);
    std::jthread behindCaller([&] { serve(lock, behind); });
    untilPublished(lock, 2);
    server.open();
    fastCaller.join();
    behindCaller.join();
    server.thread.join();
    if (!raised)
        GTEST_SKIP() << "this thread cannot be given real-time priority here";
    EXPECT_EQ(fast.ranOn, fastThread);
    EXPECT_EQ(behind.ranOn, fastThread);
}

// A caller of low priority that finds nobody serving, just after a normal request ran, leaves its
// request to the next normal caller; with no delay it serves itself.
TEST(CombiningLock, ALowCallerLeavesItsRequestToTheNextNormalOne) {
    for (const auto delay : {std::chrono::nanoseconds(1h), std::chrono::nanoseconds(0)}) {
        Lock lock(2ms, delay);
        Probe first, low, normal;
        serve(lock, first);
        std::atomic<bool> lowered{false};
        std::thread::id lowThread;
        std::jthread lowCaller([&] {
            lowThread = std::this_thread::get_id();
            lowered = lowerThisThread();
            serve(lock, low);
        });
        if (delay == 0ns) {
            lowCaller.join();
            EXPECT_EQ(low.ranOn, lowThread);
            continue;
        }
        untilPublished(lock, 1);
        serve(lock, normal);
        lowCaller.join();
        if (!lowered)
            GTEST_SKIP() << "this thread's priority cannot be lowered here";
        EXPECT_EQ(low.ranOn, std::this_thread::get_id());
        EXPECT_EQ(normal.ranOn, std::this_thread::get_id());
    }
}

// Callers' last requests and the urgent one (the exit hook's) in every interleaving that chance
// gives, a server letting the role go among them: each round ends. A wake-up lost would leave a
// round, and the test, waiting for ever.
TEST(CombiningLock, EveryRoundOfLastCallsAndTheUrgentOneEnds) {
    constexpr int callers = 4, rounds = 3000;
    for (const auto role : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(2ms)}) {
        Lock lock(role, 100us);
        Rounds start(callers + 1);
        std::atomic<int> served{0};
        std::vector<std::jthread> pool;
        for (int t = 0; t <= callers; ++t) {
            pool.emplace_back([&, t] {
                if (t == 1)
                    lowerThisThread();
                for (int round = 0; round < rounds; ++round) {
                    start.arriveAndWait();
                    Probe probe;
                    serve(lock, probe, t == callers);
                    served += probe.runs;
                }
            });
        }
        pool.clear();
        EXPECT_EQ(served.load(), (callers + 1) * rounds);
    }
}

// The server's own request ends its service: endService() runs once on its own call, after
// every request it ran, including those it ran after its own.
TEST(CombiningLock, EndsEachServiceOnTheServersOwnCall) {
    Lock lock(1h, 1h); // no hand-over by time: the server serves the other itself
    HeldServer server(lock);
    Probe other;
    std::jthread caller([&] { serve(lock, other); });
    untilPublished(lock, 1);
    const std::thread::id serverThread = server.thread.get_id();
    server.open();
    caller.join();
    server.thread.join();
    EXPECT_EQ(other.ranOn, serverThread);
    EXPECT_EQ(server.probe.services, 1);
    EXPECT_EQ(other.services, 0);
}

// The server ends its service (the library puts its error queue back through OpenSSL there)
// before it tells the urgent request's owner, who may then end the process; the request behind,
// held, keeps the server serving after it.
TEST(CombiningLock, EndsItsServiceBeforeTellingTheUrgentOwner) {
    Lock lock(1h, 1h);
    HeldServer server(lock);
    Probe closing;
    std::jthread exiting([&] { serve(lock, closing, true); });
    untilPublished(lock, 1);
    Signal gate, entered;
    Probe behind;
    behind.gate = &gate;
    behind.entered = &entered;
    std::jthread caller([&] { serve(lock, behind); });
    untilPublished(lock, 2);
    const std::thread::id serverThread = server.thread.get_id();
    server.open();
    exiting.join();
    EXPECT_EQ(server.probe.services.load(), 1);
    entered.wait();
    gate.set();
    caller.join();
    server.thread.join();
    EXPECT_EQ(closing.ranOn, serverThread);
}

// A request that cannot run on the serving thread is handed the role and runs on its own, and
// the one behind it is still served.
TEST(CombiningLock, HandsTheRoleToARequestThatMustRunOnItsOwnThread) {
    for (const bool urgently : {false, true}) {
        Lock lock(1h, 1h);
        HeldServer server(lock);
        Probe own, behind;
        own.elsewhere = true;
        std::thread::id ownThread;
        std::jthread ownCaller([&] {
            ownThread = std::this_thread::get_id();
            serve(lock, own, urgently);
        });
        untilPublished(lock, 1);
        std::jthread behindCaller([&] { serve(lock, behind); });
        untilPublished(lock, 2);
        server.open();
        ownCaller.join();
        behindCaller.join();
        server.thread.join();
        EXPECT_EQ(own.runs, 1);
        EXPECT_EQ(own.ranOn, ownThread);
        EXPECT_EQ(behind.runs, 1);
    }
}

// An heir handed the role ahead of its own request, with a request before it that must run on
// its own thread: it hands the role to that one and waits for its own request as any waiter (the
// low server hands it back at once, being outranked); it never returns with its request unrun.
TEST(CombiningLock, AServerThatHandsTheRoleAwayWaitsForItsOwnRequest) {
    Lock lock(0ns, 1h);
    HeldServer server(lock);
    Probe low, normal;
    low.elsewhere = true;
    std::atomic<bool> lowered{false};
    std::thread::id lowThread;
    std::jthread lowCaller([&] {
        lowThread = std::this_thread::get_id();
        lowered = lowerThisThread();
        serve(lock, low);
    });
    untilPublished(lock, 1);
    std::jthread normalCaller([&] { serve(lock, normal); });
    untilPublished(lock, 2);
    server.open();
    normalCaller.join();
    EXPECT_EQ(normal.runs, 1);
    lowCaller.join();
    server.thread.join();
    if (!lowered)
        GTEST_SKIP() << "this thread's priority cannot be lowered here";
    EXPECT_EQ(low.runs, 1);
    EXPECT_EQ(low.ranOn, lowThread);
}

// Ranks are relative: a low server hands the role to a low waiter once its bound is over, as a
// normal one does to a normal waiter, so a host whose threads are all low starves none of them.
TEST(CombiningLock, ALowServerHandsTheRoleToALowWaiter) {
    Lock lock(0ns, 1h);
    std::atomic<bool> lowered{true};
    Signal gate, entered;
    Probe first, second;
    first.gate = &gate;
    first.entered = &entered;
    std::jthread server([&] {
        lowered = lowerThisThread() && lowered;
        serve(lock, first);
    });
    entered.wait();
    std::thread::id waiterThread;
    std::jthread waiter([&] {
        waiterThread = std::this_thread::get_id();
        lowered = lowerThisThread() && lowered;
        serve(lock, second);
    });
    untilPublished(lock, 1);
    gate.set();
    waiter.join();
    server.join();
    if (!lowered)
        GTEST_SKIP() << "this thread's priority cannot be lowered here";
    EXPECT_EQ(second.ranOn, waiterThread);
}

#if !defined(_WIN32)
// Forked while a server is held in a request and others wait: in the child, reset, the lock
// serves at once; were any of the parent's callers still recorded there, it would wait for ever
// (the alarm ends the child then).
TEST(CombiningLock, IsFreeInAForkChildWhileParentThreadsWait) {
    Lock lock;
    HeldServer server(lock);
    Probe waiting[3];
    std::vector<std::jthread> callers;
    for (Probe& probe : waiting)
        callers.emplace_back([&] { serve(lock, probe); });
    untilPublished(lock, 3);

    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        alarm(20);
        lock.resetInChild();
        int runs = 0;
        for (int i = 0; i < 3; ++i) {
            Probe probe;
            serve(lock, probe);
            runs += probe.runs;
        }
        _exit(runs == 3 && lock.published() == 0 ? 0 : 3);
    }
    server.open();
    callers.clear();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed, status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

} // namespace
