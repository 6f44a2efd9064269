// SPDX-License-Identifier: Apache-2.0
// The lock policies side by side, in one run: threads decrypt one RSA-OAEP block under each lock
// in turn, 1024 bits as deployed, and markdown tables compare them in four cases:
//   - back to back: 2 to 512 threads that call again at once, each run against one thread's
//     run just before it (a call's time drifts over seconds);
//   - work between calls: 8 and 16 threads that do 100 µs of work of their own after each call;
//   - low priority: 16 callers, 2 of them SCHED_IDLE (or at nice 19), beside 2 host threads that
//     burn CPU and never call, against the same without those 2 callers;
//   - one low caller: a caller of low priority beside 4 busy normal ones (a core left free where
//     there are 5), and how long an urgent caller at nice 19 (the exit hook) waits beside 16;
//   - real time: a SCHED_FIFO caller and a normal one on one CPU (needs the right to raise it).
// Each figure is the median of the runs, with [min–max]. The cores are whatever the process may
// run on (scripts/bench runs it under taskset).
//
//   qxLockPolicyBench [--smoke] [--seconds=S] [--runs=N] [--cases=12345] [--threads=LIST]
//                     [--bits=B]
//     S seconds per run (default 1), N runs per figure (default 3), the cases by number, the
//     thread counts back to back (default 2,8,16,64,256,512), the key's size (default 1024);
//     --smoke: every case once and briefly (runs of 10 ms, one per figure, 2 and 64 threads, 2
//     urgent waits), to check that all of it runs; flags after it still apply
#include "api/CombiningLock.h"
#include "contention.h"
#include "handOverLock.h"
#include "shippedTurnLock.h"
#include "support/testKeys.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#if !defined(_WIN32)
#include <pthread.h>
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using QxBench::Contention;
using QxBench::FairLock;
using QxBench::Load;
using namespace std::chrono_literals;

using PkeyCtxPtr = Qx::PlemvarDecrypt::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

// What the call does under its lock, near enough: one private-key operation.
class Decryptor {
public:
    Decryptor(EVP_PKEY* key, std::string cipherBytes)
        : context(EVP_PKEY_CTX_new(key, nullptr)), bytes(std::move(cipherBytes)) {
        if (!context || EVP_PKEY_decrypt_init(context.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) <= 0)
            throw std::runtime_error("cannot set up the decryption");
    }
    bool operator()() {
        unsigned char out[512];
        std::size_t length = sizeof out;
        return EVP_PKEY_decrypt(context.get(), out, &length,
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                bytes.size()) > 0;
    }

private:
    PkeyCtxPtr context;
    std::string bytes;
};

struct Settings {
    std::chrono::nanoseconds window = 1s;
    int runs = 3;
    std::string cases = "12345"; // back to back, work between, low priority, one low, real time
    std::vector<std::size_t> threads{2, 8, 16, 64, 256, 512};
    int bits = 1024;
    int urgentWaits = 20;
};

// The decryption as a request of the combining lock, which its server runs.
struct Request {
    Decryptor* decryptor = nullptr; // none: the exit hook's stand-in, which does nothing
    bool decrypted = true;
    void run(Request&) noexcept { decrypted = decryptor == nullptr || (*decryptor)(); }
    void endService() noexcept {}
};
using CombiningLock = Qx::PlemvarDecrypt::CombiningLock<Request>;

// One call under `lock`, urgent or not; false when the decryption failed.
template <class Lock> bool guarded(Lock& lock, Decryptor* decryptor, bool urgently = false) {
    if constexpr (std::is_same_v<Lock, CombiningLock>) {
        Request call{decryptor};
        CombiningLock::Request request(call);
        lock.serve(request, urgently);
        return call.decrypted;
    } else {
        if constexpr (requires { lock.lockUrgently(); }) {
            if (urgently)
                lock.lockUrgently();
            else
                lock.lock();
        } else {
            lock.lock();
        }
        const std::lock_guard<Lock> guard(lock, std::adopt_lock);
        return decryptor == nullptr || (*decryptor)();
    }
}

struct RealTime {
    std::uint64_t calls = 0;
    double p999 = 0, longest = 0;
};

// One lock policy: measures `threads` callers under a fresh lock of its kind.
struct Candidate {
    std::string name;
    std::function<Contention(std::size_t threads, const Load& load)> measure;
    // The longest of some waits of a nice-19 thread for the lock, its urgent entry where the
    // lock has one, beside `threads` busy callers and `burners`; in microseconds.
    std::function<double(std::size_t threads, std::size_t burners)> urgentWait;
    // A SCHED_FIFO caller and a normal one on one CPU for `window`: calls of both, and the FIFO
    // caller's p99.9 and longest call in microseconds; no calls where FIFO cannot be had.
    std::function<RealTime(std::chrono::nanoseconds window)> realTime;
};

template <class Lock>
double longestUrgentWait(Lock& lock, Decryptor& call, std::size_t threads, std::size_t burners,
                         int waits) {
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> stop{false};
    double longest = 0;
    {
        std::vector<std::jthread> pool;
        for (std::size_t b = 0; b < burners; ++b) {
            pool.emplace_back([&] {
                while (!stop.load(std::memory_order_relaxed))
                    QxBench::busyWork(1 << 12);
            });
        }
        for (std::size_t t = 0; t < threads; ++t) {
            pool.emplace_back([&] {
                while (!stop.load(std::memory_order_relaxed))
                    guarded(lock, &call);
            });
        }
        std::jthread urgent([&] {
            QxBench::lowerThisThread(QxBench::LowPriority::nice19);
            for (int i = 0; i < waits; ++i) {
                std::this_thread::sleep_for(20ms);
                const auto start = Clock::now();
                guarded(lock, nullptr, true);
                const auto end = Clock::now();
                longest = std::max(longest,
                                   std::chrono::duration<double, std::micro>(end - start).count());
            }
        });
        urgent.join();
        stop = true;
    }
    return longest;
}

template <class Lock>
RealTime realTimeCalls(Lock& lock, Decryptor& call, std::chrono::nanoseconds window) {
#if defined(_WIN32)
    (void)lock, (void)call, (void)window;
    return {};
#else
    using Clock = std::chrono::steady_clock;
    cpu_set_t mine, one;
    CPU_ZERO(&one);
    sched_getaffinity(0, sizeof mine, &mine);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &mine)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    std::atomic<bool> stop{false}, fifo{true};
    std::atomic<std::uint64_t> calls{0};
    std::vector<double> fifoCalls; // microseconds
    fifoCalls.reserve(1 << 20);
    {
        std::vector<std::jthread> pool;
        for (int t = 0; t < 2; ++t) {
            pool.emplace_back([&, t] {
                pthread_setaffinity_np(pthread_self(), sizeof one, &one);
                if (t == 0) {
                    sched_param priority{};
                    priority.sched_priority = 1;
                    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) != 0) {
                        fifo = false;
                        return;
                    }
                }
                while (!stop.load(std::memory_order_relaxed)) {
                    const auto start = Clock::now();
                    guarded(lock, &call);
                    calls.fetch_add(1, std::memory_order_relaxed);
                    if (t == 0)
                        fifoCalls.push_back(
                            std::chrono::duration<double, std::micro>(Clock::now() - start)
                                .count());
                }
            });
        }
        std::this_thread::sleep_for(window);
        stop = true;
    }
    if (!fifo || fifoCalls.empty())
        return {};
    std::sort(fifoCalls.begin(), fifoCalls.end());
    return {calls.load(), fifoCalls[fifoCalls.size() * 999 / 1000], fifoCalls.back()};
#endif
}

template <class Lock, class... Arguments>
Candidate candidate(std::string name, Decryptor& decryptor, const Settings& settings,
                    Arguments... arguments) {
    return {std::move(name),
            [&decryptor, &settings, arguments...](std::size_t threads, const Load& load) {
                Lock lock(arguments...);
                bool failed = false;
                const Contention figures = QxBench::measureContention(
                    threads, settings.window,
                    std::max<std::chrono::nanoseconds>(settings.window / 10, 20ms),
                    [&] { return guarded(lock, &decryptor); }, failed, load);
                if (failed)
                    throw std::runtime_error("a decryption failed");
                return figures;
            },
            [&decryptor, &settings, arguments...](std::size_t threads, std::size_t burners) {
                Lock lock(arguments...);
                return longestUrgentWait(lock, decryptor, threads, burners, settings.urgentWaits);
            },
            [&decryptor, arguments...](std::chrono::nanoseconds window) {
                Lock lock(arguments...);
                return realTimeCalls(lock, decryptor, window);
            }};
}

// A figure over the runs: median, least and most.
struct Spread {
    double median = 0, least = 0, most = 0;
};

Spread spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

using Runs = std::vector<Contention>;

Runs repeat(const Candidate& lock, std::size_t threads, const Load& load,
            const Settings& settings) {
    Runs runs;
    for (int i = 0; i < settings.runs; ++i)
        runs.push_back(lock.measure(threads, load));
    return runs;
}

template <class Figure> Spread over(const Runs& runs, Figure figure) {
    std::vector<double> values;
    for (const Contention& run : runs)
        values.push_back(figure(run));
    return spread(values);
}

std::string show(const Spread& s, const char* format) {
    char median[32], least[32], most[32];
    std::snprintf(median, sizeof median, format, s.median);
    std::snprintf(least, sizeof least, format, s.least);
    std::snprintf(most, sizeof most, format, s.most);
    return std::string(median) + " [" + least + "–" + most + "]";
}

double millis(double micros) {
    return micros / 1000;
}

// A row of the waits, and of throughput and CPU per call over a base, each over the runs.
void printRow(const std::string& name, std::size_t threads, const Runs& runs, double baseRate,
              double baseCpu) {
    std::printf(
        "| %s | %zu | %s | %s | %s | %s |\n", name.c_str(), threads,
        show(over(runs, [](const Contention& c) { return millis(c.p999); }), "%.2f").c_str(),
        show(over(runs, [](const Contention& c) { return millis(c.longest); }), "%.2f").c_str(),
        show(over(runs, [&](const Contention& c) { return c.callsPerSecond / baseRate; }), "%.2f")
            .c_str(),
        show(over(runs, [&](const Contention& c) { return c.cpuPerCall / baseCpu; }), "%.2f")
            .c_str());
    std::fflush(stdout);
}

// The targets, judged for the lock the library uses (the candidate named "(CombiningLock)") and
// printed at the end: medians, as in the tables.
std::string targets;

void judge(const std::string& lock, const std::string& what, double value, const char* bound,
           bool met) {
    if (lock.find("(CombiningLock)") == std::string::npos)
        return;
    char line[256];
    std::snprintf(line, sizeof line, "- %s: %.2f (%s): %s\n", what.c_str(), value, bound,
                  met ? "met" : "MISSED");
    targets += line;
}

// A row of the waits, and of throughput and CPU per call over each run's own base.
void printPairedRow(const std::string& name, std::size_t threads, const Runs& runs,
                    const Runs& bases) {
    std::vector<double> rate, cpu;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        rate.push_back(runs[i].callsPerSecond / bases[i].callsPerSecond);
        cpu.push_back(runs[i].cpuPerCall / bases[i].cpuPerCall);
    }
    std::printf(
        "| %s | %zu | %s | %s | %s | %s |\n", name.c_str(), threads,
        show(over(runs, [](const Contention& c) { return millis(c.p999); }), "%.2f").c_str(),
        show(over(runs, [](const Contention& c) { return millis(c.longest); }), "%.2f").c_str(),
        show(spread(rate), "%.2f").c_str(), show(spread(cpu), "%.2f").c_str());
    std::fflush(stdout);
    const double p999 = over(runs, [](const Contention& c) { return millis(c.p999); }).median;
    const double longest = over(runs, [](const Contention& c) { return millis(c.longest); }).median;
    const double oneCall =
        1000 / over(bases, [](const Contention& c) { return c.callsPerSecond; }).median;
    const std::string at = "back to back, " + std::to_string(threads) + " threads, ";
    const double bound = static_cast<double>(threads) * oneCall + 3;
    judge(name, at + "throughput", spread(rate).median, "at least 0.92",
          spread(rate).median >= 0.92);
    judge(name, at + "CPU per call", spread(cpu).median, "at most 1.20",
          spread(cpu).median <= 1.20);
    judge(name, at + "p99.9 ms", p999,
          ("at most threads x one call + 3 ms = " + std::to_string(bound)).c_str(), p999 <= bound);
    judge(name, at + "longest ms", longest,
          ("at most 1.5 x that = " + std::to_string(1.5 * bound)).c_str(), longest <= 1.5 * bound);
}

void backToBack(const std::vector<Candidate>& locks, const Settings& settings) {
    const Runs alone = repeat(locks.front(), 1, {}, settings);
    std::printf("### Back to back\n\nOne thread: about %.0f calls per second, %.1f µs of CPU per "
                "call. Each run of N threads is against one thread's run under the same lock just "
                "before it; one call's time is its wait and the call.\n\n",
                over(alone, [](const Contention& c) { return c.callsPerSecond; }).median,
                over(alone, [](const Contention& c) { return c.cpuPerCall; }).median);
    std::printf("| lock | threads | p99.9 (ms) | longest (ms) | throughput / 1 thread | CPU per "
                "call / 1 thread |\n|---|---|---|---|---|---|\n");
    for (const std::size_t threads : settings.threads) {
        for (const Candidate& lock : locks) {
            Runs runs, bases;
            for (int i = 0; i < settings.runs; ++i) {
                bases.push_back(lock.measure(1, {}));
                runs.push_back(lock.measure(threads, {}));
            }
            printPairedRow(lock.name, threads, runs, bases);
        }
    }
    std::printf("\n");
}

void workBetweenCalls(const std::vector<Candidate>& locks, const Settings& settings) {
    Load load;
    load.workBetweenCalls = QxBench::calibrateWork(100us);
    std::printf("### 100 µs of work between calls\n\nThroughput and CPU per call are to %s's "
                "in the same case.\n\n",
                locks.front().name.c_str());
    std::printf("| lock | threads | p99.9 (ms) | longest (ms) | throughput / %s's | CPU per call "
                "/ %s's |\n|---|---|---|---|---|---|\n",
                locks.front().name.c_str(), locks.front().name.c_str());
    for (const std::size_t threads : {8, 16}) {
        double baseRate = 0, baseCpu = 0;
        for (const Candidate& lock : locks) {
            const Runs runs = repeat(lock, threads, load, settings);
            if (&lock == &locks.front()) {
                baseRate = over(runs, [](const Contention& c) { return c.callsPerSecond; }).median;
                baseCpu = over(runs, [](const Contention& c) { return c.cpuPerCall; }).median;
            }
            printRow(lock.name, threads, runs, baseRate, baseCpu);
            const std::string at = "work between calls, " + std::to_string(threads) + " threads, ";
            const double rate =
                over(runs, [&](const Contention& c) { return c.callsPerSecond / baseRate; }).median;
            judge(lock.name, at + "throughput / std::mutex's", rate, "at least 0.95", rate >= 0.95);
        }
    }
    std::printf("\n");
}

void lowPriority(const std::vector<Candidate>& locks, const Settings& settings) {
    constexpr std::size_t callers = 16, low = 2, burners = 2;
    std::printf("### Low priority\n\n%zu callers, %zu of them of low priority, beside %zu host "
                "threads that burn CPU; throughput is the normal callers' against the same lock "
                "with only those %zu callers and the burners.\n\n",
                callers, low, burners, callers - low);
    std::printf("| lock | low priority | normal: p99.9 (ms) | normal: longest (ms) | normal: "
                "throughput / without | low: calls | low: longest (ms) |\n"
                "|---|---|---|---|---|---|---|\n");
    for (const Candidate& lock : locks) {
        Load without;
        without.burners = burners;
        const Runs alone = repeat(lock, callers - low, without, settings);
        const double baseRate =
            over(alone, [](const Contention& c) { return c.callsPerSecond; }).median;
        std::printf(
            "| %s | none | %s | %s | 1 | | |\n", lock.name.c_str(),
            show(over(alone, [](const Contention& c) { return millis(c.p999); }), "%.2f").c_str(),
            show(over(alone, [](const Contention& c) { return millis(c.longest); }), "%.2f")
                .c_str());
        for (const QxBench::LowPriority kind :
             {QxBench::LowPriority::idle, QxBench::LowPriority::nice19}) {
            Load load = without;
            load.lowPriorityCallers = low;
            load.lowPriority = kind;
            const Runs runs = repeat(lock, callers, load, settings);
            std::printf(
                "| %s | %s | %s | %s | %s | %s | %s |\n", lock.name.c_str(),
                kind == QxBench::LowPriority::idle ? "SCHED_IDLE" : "nice 19",
                show(over(runs, [](const Contention& c) { return millis(c.p999); }), "%.2f")
                    .c_str(),
                show(over(runs, [](const Contention& c) { return millis(c.longest); }), "%.2f")
                    .c_str(),
                show(over(runs, [&](const Contention& c) { return c.callsPerSecond / baseRate; }),
                     "%.2f")
                    .c_str(),
                show(
                    over(runs, [](const Contention& c) { return static_cast<double>(c.lowCalls); }),
                    "%.0f")
                    .c_str(),
                show(over(runs, [](const Contention& c) { return millis(c.lowLongest); }), "%.0f")
                    .c_str());
            std::fflush(stdout);
            const std::string at =
                std::string(kind == QxBench::LowPriority::idle ? "2 SCHED_IDLE" : "2 nice 19") +
                " callers, 2 burners, ";
            const double longest =
                over(runs, [](const Contention& c) { return millis(c.longest); }).median;
            const double rate =
                over(runs, [&](const Contention& c) { return c.callsPerSecond / baseRate; }).median;
            const double lowCalls = over(runs, [](const Contention& c) {
                                        return static_cast<double>(c.lowCalls);
                                    }).median;
            const double seconds = std::chrono::duration<double>(settings.window).count();
            judge(lock.name, at + "normal longest ms", longest, "at most 50", longest <= 50);
            judge(lock.name, at + "normal throughput / without", rate, "at least 0.85",
                  rate >= 0.85);
            judge(lock.name, at + "low calls", lowCalls, "at least 2 a second (2 callers)",
                  lowCalls >= 2 * seconds);
        }
    }
    std::printf("\n");
}

void oneLowCaller(const std::vector<Candidate>& locks, const Settings& settings) {
    constexpr std::size_t normal = 4, urgentBeside = 16;
    std::printf("### One caller of low priority\n\n%zu busy normal callers and one of low "
                "priority: its calls and its longest call (wait included). Then an urgent "
                "caller at nice 19 (the exit hook; lock() where a lock has no urgent entry), %d "
                "times, beside %zu busy callers: its longest wait, alone and beside 2 threads "
                "that burn CPU.\n\n",
                normal, settings.urgentWaits, urgentBeside);
    std::printf("| lock | SCHED_IDLE: calls | SCHED_IDLE: longest (ms) | nice 19: calls | nice 19: "
                "longest (ms) | urgent: longest (ms) | urgent, 2 burners: longest (ms) |\n"
                "|---|---|---|---|---|---|---|\n");
    for (const Candidate& lock : locks) {
        std::string cells;
        std::vector<double> lowLongest, urgentLongest, lowRate;
        for (const QxBench::LowPriority kind :
             {QxBench::LowPriority::idle, QxBench::LowPriority::nice19}) {
            Load load;
            load.lowPriorityCallers = 1;
            load.lowPriority = kind;
            const Runs runs = repeat(lock, normal + 1, load, settings);
            lowLongest.push_back(
                over(runs, [](const Contention& c) { return millis(c.lowLongest); }).median);
            const double seconds = std::chrono::duration<double>(settings.window).count();
            lowRate.push_back(over(runs, [&](const Contention& c) {
                                  return static_cast<double>(c.lowCalls) / seconds;
                              }).median);
            cells.append(" ").append(show(
                over(runs, [](const Contention& c) { return static_cast<double>(c.lowCalls); }),
                "%.0f"));
            cells.append(" | ").append(
                show(over(runs, [](const Contention& c) { return millis(c.lowLongest); }), "%.2f"));
            cells.append(" |");
        }
        for (const std::size_t burners : {std::size_t{0}, std::size_t{2}}) {
            std::vector<double> waits;
            for (int i = 0; i < settings.runs; ++i)
                waits.push_back(millis(lock.urgentWait(urgentBeside, burners)));
            cells.append(" ").append(show(spread(waits), "%.2f")).append(" |");
            urgentLongest.push_back(spread(waits).median);
        }
        std::printf("| %s |%s\n", lock.name.c_str(), cells.c_str());
        std::fflush(stdout);
        for (std::size_t i = 0; i < lowLongest.size(); ++i)
            judge(lock.name,
                  std::string(i == 0 ? "one SCHED_IDLE" : "one nice 19") +
                      " caller beside 4, longest ms",
                  lowLongest[i], "at most 50", lowLongest[i] <= 50);
        judge(lock.name, "one SCHED_IDLE caller beside 4, calls a second", lowRate[0],
              "at least 1000", lowRate[0] >= 1000);
        for (std::size_t i = 0; i < urgentLongest.size(); ++i)
            judge(lock.name,
                  std::string("urgent at nice 19 beside 16") + (i == 0 ? "" : " and 2 burners") +
                      ", longest ms",
                  urgentLongest[i], "at most 50 + one call", urgentLongest[i] <= 51);
    }
    std::printf("\n");
}

void realTime(const std::vector<Candidate>& locks, const Settings& settings) {
    const auto window = 3 * settings.window;
    std::printf("### Real time\n\nA SCHED_FIFO caller and a normal caller on one CPU for %.1f s, "
                "%d bits: the calls of both, over std::mutex's (the host's own lock around each "
                "call), and the FIFO caller's p99.9 and longest call (wait included).\n\n",
                std::chrono::duration<double>(window).count(), settings.bits);
    std::printf("| lock | calls | calls / std::mutex's | FIFO: p99.9 (ms) | FIFO: longest (ms) "
                "|\n|---|---|---|---|---|\n");
    double baseCalls = 0;
    for (const Candidate& lock : locks) {
        std::vector<double> calls, p999, longest, ratio;
        for (int i = 0; i < settings.runs; ++i) {
            const RealTime run = lock.realTime(window);
            if (run.calls == 0) {
                std::printf("(SCHED_FIFO cannot be had here: skipped)\n\n");
                return;
            }
            calls.push_back(static_cast<double>(run.calls));
            p999.push_back(millis(run.p999));
            longest.push_back(millis(run.longest));
        }
        if (&lock == &locks.front())
            baseCalls = spread(calls).median;
        for (const double c : calls)
            ratio.push_back(c / baseCalls);
        std::printf("| %s | %s | %s | %s | %s |\n", lock.name.c_str(),
                    show(spread(calls), "%.0f").c_str(), show(spread(ratio), "%.2f").c_str(),
                    show(spread(p999), "%.2f").c_str(), show(spread(longest), "%.2f").c_str());
        std::fflush(stdout);
        const double oneCallMs =
            std::chrono::duration<double, std::milli>(window).count() / spread(calls).median;
        const std::string at = "real time, " + std::to_string(settings.bits) + " bits, ";
        const std::string bound = "at most 2 calls + 1 ms = " + std::to_string(2 * oneCallMs + 1);
        judge(lock.name, at + "calls / std::mutex's", spread(ratio).median, "at least 0.9",
              spread(ratio).median >= 0.9);
        judge(lock.name, at + "FIFO p99.9 ms", spread(p999).median, bound.c_str(),
              spread(p999).median <= 2 * oneCallMs + 1);
        judge(lock.name, at + "FIFO longest ms", spread(longest).median, bound.c_str(),
              spread(longest).median <= 2 * oneCallMs + 1);
    }
    std::printf("\n");
}

bool parse(int argc, char** argv, Settings& settings) {
    constexpr std::string_view secondsFlag = "--seconds=", runsFlag = "--runs=",
                               casesFlag = "--cases=", threadsFlag = "--threads=",
                               bitsFlag = "--bits=";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        char* end = nullptr;
        if (arg == "--smoke") {
            settings.window = 10ms;
            settings.runs = 1;
            settings.threads = {2, 64};
            settings.urgentWaits = 2;
        } else if (arg.substr(0, secondsFlag.size()) == secondsFlag) {
            const double seconds = std::strtod(argv[i] + secondsFlag.size(), &end);
            if (end == argv[i] + secondsFlag.size() || *end != '\0' || !(seconds > 0))
                return false;
            settings.window = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration<double>(seconds));
        } else if (arg.substr(0, runsFlag.size()) == runsFlag) {
            const long runs = std::strtol(argv[i] + runsFlag.size(), &end, 10);
            if (end == argv[i] + runsFlag.size() || *end != '\0' || runs < 1 || runs > 99)
                return false;
            settings.runs = static_cast<int>(runs);
        } else if (arg.substr(0, casesFlag.size()) == casesFlag) {
            settings.cases = std::string(arg.substr(casesFlag.size()));
            if (settings.cases.empty() ||
                settings.cases.find_first_not_of("12345") != std::string::npos)
                return false;
        } else if (arg.substr(0, bitsFlag.size()) == bitsFlag) {
            const long bits = std::strtol(argv[i] + bitsFlag.size(), &end, 10);
            if (end == argv[i] + bitsFlag.size() || *end != '\0' ||
                (bits != 1024 && bits != 2048 && bits != 4096))
                return false;
            settings.bits = static_cast<int>(bits);
        } else if (arg.substr(0, threadsFlag.size()) == threadsFlag) {
            settings.threads.clear();
            const char* at = argv[i] + threadsFlag.size();
            for (;;) {
                const long threads = std::strtol(at, &end, 10);
                if (end == at || threads < 1 || threads > 4096)
                    return false;
                settings.threads.push_back(static_cast<std::size_t>(threads));
                if (*end == '\0')
                    break;
                if (*end != ',')
                    return false;
                at = end + 1;
            }
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) try {
    Settings settings;
    if (!parse(argc, argv, settings)) {
        std::fprintf(stderr, "usage: qxLockPolicyBench [--smoke] [--seconds=S] [--runs=N] "
                             "[--cases=12345] [--threads=LIST] [--bits=1024|2048|4096]\n");
        return 2;
    }
    const QxTest::PkeyPtr key = QxTest::generateRsaKey(settings.bits);
    Decryptor decryptor(key.get(),
                        QxTest::encryptOaep(key.get(), "a short text, 40 bytes long, or so..."));

    const std::vector<Candidate> locks{
        candidate<std::mutex>("std::mutex", decryptor, settings),
        candidate<QxBench::ShippedTurnLock>("1.0.0: turns of 0.5 ms", decryptor, settings),
        candidate<FairLock>("45b5372: wake-ahead, 3 ms ÷ waiters (FairLock)", decryptor, settings,
                            FairLock::defaultPolicy),
        candidate<CombiningLock>("combining, role 2 ms, low after 20 ms (CombiningLock)", decryptor,
                                 settings, 2ms, 20ms),
        candidate<CombiningLock>("combining, role 1 ms", decryptor, settings, 1ms, 20ms),
        candidate<CombiningLock>("combining, role 4 ms", decryptor, settings, 4ms, 20ms),
    };
#if defined(_WIN32)
    const unsigned cores = std::thread::hardware_concurrency();
#else
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    const unsigned cores = static_cast<unsigned>(CPU_COUNT(&set));
#endif
    std::printf("%u cores, %d runs of %.2f s per figure, %d-bit key\n\n", cores, settings.runs,
                std::chrono::duration<double>(settings.window).count(), settings.bits);
    if (settings.cases.find('1') != std::string::npos)
        backToBack(locks, settings);
    if (settings.cases.find('2') != std::string::npos)
        workBetweenCalls(locks, settings);
    if (settings.cases.find('3') != std::string::npos)
        lowPriority(locks, settings);
    if (settings.cases.find('4') != std::string::npos)
        oneLowCaller(locks, settings);
    if (settings.cases.find('5') != std::string::npos)
        realTime(locks, settings);
    std::printf("### Targets\n\n%s\n", targets.c_str());
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "qxLockPolicyBench: %s\n", error.what());
    return 1;
}
