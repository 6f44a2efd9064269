// SPDX-License-Identifier: Apache-2.0
// What one call costs against the RSA-OAEP private-key operation it exists for, what the first
// call in a process costs, and what many threads get through the one lock and how long each of
// their calls takes.
//
//   qxDecryptBench [--key-bits=N] [--contention-seconds=S] [--smoke] [Google Benchmark flags]
//
// The contention benchmarks run three times, for S seconds each (3 unless said otherwise).
// --smoke: every benchmark as briefly as it runs, to check that all of them run: the thread
// benchmarks' windows and the contention runs 10 ms (S still applies), each run once.
//
// The key holder reads its key once per process, so one process measures one key size (1024
// bits unless --key-bits says otherwise). The key is made at start, written with mode 0600 to a
// fresh temporary folder, and removed again at exit.
#include "Qx/PlemvarDecrypt.h"

#include "contention.h"

#include "cipher/decodeBase64.h"
#include "cipher/openssl.h"
#include "explain/refusalText.h"
#include "keyfile/keyFile.h"
#include "keyfile/keySetting.h"
#include "support/files.h"
#include "support/process.h"
#include "support/testKeys.h"

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Qx::PlemvarDecrypt::decrypt;

// Re-runs this program in a fresh process that times its first call and nothing else.
constexpr std::string_view firstCallFlag = "--first-call-in-process";
constexpr std::string_view keyBitsFlag = "--key-bits=";
constexpr std::string_view contentionFlag = "--contention-seconds=";
constexpr std::string_view smokeFlag = "--smoke";

struct Deployment {
    unsigned bits = 1024;
    std::string self;       // this program, for the fresh processes
    std::string cipherText; // unpadded base64 of one block under the deployed key
    std::string cipherBytes;
    Qx::PlemvarDecrypt::RsaPtr bare;   // the same key, assembled the same way, outside the library
    std::chrono::nanoseconds window{}; // of the thread benchmarks: some 64 calls' time
    std::chrono::nanoseconds contention = std::chrono::seconds(3);
    std::uint64_t workRounds = 0; // of QxBench::busyWork: 100 µs
    bool smoke = false;
};

Deployment* deployment = nullptr;

// The child's side: one call, timed around the call alone, so that starting the process, loading
// libraries and writing the answer stay out of the figure.
int firstCallInProcess(const char* text) {
    const std::string cipherText(text);
    std::string plain;
    const auto start = std::chrono::steady_clock::now();
    const bool decrypted = decrypt(cipherText, plain);
    const auto stop = std::chrono::steady_clock::now();
    if (!decrypted)
        return 1;
    std::printf("%lld\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count()));
    return 0;
}

void callOnce(benchmark::State& state) {
    const std::string& text = deployment->cipherText;
    std::string plain;
    for (auto _ : state) {
        if (!decrypt(text, plain)) {
            state.SkipWithError("the call did not decrypt");
            break;
        }
        benchmark::DoNotOptimize(plain.data());
    }
    state.SetItemsProcessed(state.iterations());
}

QX_OPENSSL_DEPRECATED_BEGIN
std::string bareDecrypt(RSA* rsa, const std::string& bytes) {
    std::string output(static_cast<std::size_t>(RSA_size(rsa)), '\0');
    const int count = RSA_private_decrypt(
        static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
        reinterpret_cast<unsigned char*>(output.data()), rsa, RSA_PKCS1_OAEP_PADDING);
    output.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    return output;
}

void bareOperation(benchmark::State& state) {
    RSA* rsa = deployment->bare.get();
    const std::string& bytes = deployment->cipherBytes;
    std::vector<unsigned char> output(static_cast<std::size_t>(RSA_size(rsa)));
    for (auto _ : state) {
        const int count = RSA_private_decrypt(static_cast<int>(bytes.size()),
                                              reinterpret_cast<const unsigned char*>(bytes.data()),
                                              output.data(), rsa, RSA_PKCS1_OAEP_PADDING);
        if (count <= 0) {
            state.SkipWithError("RSA_private_decrypt failed");
            break;
        }
        benchmark::DoNotOptimize(output.data());
    }
    state.SetItemsProcessed(state.iterations());
}
QX_OPENSSL_DEPRECATED_END

void decodeAlone(benchmark::State& state) {
    const std::string& text = deployment->cipherText;
    for (auto _ : state) {
        std::string bytes = Qx::PlemvarDecrypt::decodeBase64(text);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetItemsProcessed(state.iterations());
}

// A text far longer than any block's, of MiB given by the argument: refused after one look at
// each character, without copying or decoding it, and without the lock.
void overLongCall(benchmark::State& state) {
    const std::string text(static_cast<std::size_t>(state.range(0)) << 20, 'A');
    std::string plain;
    for (auto _ : state) {
        if (decrypt(text, plain)) {
            state.SkipWithError("an over-long text decrypted");
            break;
        }
        benchmark::DoNotOptimize(plain.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void firstCall(benchmark::State& state) {
    const std::vector<std::string> argv{deployment->self, std::string(firstCallFlag),
                                        deployment->cipherText};
    for (auto _ : state) {
        const QxTest::ProcessResult result = QxTest::runProcess(argv, {}, "");
        char* end = nullptr;
        const long long nanoseconds = std::strtoll(result.out.c_str(), &end, 10);
        if (result.exitCode != 0 || end == result.out.c_str() || nanoseconds <= 0) {
            state.SkipWithError("the first call in a fresh process failed");
            break;
        }
        state.SetIterationTime(static_cast<double>(nanoseconds) * 1e-9);
    }
}

// Calls made by one thread, on a cache line of its own.
struct alignas(64) Tally {
    std::atomic<std::uint64_t> calls{0};
};

std::uint64_t callsSoFar(const std::vector<Tally>& tallies) {
    std::uint64_t sum = 0;
    for (const Tally& tally : tallies)
        sum += tally.calls.load(std::memory_order_relaxed);
    return sum;
}

// `threads` threads call in a loop from before the first iteration to after the last; each
// iteration is a window of wall time, and counts the calls that all of them completed in it.
// Timing each thread's own loop instead would credit the threads that got the lock early, and
// sending them off after a fixed number of calls would time their start and finish.
void callFromThreads(benchmark::State& state) {
    const auto threads = static_cast<std::size_t>(state.range(0));
    const std::string& text = deployment->cipherText;
    std::vector<Tally> tallies(threads);
    std::vector<std::uint64_t> before(threads), after(threads);
    std::atomic<bool> stop{false}, failed{false};
    std::uint64_t calls = 0;
    {
        std::vector<std::jthread> pool;
        for (std::size_t t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                std::string plain;
                while (!stop.load(std::memory_order_relaxed)) {
                    if (!decrypt(text, plain))
                        failed = true;
                    tallies[t].calls.fetch_add(1, std::memory_order_relaxed);
                }
            });
        }
        std::this_thread::sleep_for(deployment->window); // until all of them contend
        for (std::size_t t = 0; t < threads; ++t)
            before[t] = tallies[t].calls.load(std::memory_order_relaxed);
        for (auto _ : state) {
            const std::uint64_t first = callsSoFar(tallies);
            const auto opened = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(deployment->window);
            const std::uint64_t last = callsSoFar(tallies);
            const auto closed = std::chrono::steady_clock::now();
            state.SetIterationTime(std::chrono::duration<double>(closed - opened).count());
            calls += last - first;
        }
        for (std::size_t t = 0; t < threads; ++t)
            after[t] = tallies[t].calls.load(std::memory_order_relaxed);
        stop = true;
    }
    if (failed)
        state.SkipWithError("a call from a thread did not decrypt");
    state.SetItemsProcessed(static_cast<std::int64_t>(calls));
    // How the one lock shared the calls out: 1 / threads when evenly, 1 when one thread got all.
    std::uint64_t total = 0, busiest = 0;
    for (std::size_t t = 0; t < threads; ++t) {
        total += after[t] - before[t];
        busiest = std::max(busiest, after[t] - before[t]);
    }
    state.counters["busiest_share"] =
        total == 0 ? 0.0 : static_cast<double>(busiest) / static_cast<double>(total);
}

// The contention cases: how the callers behave, beside what.
enum ContentionCase : std::int64_t {
    backToBack = 0,  // call again at once
    workBetween = 1, // 100 µs of work of their own between calls
    idleCallers = 2, // 2 of the callers SCHED_IDLE, beside 2 host threads that burn CPU
    niceCallers = 3, // 2 of the callers at nice 19, beside the same
    withBurners = 4, // only the normal callers of cases 2 and 3, beside the same
};

// `threads` threads call for a few seconds: each call's time, its wait for the lock included,
// how the calls were shared out, and the process's CPU time per call.
void contendedCalls(benchmark::State& state) {
    const auto threads = static_cast<std::size_t>(state.range(0));
    const std::string& text = deployment->cipherText;
    QxBench::Load load;
    switch (state.range(1)) {
    case workBetween:
        load.workBetweenCalls = deployment->workRounds;
        break;
    case idleCallers:
    case niceCallers:
        load.lowPriorityCallers = 2;
        load.lowPriority = state.range(1) == idleCallers ? QxBench::LowPriority::idle
                                                         : QxBench::LowPriority::nice19;
        load.burners = 2;
        break;
    case withBurners:
        load.burners = 2;
        break;
    default:
        break;
    }
    QxBench::Contention figures;
    bool failed = false;
    for (auto _ : state) {
        figures = QxBench::measureContention(
            threads, deployment->contention, deployment->window,
            [&] {
                thread_local std::string plain;
                return decrypt(text, plain);
            },
            failed, load);
        state.SetIterationTime(std::chrono::duration<double>(deployment->contention).count());
    }
    // No call finished (all waited behind a caller of low priority) is a figure, not a failure.
    if (failed) {
        state.SkipWithError("a call from a thread did not decrypt");
        return;
    }
    state.counters["calls"] = static_cast<double>(figures.calls);
    state.counters["calls_per_second"] = figures.callsPerSecond;
    state.counters["p50_us"] = figures.p50;
    state.counters["p99_us"] = figures.p99;
    state.counters["p999_us"] = figures.p999;
    state.counters["max_us"] = figures.longest;
    state.counters["least_calls"] = static_cast<double>(figures.leastCalls);
    state.counters["most_calls"] = static_cast<double>(figures.mostCalls);
    state.counters["cpu_per_call_us"] = figures.cpuPerCall;
    state.counters["low_calls"] = static_cast<double>(figures.lowCalls);
    state.counters["low_max_us"] = figures.lowLongest;
}

std::string selfPath() {
    std::string path(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size())
        throw std::runtime_error("cannot find this program's path");
    path.resize(static_cast<std::size_t>(length));
    return path;
}

// Takes --key-bits=N, --contention-seconds=S and --smoke out of the arguments, leaving the rest
// for Google Benchmark.
bool takeOwnFlags(int& argc, char** argv, Deployment& setup) {
    int kept = 1;
    bool contentionGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == smokeFlag) {
            setup.smoke = true;
            continue;
        }
        if (arg.substr(0, contentionFlag.size()) == contentionFlag) {
            const std::string value(arg.substr(contentionFlag.size()));
            char* end = nullptr;
            const double seconds = std::strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || !(seconds > 0 && seconds <= 3600)) {
                std::fprintf(stderr, "--contention-seconds: more than 0, at most 3600, not '%s'\n",
                             value.c_str());
                return false;
            }
            setup.contention = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration<double>(seconds));
            contentionGiven = true;
            continue;
        }
        if (arg.substr(0, keyBitsFlag.size()) != keyBitsFlag) {
            argv[kept++] = argv[i];
            continue;
        }
        const std::string value(arg.substr(keyBitsFlag.size()));
        char* end = nullptr;
        const unsigned long parsed = std::strtoul(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || parsed < 1024 || parsed > 16384 || parsed % 8 != 0) {
            std::fprintf(stderr, "--key-bits: a multiple of 8 from 1024 to 16384, not '%s'\n",
                         value.c_str());
            return false;
        }
        setup.bits = static_cast<unsigned>(parsed);
    }
    if (setup.smoke && !contentionGiven)
        setup.contention = std::chrono::milliseconds(10);
    argc = kept;
    argv[argc] = nullptr;
    return true;
}

// "call/1024": the key size travels in every name, so that the runs of all sizes merge.
std::string named(const char* what, unsigned bits) {
    std::string name(what);
    name += '/';
    name += std::to_string(bits);
    return name;
}

void registerBenchmarks(unsigned bits, bool smoke) {
    benchmark::RegisterBenchmark(named("call", bits).c_str(), callOnce)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(named("bare", bits).c_str(), bareOperation)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(named("decodeBase64", bits).c_str(), decodeAlone)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(named("overLongCall", bits).c_str(), overLongCall)
        ->ArgName("MiB")
        ->Arg(1)
        ->Arg(64)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(named("firstCall", bits).c_str(), firstCall)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    // All threads' calls per second of wall time.
    benchmark::RegisterBenchmark(named("callThreads", bits).c_str(), callFromThreads)
        ->ArgName("threads")
        ->Arg(1)
        ->Arg(2)
        ->Arg(4)
        ->Arg(8)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    // One long run each, three times: percentiles of single calls need many of them, and the
    // median of three a machine that others share.
    // Work between calls and low priority at the deployed size only.
    benchmark::internal::Benchmark* contention =
        benchmark::RegisterBenchmark(named("contention", bits).c_str(), contendedCalls)
            ->ArgNames({"threads", "case"})
            ->Args({1, backToBack})
            ->Args({2, backToBack})
            ->Args({8, backToBack})
            ->Args({16, backToBack});
    if (bits == 1024)
        contention->Args({8, workBetween})
            ->Args({16, workBetween})
            ->Args({16, idleCallers})
            ->Args({16, niceCallers})
            ->Args({14, withBurners});
    contention->Iterations(1)
        ->Repetitions(smoke ? 1 : 3)
        ->ReportAggregatesOnly(false)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
}

int run(int argc, char** argv) {
    Deployment setup;
    if (!takeOwnFlags(argc, argv, setup))
        return 2;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;

    const QxTest::PkeyPtr key = QxTest::generateRsaKey(setup.bits);
    const QxTest::TempDir dir;
    const std::string keyFile =
        QxTest::writeFile(dir.file("decryption-key.pem"),
                          QxTest::encodePrivateKey(key.get(), QxTest::KeyFormat::pemPkcs8), 0600);
    setenv(Qx::PlemvarDecrypt::keyFileVariable, keyFile.c_str(), 1);

    const std::string plain = "a short text for the host, 40 bytes long";
    setup.self = selfPath();
    setup.cipherBytes = QxTest::encryptOaep(key.get(), plain);
    setup.cipherText = QxTest::toBase64(setup.cipherBytes);
    Qx::PlemvarDecrypt::LoadedKey loaded = Qx::PlemvarDecrypt::loadKey(keyFile);
    if (!loaded.rsa) {
        std::fprintf(stderr, "the bench key was refused: %s\n",
                     Qx::PlemvarExplain::refusalText(loaded.status).c_str());
        return 1;
    }
    setup.bare = std::move(loaded.rsa);

    // The first call here, on the main thread, builds the key holder outside any measurement;
    // it also makes this thread the owner of the key's blinding, as the bare key's is below.
    std::string back;
    if (!decrypt(setup.cipherText, back) || back != plain) {
        std::fprintf(stderr, "the library does not decrypt the bench key's text\n");
        return 1;
    }
    if (bareDecrypt(setup.bare.get(), setup.cipherBytes) != plain) {
        std::fprintf(stderr, "the bare operation does not decrypt the bench key's text\n");
        return 1;
    }
    const auto timed = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i)
        decrypt(setup.cipherText, back);
    setup.window =
        setup.smoke
            ? std::chrono::milliseconds(10)
            : std::max<std::chrono::nanoseconds>(std::chrono::milliseconds(10),
                                                 (std::chrono::steady_clock::now() - timed) * 8);
    setup.workRounds = QxBench::calibrateWork(std::chrono::microseconds(100));
    deployment = &setup;

    benchmark::AddCustomContext("key_bits", std::to_string(setup.bits));
    benchmark::AddCustomContext("openssl", OpenSSL_version(OPENSSL_VERSION));
    registerBenchmarks(setup.bits, setup.smoke);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    deployment = nullptr;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && argv[1] == firstCallFlag)
        return firstCallInProcess(argv[2]);
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qxDecryptBench: %s\n", error.what());
        return 1;
    }
}
