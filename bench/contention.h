// SPDX-License-Identifier: Apache-2.0
// Threads that call back to back for a while: how long each call took, its wait for the lock
// included, how evenly the calls were shared out, and the CPU time they cost.
#ifndef QX_BENCH_CONTENTION_H
#define QX_BENCH_CONTENTION_H

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace QxBench {

struct Contention {
    std::size_t threads = 0;
    std::uint64_t calls = 0;                        // started in the window
    double callsPerSecond = 0;                      // of wall time
    double p50 = 0, p99 = 0, p999 = 0, longest = 0; // one call's time, in microseconds
    std::uint64_t leastCalls = 0, mostCalls = 0;    // of one thread
    double cpuPerCall = 0;                          // process CPU time per call, in microseconds
};

inline double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// `call` returns false when it failed; the figures are then of no use, and `failed` is set.
// The threads start and contend for `warmUp` first; then the window is open for `window`.
template <class Call>
Contention measureContention(std::size_t threads, std::chrono::nanoseconds window,
                             std::chrono::nanoseconds warmUp, Call call, bool& failed) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::vector<float>> times(threads); // microseconds, one list per thread
    std::atomic<bool> measuring{false}, stop{false}, anyFailed{false};
    double cpu = 0;
    std::chrono::duration<double> opened{};
    {
        std::vector<std::jthread> pool;
        for (std::size_t t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                std::vector<float>& mine = times[t];
                mine.reserve(1 << 16);
                while (!stop.load(std::memory_order_relaxed)) {
                    const bool counted = measuring.load(std::memory_order_relaxed);
                    const auto start = Clock::now();
                    if (!call())
                        anyFailed = true;
                    const auto end = Clock::now();
                    if (counted)
                        mine.push_back(
                            std::chrono::duration<float, std::micro>(end - start).count());
                }
            });
        }
        std::this_thread::sleep_for(warmUp);
        const double cpuBefore = processCpuSeconds();
        const auto start = Clock::now();
        measuring = true;
        std::this_thread::sleep_for(window);
        measuring = false;
        opened = Clock::now() - start;
        cpu = processCpuSeconds() - cpuBefore;
        stop = true;
    }
    failed = anyFailed;

    Contention result;
    result.threads = threads;
    std::vector<float> all;
    result.leastCalls = UINT64_MAX;
    for (const std::vector<float>& mine : times) {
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
    result.longest = all.back();
    result.callsPerSecond = static_cast<double>(all.size()) / opened.count();
    result.cpuPerCall = cpu * 1e6 / static_cast<double>(all.size());
    return result;
}

} // namespace QxBench

#endif
