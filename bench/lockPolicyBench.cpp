// SPDX-License-Identifier: Apache-2.0
// The lock policies side by side, in one run: threads decrypt one RSA-OAEP block under each lock
// in turn, 1024 bits as deployed, and markdown tables compare them in three cases:
//   - back to back: 8 and 16 threads that call again at once;
//   - work between calls: 8 and 16 threads that do 100 µs of work of their own after each call;
//   - low priority: 16 callers, 2 of them SCHED_IDLE (or at nice 19), beside 2 host threads that
//     burn CPU and never call, against the same without those 2 callers.
// Each figure is the median of the runs, with [min–max]. The cores are whatever the process may
// run on (scripts/bench runs it under taskset).
//
//   qxLockPolicyBench [--seconds=S] [--runs=N] [--cases=123]
//     S seconds per run (default 1), N runs per figure (default 3), the cases by number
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
    std::string cases = "123"; // back to back, work between calls, low priority
};

// One lock policy: measures `threads` callers under a fresh lock of its kind.
struct Candidate {
    std::string name;
    std::function<Contention(std::size_t threads, const Load& load)> measure;
};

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

void backToBack(const std::vector<Candidate>& locks, const Settings& settings) {
    const Runs alone = repeat(locks.front(), 1, {}, settings);
    const double oneRate = over(alone, [](const Contention& c) { return c.callsPerSecond; }).median;
    const double oneCpu = over(alone, [](const Contention& c) { return c.cpuPerCall; }).median;
    std::printf("### Back to back\n\nOne thread under %s: %.0f calls per second, %.1f µs of CPU "
                "per call; the ratios are to these.\n\n",
                locks.front().name.c_str(), oneRate, oneCpu);
    std::printf("| lock | threads | p99.9 (ms) | longest (ms) | throughput / 1 thread | CPU per "
                "call / 1 thread |\n|---|---|---|---|---|---|\n");
    for (const std::size_t threads : {8, 16}) {
        for (const Candidate& lock : locks) {
            const Runs runs = repeat(lock, threads, {}, settings);
            printRow(lock.name, threads, runs, oneRate, oneCpu);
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
        }
    }
    std::printf("\n");
}

bool parse(int argc, char** argv, Settings& settings) {
    constexpr std::string_view secondsFlag = "--seconds=", runsFlag = "--runs=",
                               casesFlag = "--cases=";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        char* end = nullptr;
        if (arg.substr(0, secondsFlag.size()) == secondsFlag) {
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
                settings.cases.find_first_not_of("123") != std::string::npos)
                return false;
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
        std::fprintf(stderr, "usage: qxLockPolicyBench [--seconds=S] [--runs=N] [--cases=123]\n");
        return 2;
    }
    const QxTest::PkeyPtr key = QxTest::generateRsaKey(1024);
    Decryptor decryptor(key.get(),
                        QxTest::encryptOaep(key.get(), "a short text, 40 bytes long, or so..."));

    using Policy = FairLock::Policy;
    const std::vector<Candidate> locks{
        candidate<std::mutex>("std::mutex", decryptor, settings),
        candidate<QxBench::ShippedTurnLock>("shipped: turns of 0.5 ms", decryptor, settings),
        candidate<FairLock>("quiet turns, 2.5 ms ÷ waiters, lapse 1 ms (FairLock)", decryptor,
                            settings, FairLock::defaultPolicy),
        candidate<FairLock>("the same, no wake-ups when idle", decryptor, settings,
                            Policy{2500us, 100us, 1ms, false, 1ms}),
        candidate<FairLock>("the same, low callers queue too", decryptor, settings,
                            Policy{2500us, 100us, 1ms, true, 0ns}),
        candidate<FairLock>("quiet turns, 1.5 ms ÷ waiters, lapse 1 ms", decryptor, settings,
                            Policy{1500us, 100us, 1ms, true, 1ms}),
        candidate<FairLock>("strict order: every release reserves, lapse 1 ms", decryptor, settings,
                            Policy{0ns, 0ns, 1ms, true, 1ms}),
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
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "qxLockPolicyBench: %s\n", error.what());
    return 1;
}
