// SPDX-License-Identifier: Apache-2.0
// The lock policies side by side, in one run: threads decrypt one RSA-OAEP block under each lock
// in turn, 1024 bits as deployed, and markdown tables compare them in four cases:
//   - back to back: 2 to 512 threads that call again at once, each run against one thread's
//     run just before it (a call's time drifts over seconds);
//   - work between calls: 8 and 16 threads that do 100 µs of work of their own after each call;
//   - low priority: 16 callers, 2 of them SCHED_IDLE (or at nice 19), beside 2 host threads that
//     burn CPU and never call, against the same without those 2 callers;
//   - one low caller: a caller of low priority beside 4 busy normal ones (a core left free where
//     there are 5), and how long an urgent caller at nice 19 (the exit hook) waits beside 16.
// Each figure is the median of the runs, with [min–max]. The cores are whatever the process may
// run on (scripts/bench runs it under taskset).
//
//   qxLockPolicyBench [--smoke] [--seconds=S] [--runs=N] [--cases=1234] [--threads=LIST]
//     S seconds per run (default 1), N runs per figure (default 3), the cases by number, the
//     thread counts back to back (default 2,8,16,64,256,512); --smoke: every case once and
//     briefly (runs of 10 ms, one per figure, 2 and 64 threads, 2 urgent waits), to check that
//     all of it runs; flags after it still apply
#include "api/FairLock.h"
#include "contention.h"
#include "shippedTurnLock.h"
#include "support/testKeys.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#if !defined(_WIN32)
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
#include <vector>

namespace {

using Qx::PlemvarDecrypt::FairLock;
using QxBench::Contention;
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
    std::string cases = "1234"; // back to back, work between calls, low priority, one low caller
    std::vector<std::size_t> threads{2, 8, 16, 64, 256, 512};
    int urgentWaits = 20;
};

// One lock policy: measures `threads` callers under a fresh lock of its kind.
struct Candidate {
    std::string name;
    std::function<Contention(std::size_t threads, const Load& load)> measure;
    // The longest of some waits of a nice-19 thread for the lock, its urgent entry where the
    // lock has one, beside `threads` busy callers and `burners`; in microseconds.
    std::function<double(std::size_t threads, std::size_t burners)> urgentWait;
};

template <class Lock> void lockUrgently(Lock& lock) {
    if constexpr (requires { lock.lockUrgently(); })
        lock.lockUrgently();
    else
        lock.lock();
}

template <class Lock, class Call>
double longestUrgentWait(Lock& lock, Call& call, std::size_t threads, std::size_t burners,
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
                while (!stop.load(std::memory_order_relaxed)) {
                    const std::lock_guard<Lock> guard(lock);
                    call();
                }
            });
        }
        std::jthread urgent([&] {
            QxBench::lowerThisThread(QxBench::LowPriority::nice19);
            for (int i = 0; i < waits; ++i) {
                std::this_thread::sleep_for(20ms);
                const auto start = Clock::now();
                lockUrgently(lock);
                const auto end = Clock::now();
                lock.unlock();
                longest = std::max(longest,
                                   std::chrono::duration<double, std::micro>(end - start).count());
            }
        });
        urgent.join();
        stop = true;
    }
    return longest;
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
                    [&] {
                        const std::lock_guard<Lock> guard(lock);
                        return decryptor();
                    },
                    failed, load);
                if (failed)
                    throw std::runtime_error("a decryption failed");
                return figures;
            },
            [&decryptor, &settings, arguments...](std::size_t threads, std::size_t burners) {
                Lock lock(arguments...);
                return longestUrgentWait(lock, decryptor, threads, burners, settings.urgentWaits);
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

// The targets, judged for the lock the library uses (the candidate named "(FairLock)") and
// printed at the end: medians, as in the tables.
std::string targets;

void judge(const std::string& lock, const std::string& what, double value, const char* bound,
           bool met) {
    if (lock.find("(FairLock)") == std::string::npos)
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
    judge(name, at + "throughput", spread(rate).median, "at least 0.85",
          spread(rate).median >= 0.85);
    if (threads <= 16) {
        judge(name, at + "p99.9 ms", p999, "at most 5", p999 <= 5);
        judge(name, at + "longest ms", longest, "at most 20", longest <= 20);
        judge(name, at + "CPU per call", spread(cpu).median, "at most 1.25",
              spread(cpu).median <= 1.25);
    } else {
        const double bound = 1.5 * static_cast<double>(threads) * oneCall + 5;
        judge(name, at + "CPU per call", spread(cpu).median, "at most 1.5",
              spread(cpu).median <= 1.5);
        judge(name, at + "longest ms", longest,
              ("at most 1.5 x threads x one call + 5 ms = " + std::to_string(bound)).c_str(),
              longest <= bound);
    }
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
            const double p999 =
                over(runs, [](const Contention& c) { return millis(c.p999); }).median;
            const double longest =
                over(runs, [](const Contention& c) { return millis(c.longest); }).median;
            judge(lock.name, at + "throughput / std::mutex's", rate, "at least 0.9", rate >= 0.9);
            judge(lock.name, at + "p99.9 ms", p999, "at most 5", p999 <= 5);
            judge(lock.name, at + "longest ms", longest, "at most 20", longest <= 20);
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
            judge(lock.name, at + "normal throughput / without", rate, "at least 0.8", rate >= 0.8);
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
        std::vector<double> lowLongest, urgentLongest;
        for (const QxBench::LowPriority kind :
             {QxBench::LowPriority::idle, QxBench::LowPriority::nice19}) {
            Load load;
            load.lowPriorityCallers = 1;
            load.lowPriority = kind;
            const Runs runs = repeat(lock, normal + 1, load, settings);
            lowLongest.push_back(
                over(runs, [](const Contention& c) { return millis(c.lowLongest); }).median);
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
        for (std::size_t i = 0; i < urgentLongest.size(); ++i)
            judge(lock.name,
                  std::string("urgent at nice 19 beside 16") + (i == 0 ? "" : " and 2 burners") +
                      ", longest ms",
                  urgentLongest[i], "at most 50 + one call", urgentLongest[i] <= 51);
    }
    std::printf("\n");
}

bool parse(int argc, char** argv, Settings& settings) {
    constexpr std::string_view secondsFlag = "--seconds=", runsFlag = "--runs=",
                               casesFlag = "--cases=", threadsFlag = "--threads=";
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
                settings.cases.find_first_not_of("1234") != std::string::npos)
                return false;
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
                             "[--cases=1234] [--threads=LIST]\n");
        return 2;
    }
    const QxTest::PkeyPtr key = QxTest::generateRsaKey(1024);
    Decryptor decryptor(key.get(),
                        QxTest::encryptOaep(key.get(), "a short text, 40 bytes long, or so..."));

    using Policy = FairLock::Policy;
    const std::vector<Candidate> locks{
        candidate<std::mutex>("std::mutex", decryptor, settings),
        candidate<QxBench::ShippedTurnLock>("1.0.0: turns of 0.5 ms", decryptor, settings),
        candidate<FairLock>("wake-ahead, 3 ms ÷ waiters, lapse 1 ms, low after 20 ms (FairLock)",
                            decryptor, settings, FairLock::defaultPolicy),
        candidate<FairLock>("the same, 6 ms ÷ waiters", decryptor, settings,
                            Policy{6ms, 1ms, 20ms, 5ms}),
    };
#if defined(_WIN32)
    const unsigned cores = std::thread::hardware_concurrency();
#else
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    const unsigned cores = static_cast<unsigned>(CPU_COUNT(&set));
#endif
    std::printf("%u cores, %d runs of %.2f s per figure\n\n", cores, settings.runs,
                std::chrono::duration<double>(settings.window).count());
    if (settings.cases.find('1') != std::string::npos)
        backToBack(locks, settings);
    if (settings.cases.find('2') != std::string::npos)
        workBetweenCalls(locks, settings);
    if (settings.cases.find('3') != std::string::npos)
        lowPriority(locks, settings);
    if (settings.cases.find('4') != std::string::npos)
        oneLowCaller(locks, settings);
    std::printf("### Targets\n\n%s\n", targets.c_str());
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "qxLockPolicyBench: %s\n", error.what());
    return 1;
}
