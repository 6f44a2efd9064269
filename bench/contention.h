// SPDX-License-Identifier: Apache-2.0
// Threads that call for a while, back to back or with work of their own between calls, some of
// them set apart at another priority, perhaps beside host threads that only burn CPU: how long
// each call took, its wait for the lock included, how evenly the calls were shared out, and the
// CPU time they cost. Linux, and Windows (MinGW) for the lock's own bench.
#ifndef QX_BENCH_CONTENTION_H
#define QX_BENCH_CONTENTION_H

#if defined(_WIN32)
#include "platform/windowsApi.h"
#else
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace QxBench {

// The figures are of the callers of normal priority; those set apart have their own.
struct Contention {
    std::uint64_t calls = 0;                        // started in the window
    double callsPerSecond = 0;                      // of wall time
    double p50 = 0, p99 = 0, p999 = 0, longest = 0; // one call's time, in microseconds
    std::uint64_t leastCalls = 0, mostCalls = 0;    // of one thread
    double cpuPerCall = 0; // process CPU time per call (all callers'), in microseconds
    std::uint64_t apartCalls = 0;
    double apartP999 = 0, apartLongest = 0; // µs; a call still waiting at the close counts
};

enum class Priority { idle, nice10, nice19, batch, fifo };

struct Load {
    std::uint64_t workBetweenCalls = 0; // rounds of busyWork()
    std::size_t apart = 0;              // of the threads, the first
    Priority priority = Priority::idle; // of those
    std::size_t burners = 0;            // host threads that burn CPU and never call
    bool oneCpu = false;                // all callers on the first CPU the process may use
};

// Work that only takes CPU time; calibrateWork() says how many rounds make a given time.
inline std::uint64_t busyWork(std::uint64_t rounds) {
    std::uint64_t x = 88172645463325252u;
    for (std::uint64_t i = 0; i < rounds; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        asm volatile("" : "+r"(x));
    }
    return x;
}

inline std::uint64_t calibrateWork(std::chrono::nanoseconds time) {
    using Clock = std::chrono::steady_clock;
    constexpr std::uint64_t probe = 1 << 20;
    auto best = std::chrono::nanoseconds::max();
    for (int i = 0; i < 5; ++i) { // the fastest: a slow spell of the machine only adds time
        const auto start = Clock::now();
        busyWork(probe);
        best = std::min(best,
                        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start));
    }
    return static_cast<std::uint64_t>(static_cast<double>(probe) *
                                      static_cast<double>(time.count()) /
                                      static_cast<double>(std::max<std::int64_t>(1, best.count())));
}

// Sets only the calling thread, and the threads it starts after: the policy and nice value of
// a Linux thread are its own; false where the system refuses. On Windows the idle, the lowest
// and the time-critical thread priority stand for them.
inline bool setThisThread(Priority priority) {
#if defined(_WIN32)
    return SetThreadPriority(GetCurrentThread(), priority == Priority::idle ? THREAD_PRIORITY_IDLE
                                                 : priority == Priority::fifo
                                                     ? THREAD_PRIORITY_TIME_CRITICAL
                                                     : THREAD_PRIORITY_LOWEST) != 0;
#else
    sched_param parameter{};
    parameter.sched_priority = priority == Priority::fifo ? 1 : 0;
    if (priority == Priority::nice10 || priority == Priority::nice19)
        return setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)),
                           priority == Priority::nice10 ? 10 : 19) == 0;
    const int policy = priority == Priority::idle    ? SCHED_IDLE
                       : priority == Priority::batch ? SCHED_BATCH
                                                     : SCHED_FIFO;
    return pthread_setschedparam(pthread_self(), policy, &parameter) == 0;
#endif
}

inline void onFirstCpu() {
#if !defined(_WIN32)
    cpu_set_t mine, one;
    CPU_ZERO(&one);
    sched_getaffinity(0, sizeof mine, &mine);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &mine)) {
            CPU_SET(cpu, &one);
            break;
        }
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
#endif
}

inline double processCpuSeconds() {
#if defined(_WIN32)
    FILETIME created, ended, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user);
    const auto ticks = [](const FILETIME& time) {
        return static_cast<double>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                   time.dwLowDateTime);
    };
    return (ticks(kernel) + ticks(user)) * 1e-7;
#else
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
#endif
}

// `call` returns false when it failed; the figures are then of no use, and `failed` is set.
// The threads start and contend for `warmUp` first; then the window is open for `window`.
// `refused` is set where a priority of the load cannot be had.
template <class Call>
Contention measureContention(std::size_t threads, std::chrono::nanoseconds window,
                             std::chrono::nanoseconds warmUp, Call call, bool& failed,
                             const Load& load = {}, bool* refused = nullptr) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::vector<float>> times(threads); // microseconds, one list per thread
    // When each thread's call in progress began (steady clock, ns), or 0 between calls.
    std::vector<std::atomic<std::int64_t>> inCall(threads);
    std::atomic<bool> measuring{false}, stop{false}, anyFailed{false}, anyRefused{false};
    double cpu = 0, stuck[2] = {0, 0}; // the longest call still in progress at the close
    std::chrono::duration<double> opened{};
    const auto nanos = [](Clock::time_point at) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    };
    {
        std::vector<std::jthread> pool;
        for (std::size_t b = 0; b < load.burners; ++b)
            pool.emplace_back([&] {
                while (!stop.load(std::memory_order_relaxed))
                    busyWork(1 << 12);
            });
        for (std::size_t t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                if (load.oneCpu)
                    onFirstCpu();
                if (t < load.apart && !setThisThread(load.priority))
                    anyRefused = true;
                std::vector<float>& mine = times[t];
                mine.reserve(1 << 16);
                while (!stop.load(std::memory_order_relaxed)) {
                    const bool counted = measuring.load(std::memory_order_relaxed);
                    const auto start = Clock::now();
                    inCall[t].store(nanos(start), std::memory_order_relaxed);
                    if (!call())
                        anyFailed = true;
                    const auto end = Clock::now();
                    inCall[t].store(0, std::memory_order_relaxed);
                    if (counted)
                        mine.push_back(
                            std::chrono::duration<float, std::micro>(end - start).count());
                    if (load.workBetweenCalls != 0)
                        busyWork(load.workBetweenCalls);
                }
            });
        }
        std::this_thread::sleep_for(warmUp);
        const double cpuBefore = processCpuSeconds();
        const auto start = Clock::now();
        measuring = true;
        std::this_thread::sleep_for(window);
        measuring = false;
        const auto closed = Clock::now();
        opened = closed - start;
        cpu = processCpuSeconds() - cpuBefore;
        for (std::size_t t = 0; t < threads; ++t) {
            const std::int64_t began = inCall[t].load(std::memory_order_relaxed);
            double& mine = stuck[t < load.apart ? 1 : 0];
            if (began != 0)
                mine = std::max(mine, static_cast<double>(nanos(closed) - began) / 1000);
        }
        stop = true;
    }
    failed = anyFailed;
    if (refused != nullptr)
        *refused = anyRefused;

    Contention result;
    std::vector<float> all[2]; // normal, apart
    std::uint64_t allCalls = 0;
    result.leastCalls = UINT64_MAX;
    for (std::size_t t = 0; t < threads; ++t) {
        const std::vector<float>& mine = times[t];
        allCalls += mine.size();
        all[t < load.apart ? 1 : 0].insert(all[t < load.apart ? 1 : 0].end(), mine.begin(),
                                           mine.end());
        if (t < load.apart)
            continue;
        result.leastCalls = std::min<std::uint64_t>(result.leastCalls, mine.size());
        result.mostCalls = std::max<std::uint64_t>(result.mostCalls, mine.size());
    }
    const auto at = [](std::vector<float>& times, double fraction) {
        const auto index = static_cast<std::size_t>(fraction * static_cast<double>(times.size()));
        return times.empty() ? 0.0 : static_cast<double>(times[std::min(index, times.size() - 1)]);
    };
    for (std::vector<float>& times : all)
        std::sort(times.begin(), times.end());
    result.apartCalls = all[1].size();
    result.apartP999 = at(all[1], 0.999);
    result.apartLongest = std::max(at(all[1], 1), stuck[1]);
    result.calls = all[0].size();
    result.p50 = at(all[0], 0.5);
    result.p99 = at(all[0], 0.99);
    result.p999 = at(all[0], 0.999);
    result.longest = std::max(at(all[0], 1), stuck[0]);
    result.callsPerSecond = static_cast<double>(all[0].size()) / opened.count();
    result.cpuPerCall = cpu * 1e6 / static_cast<double>(std::max<std::uint64_t>(1, allCalls));
    return result;
}

} // namespace QxBench

#endif
