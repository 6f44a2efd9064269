// SPDX-License-Identifier: Apache-2.0
// Threads that call for a while, back to back or with work of their own between calls, some of
// them perhaps of low priority and beside host threads that only burn CPU: how long each call
// took, its wait for the lock included, how evenly the calls were shared out, and the CPU time
// they cost. Linux, and Windows (MinGW) for the lock's own bench.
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

// The figures are of the callers of normal priority; those of low priority have their own.
struct Contention {
    std::size_t threads = 0;
    std::uint64_t calls = 0;                        // started in the window
    double callsPerSecond = 0;                      // of wall time
    double p50 = 0, p99 = 0, p999 = 0, longest = 0; // one call's time, in microseconds
    std::uint64_t leastCalls = 0, mostCalls = 0;    // of one thread
    double cpuPerCall = 0; // process CPU time per call (all callers'), in microseconds
    std::uint64_t lowCalls = 0;
    double lowLongest = 0; // microseconds; a call still waiting when the window closed counts
};

enum class LowPriority { idle, nice19 };

struct Load {
    std::uint64_t workBetweenCalls = 0; // rounds of busyWork()
    std::size_t lowPriorityCallers = 0; // of the threads
    LowPriority lowPriority = LowPriority::idle;
    std::size_t burners = 0; // host threads that burn CPU and never call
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

// Lowers only the calling thread: the policy and nice value of a Linux thread are its own. On
// Windows the idle and the lowest thread priority stand for them.
inline void lowerThisThread(LowPriority low) {
#if defined(_WIN32)
    SetThreadPriority(GetCurrentThread(),
                      low == LowPriority::idle ? THREAD_PRIORITY_IDLE : THREAD_PRIORITY_LOWEST);
#else
    if (low == LowPriority::idle) {
        sched_param none{};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
    } else {
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
    }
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
template <class Call>
Contention measureContention(std::size_t threads, std::chrono::nanoseconds window,
                             std::chrono::nanoseconds warmUp, Call call, bool& failed,
                             const Load& load = {}) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::vector<float>> times(threads); // microseconds, one list per thread
    // When each thread's call in progress began (steady clock, ns), or 0 between calls.
    std::vector<std::atomic<std::int64_t>> inCall(threads);
    std::atomic<bool> measuring{false}, stop{false}, anyFailed{false};
    double cpu = 0;
    std::chrono::duration<double> opened{};
    double lowStuck = 0, normalStuck = 0; // the longest call still in progress at the close
    const auto nanos = [](Clock::time_point at) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    };
    {
        std::vector<std::jthread> pool;
        for (std::size_t b = 0; b < load.burners; ++b) {
            pool.emplace_back([&] {
                while (!stop.load(std::memory_order_relaxed))
                    busyWork(1 << 12);
            });
        }
        for (std::size_t t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                if (t < load.lowPriorityCallers)
                    lowerThisThread(load.lowPriority);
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
            double& stuck = t < load.lowPriorityCallers ? lowStuck : normalStuck;
            if (began != 0)
                stuck = std::max(stuck, static_cast<double>(nanos(closed) - began) / 1000);
        }
        stop = true;
    }
    failed = anyFailed;

    Contention result;
    result.threads = threads;
    std::vector<float> all;
    std::uint64_t allCalls = 0;
    result.leastCalls = UINT64_MAX;
    result.lowLongest = lowStuck;
    for (std::size_t t = 0; t < threads; ++t) {
        const std::vector<float>& mine = times[t];
        allCalls += mine.size();
        if (t < load.lowPriorityCallers) {
            result.lowCalls += mine.size();
            for (const float time : mine)
                result.lowLongest = std::max(result.lowLongest, static_cast<double>(time));
            continue;
        }
        all.insert(all.end(), mine.begin(), mine.end());
        result.leastCalls = std::min<std::uint64_t>(result.leastCalls, mine.size());
        result.mostCalls = std::max<std::uint64_t>(result.mostCalls, mine.size());
    }
    result.calls = all.size();
    if (all.empty())
        return result;
    std::sort(all.begin(), all.end());
    const auto at = [&](double fraction) {
        const auto index = static_cast<std::size_t>(fraction * static_cast<double>(all.size()));
        return static_cast<double>(all[std::min(index, all.size() - 1)]);
    };
    result.p50 = at(0.5);
    result.p99 = at(0.99);
    result.p999 = at(0.999);
    result.longest = std::max(static_cast<double>(all.back()), normalStuck);
    result.callsPerSecond = static_cast<double>(all.size()) / opened.count();
    result.cpuPerCall = cpu * 1e6 / static_cast<double>(allCalls);
    return result;
}

} // namespace QxBench

#endif
