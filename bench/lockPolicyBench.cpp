// SPDX-License-Identifier: Apache-2.0
// The library's call lock beside what a host would otherwise put around the call: std::mutex,
// and a ticket lock as the first-come-first-served reference; one thread back to back is the
// limit. Threads decrypt one RSA-OAEP block of 1024 bits under each lock in turn, and markdown
// tables compare them, each figure the median of the runs with [least–most], on the cores the
// process may use (scripts/bench sets them by taskset). The cases, by number:
//   1 back to back, 1 to 512 threads;   2 100 µs of work between calls;
//   3 2 of 16 callers of low priority beside 2 threads that burn CPU;
//   4 a SCHED_FIFO caller and a normal one on one CPU;   5 the whole host at low priority;
//   6 the exit hook beside busy callers; 7 normal callers arriving beside 2 SCHED_IDLE ones.
// 4 to 7 on Linux only, 5 to 7 in child processes, 6 and 7 also without CAP_SYS_NICE.
//
//   qxLockPolicyBench [--smoke] [--seconds=S] [--runs=N] [--cases=1234567] [--threads=LIST]
//                     [--plot=FILE]
//     S seconds per run (default 1), N runs per figure (default 3), the thread counts of case 1
//     (default 1,2,8,16,64,256,512), whose medians --plot writes as tab-separated lines;
//     --smoke: every case once and briefly, to check that all of it runs
#include "api/CombiningLock.h"
#include "contention.h"
#include "platform/addressWait.h"
#include "support/testKeys.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#if defined(__linux__)
#include <linux/capability.h>
#include <sys/wait.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using QxBench::Contention;
using QxBench::Load;
using QxBench::Priority;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the call does under its lock, near enough: one private-key operation.
class Decryptor {
public:
    // Sets up the context once, so that a measured call pays for the private-key operation and not
    // for choosing the padding. Each OpenSSL setup call reports success with a positive number,
    // hence the tests against zero; a failure throws, and no half-made decryptor reaches the runs.
    Decryptor(EVP_PKEY* key, std::string cipherBytes)
        : context(EVP_PKEY_CTX_new(key, nullptr)), bytes(std::move(cipherBytes)) {
        if (!context || EVP_PKEY_decrypt_init(context.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) <= 0)
            throw std::runtime_error("cannot set up the decryption");
    }
    // Every caller uses the same context, which OpenSSL does not let two threads use at once, so
    // this must run under the lock being measured. The plaintext is dropped; only success is
    // reported.
    bool operator()() {
        // An RSA result is no longer than the modulus: 128 bytes for a 1024-bit key, while 512
        // bytes would hold that of a 4096-bit one.
        unsigned char out[512];
        // OpenSSL reads this as the room in the buffer and overwrites it with the plaintext's
        // length, so it is set anew for each call.
        std::size_t length = sizeof out;
        return EVP_PKEY_decrypt(context.get(), out, &length,
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                bytes.size()) > 0;
    }

private:
    Qx::PlemvarDecrypt::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> context;
    std::string bytes;
};

// The decryption as a request of the combining lock; none: the exit hook's, which does nothing.
struct Request {
    Decryptor* decryptor = nullptr;
    bool decrypted = true;
    // Stores the outcome in the request itself, where Held::call picks it up once serve has
    // returned. Without a decryptor the outcome is true, so an empty call never counts as a failed
    // decryption.
    bool run(Request&) noexcept {
        decrypted = decryptor == nullptr || (*decryptor)();
        return true;
    }
    void endService() noexcept {}
};
using CombiningLock = Qx::PlemvarDecrypt::CombiningLock<Request>;

// First come, first served: each waiter sleeps until the number served is its ticket.
class TicketLock {
public:
    // Taking a ticket needs only an atomic count, hence relaxed; the acquire load that sees the
    // own number pairs with the release in unlock, and so makes the previous holder's writes
    // visible. With serving at 5, the holder of ticket 7 waits on 5, then on 6, and enters at 7.
    // Only equality is tested, so the counters may wrap around as long as fewer than 2^32 threads
    // wait.
    void lock() noexcept {
        const std::uint32_t mine = next.fetch_add(1, std::memory_order_relaxed);
        for (std::uint32_t now; (now = serving.load(std::memory_order_acquire)) != mine;)
            Qx::PlemvarDecrypt::waitWhileEqual(serving, now);
    }
    // Only the holder may call this, since it passes the lock to the next ticket whoever calls.
    // All sleepers are woken because they wait on the same word and the one whose turn it is
    // cannot be picked out; the others see a foreign number and sleep again.
    void unlock() noexcept {
        serving.fetch_add(1, std::memory_order_release);
        Qx::PlemvarDecrypt::wakeAllWaiting(serving);
    }

private:
    // The two counters lie 64 bytes apart, so that on the usual cache line size arriving threads,
    // which write this one, do not take away the line that the waiters read.
    alignas(64) std::atomic<std::uint32_t> next{0};
    alignas(64) std::atomic<std::uint32_t> serving{0};
};

// One call under a lock, urgent where the lock has an urgent entry; false when it failed.
struct AnyLock {
    virtual ~AnyLock() = default;
    // The default for urgently belongs to this declaration and not to the override, so it applies
    // only to calls made through AnyLock. A null decryptor means taking the lock and doing nothing
    // under it.
    virtual bool call(Decryptor* decryptor, bool urgently = false) = 0;
};

// Adapts both kinds of lock to the one interface: the combining lock is handed a request, the
// others are held by a guard while the caller decrypts. The choice is made at compile time, so a
// lock without serve still compiles; such a lock ignores urgently.
template <class Lock> struct Held final : AnyLock {
    Lock lock;
    bool call(Decryptor* decryptor, bool urgently) override {
        if constexpr (std::is_same_v<Lock, CombiningLock>) {
            // Both objects live on this stack frame while the lock works with them, and the
            // outcome is read only after serve has returned.
            Request call{decryptor};
            CombiningLock::Request request(call);
            lock.serve(request, urgently);
            return call.decrypted;
        } else {
            const std::lock_guard<Lock> guard(lock);
            return decryptor == nullptr || (*decryptor)();
        }
    }
};

// A lock under test and the way to make one. Storing a factory in place of a lock lets each
// measurement, and each child process, start with a fresh lock that has no waiters.
struct Candidate {
    std::string name;
    std::function<std::unique_ptr<AnyLock>()> make;
    bool library = false; // its targets are judged
};

// Settings and shared state of a whole run: parse changes the settings, main adds the decryptor
// and the locks, and judge collects the verdicts. The first entry of the locks is the baseline of
// the tables that compare locks with each other, so its place matters.
struct Bench {
    std::chrono::nanoseconds window = 1s;
    int runs = 3, urgentWaits = 20, arrivals = 10;
    std::string cases = "1234567", plot;
    std::vector<std::size_t> threads{1, 2, 8, 16, 64, 256, 512};
    // Not owned: it points at a local of main, which outlives every case.
    Decryptor* decryptor = nullptr;
    std::vector<Candidate> locks;
    std::string targets; // the library's, printed at the end
};

using Runs = std::vector<Contention>;
using Values = std::vector<double>;

// One run of one lock. A failed decryption or a refused priority throws, because figures from such
// a run would describe some other load than the table claims.
Contention measure(Bench& bench, const Candidate& candidate, std::size_t threads,
                   const Load& load = {}, std::chrono::nanoseconds window = 0ns) {
    const std::unique_ptr<AnyLock> lock = candidate.make();
    // Zero stands for the usual window. The span passed after it is a tenth of the window but at
    // least 20 ms: 100 ms for a window of 1 s, and still 20 ms for the 10 ms of a smoke run.
    window = window == 0ns ? bench.window : window;
    bool failed = false, refused = false;
    const Contention figures = QxBench::measureContention(
        threads, window, std::max<std::chrono::nanoseconds>(window / 10, 20ms),
        [&] { return lock->call(bench.decryptor); }, failed, load, &refused);
    if (failed || refused)
        throw std::runtime_error(failed ? "a decryption failed" : "a priority was refused");
    return figures;
}

Runs repeat(Bench& bench, const Candidate& lock, std::size_t threads, const Load& load = {}) {
    Runs runs;
    for (int i = 0; i < bench.runs; ++i)
        runs.push_back(measure(bench, lock, threads, load));
    return runs;
}

// Takes its own copy, so sorting leaves the caller's order of runs alone. For an even count it is
// the upper of the two middle values: of 1, 2, 3 and 4 it gives 3. The values must not be empty,
// which holds because parse demands at least one run.
double median(Values values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string show(Values values, const char* format = "%.2f") { // median [least–most]
    std::sort(values.begin(), values.end());
    char text[96];
    // Uses the one format three times, so "%.2f" becomes "%.2f [%.2f–%.2f]". It must therefore
    // contain exactly one conversion, and one that takes a double.
    const std::string f = std::string(format) + " [" + format + "–" + format + "]";
    std::snprintf(text, sizeof text, f.c_str(), values[values.size() / 2], values.front(),
                  values.back());
    return text;
}

// Picks one figure out of each run, in the order of the runs, ready for median, show or judge.
template <class Figure> Values over(const Runs& runs, Figure figure) {
    Values values;
    for (const Contention& run : runs)
        values.push_back(figure(run));
    return values;
}

double seconds(std::chrono::nanoseconds time) {
    return std::chrono::duration<double>(time).count();
}
std::string decimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}
double sinceMs(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}
// Of a run: ms, ms, calls a second, µs.
constexpr auto p999 = [](const Contention& c) {
    return c.p999 / 1000;
};
constexpr auto longest = [](const Contention& c) {
    return c.longest / 1000;
};
constexpr auto rate = [](const Contention& c) {
    return c.callsPerSecond;
};
constexpr auto cpu = [](const Contention& c) {
    return c.cpuPerCall;
};

// Flushes after each line, so that a long benchmark shows its progress even when the output goes
// to a file or a pipe.
void row(const std::vector<std::string>& cells) {
    std::string line = "|";
    for (const std::string& cell : cells)
        line += " " + cell + " |";
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void table(const std::string& title, const std::string& text,
           const std::vector<std::string>& columns) {
    std::printf("### %s\n\n%s\n\n", title.c_str(), text.c_str());
    row(columns);
    row(std::vector<std::string>(columns.size(), "---"));
}

// A target of the library's lock: the median at most (or at least) `bound`.
void judge(Bench& bench, const Candidate& lock, const std::string& what, const Values& values,
           bool atMost, double bound) {
    if (!lock.library)
        return;
    // The verdict is on the median, so one stray run out of three cannot decide it. The line goes
    // into the bench of this process, which is why the cases that measure in children call this in
    // the parent: text added in a child would vanish with it.
    const double value = median(values);
    char line[256];
    std::snprintf(line, sizeof line, "- %s: %.2f (at %s %.2f): %s\n", what.c_str(), value,
                  atMost ? "most" : "least", bound,
                  (atMost ? value <= bound : value >= bound) ? "met" : "MISSED");
    bench.targets += line;
}

const char* named(Priority priority) {
    // Indexed by the enumerator's value, so the names must stand in the order of the enumeration;
    // a priority added there needs its name at the same place here.
    constexpr const char* names[] = {"SCHED_IDLE", "nice 10", "nice 19", "SCHED_BATCH",
                                     "SCHED_FIFO"};
    return names[static_cast<int>(priority)];
}

void backToBack(Bench& bench) {
    table("Back to back",
          "Throughput and CPU per call are to one thread's under the same lock, run just before "
          "(a call's time drifts over seconds); one call's time is its wait and the call.",
          {"lock", "threads", "p99.9 (ms)", "longest (ms)", "throughput / 1 thread",
           "CPU per call / 1 thread"});
    std::FILE* plot = bench.plot.empty() ? nullptr : std::fopen(bench.plot.c_str(), "w");
    for (const std::size_t threads : bench.threads) {
        for (std::size_t l = 0; l < bench.locks.size(); ++l) {
            const Candidate& lock = bench.locks[l];
            Runs runs, bases;
            Values rates, cpus;
            for (int i = 0; i < bench.runs; ++i) {
                // Each run gets a baseline of its own just before it, and the ratios are formed
                // pair by pair, so slow drift of the clock rate mostly cancels out. With one
                // thread the baseline is itself the run, and both ratios are exactly 1.
                bases.push_back(measure(bench, lock, 1));
                runs.push_back(threads == 1 ? bases.back() : measure(bench, lock, threads));
                rates.push_back(rate(runs.back()) / rate(bases.back()));
                cpus.push_back(cpu(runs.back()) / cpu(bases.back()));
            }
            row({lock.name, std::to_string(threads), show(over(runs, p999)),
                 show(over(runs, longest)), show(rates), show(cpus)});
            // One line per lock and thread count: the lock's index, the threads, then the medians
            // of p50, p99, p99.9 and the longest call, in ms.
            if (plot != nullptr)
                std::fprintf(plot, "%zu\t%zu\t%.4f\t%.4f\t%.4f\t%.4f\n", l, threads,
                             median(over(runs, [](const Contention& c) { return c.p50 / 1000; })),
                             median(over(runs, [](const Contention& c) { return c.p99 / 1000; })),
                             median(over(runs, p999)), median(over(runs, longest)));
            // A single thread is its own baseline, so there is nothing to judge.
            if (threads == 1)
                continue;
            // With first come, first served, a caller waits about one call for each thread. At
            // 2000 calls a second alone a call takes 0.5 ms, so 8 threads get 8 x 1000 / 2000 + 3
            // = 7 ms for p99.9, and 1.5 x 7 = 10.5 ms for the longest call.
            const double bound =
                static_cast<double>(threads) * 1000 / median(over(bases, rate)) + 3;
            const std::string at = "back to back, " + std::to_string(threads) + " threads, ";
            judge(bench, lock, at + "throughput", rates, false, 0.92);
            judge(bench, lock, at + "CPU per call", cpus, true, 1.20);
            judge(bench, lock, at + "p99.9 ms (threads x one call + 3 ms)", over(runs, p999), true,
                  bound);
            judge(bench, lock, at + "longest ms (1.5 x that)", over(runs, longest), true,
                  1.5 * bound);
        }
    }
    if (plot != nullptr)
        std::fclose(plot);
    std::printf("\n");
}

void workBetweenCalls(Bench& bench) {
    Load load;
    // Calibrated once for the whole case, so every lock is measured with the same amount of work.
    load.workBetweenCalls = QxBench::calibrateWork(100us);
    const std::string base = bench.locks.front().name + "'s";
    table("100 µs of work between calls", "Each caller works 100 µs between its calls.",
          {"lock", "threads", "p99.9 (ms)", "longest (ms)", "throughput / " + base,
           "CPU per call / " + base});
    for (const std::size_t threads : {8, 16}) {
        double baseRate = 0, baseCpu = 0;
        for (const Candidate& lock : bench.locks) {
            const Runs runs = repeat(bench, lock, threads, load);
            // The first lock must come first in this loop: its medians are the divisors for itself
            // and for all that follow, and until then they are zero. Its own ratios therefore have
            // a median of 1.
            if (&lock == &bench.locks.front())
                baseRate = median(over(runs, rate)), baseCpu = median(over(runs, cpu));
            const Values rates =
                over(runs, [&](const Contention& c) { return rate(c) / baseRate; });
            row({lock.name, std::to_string(threads), show(over(runs, p999)),
                 show(over(runs, longest)), show(rates),
                 show(over(runs, [&](const Contention& c) { return cpu(c) / baseCpu; }))});
            judge(bench, lock,
                  "work between calls, " + std::to_string(threads) + " threads, throughput / " +
                      base,
                  rates, false, 0.95);
        }
    }
    std::printf("\n");
}

void lowPriority(Bench& bench) {
    table("Low priority",
          "16 callers, 2 of them of low priority, beside 2 threads that burn CPU; throughput is "
          "the 14 normal callers' against the same beside the burners alone.",
          {"lock", "low priority", "normal: p99.9 (ms)", "normal: longest (ms)",
           "normal: throughput / without", "low: calls", "low: longest (ms)"});
    for (const Candidate& lock : bench.locks) {
        // Made anew for each lock, since the loop below leaves its low-priority callers in it. The
        // baseline run has to come before that loop, while there are burners but no callers set
        // apart.
        Load load;
        load.burners = 2;
        const Runs alone = repeat(bench, lock, 14, load);
        const double baseRate = median(over(alone, rate));
        row({lock.name, "none", show(over(alone, p999)), show(over(alone, longest)), "1", "", ""});
        for (const Priority priority : {Priority::idle, Priority::nice19}) {
            load.apart = 2;
            load.priority = priority;
            const Runs runs = repeat(bench, lock, 16, load);
            // 14 normal callers stand on both sides of this ratio, so it shows what the 2
            // low-priority ones cost them and not the effect of a different number of callers.
            const Values rates =
                over(runs, [&](const Contention& c) { return rate(c) / baseRate; });
            const Values lowCalls =
                over(runs, [](const Contention& c) { return static_cast<double>(c.apartCalls); });
            row({lock.name, named(priority), show(over(runs, p999)), show(over(runs, longest)),
                 show(rates), show(lowCalls, "%.0f"),
                 show(over(runs, [](const Contention& c) { return c.apartLongest / 1000; }),
                      "%.0f")});
            const std::string at = std::string("2 ") + named(priority) + " callers, 2 burners, ";
            judge(bench, lock, at + "normal longest ms", over(runs, longest), true, 50);
            judge(bench, lock, at + "normal throughput / without", rates, false, 0.85);
            // The low-priority callers must still get through: two calls per second of the window
            // between them, so at least 2 in a window of 1 s.
            judge(bench, lock, at + "low calls", lowCalls, false, 2 * seconds(bench.window));
        }
    }
    std::printf("\n");
}

#if defined(__linux__)
void realTime(Bench& bench) {
    const auto window = 3 * bench.window;
    const std::string base = bench.locks.front().name + "'s";
    table("Real time",
          "A SCHED_FIFO caller and a normal caller on one CPU for " + decimal(seconds(window)) +
              " s: the calls of both over " + base +
              ", and the FIFO caller's p99.9 and longest call (wait included).",
          {"lock", "calls", "calls / " + base, "FIFO: p99.9 (ms)", "FIFO: longest (ms)"});
    Load load;
    load.apart = 1;
    load.priority = Priority::fifo;
    load.oneCpu = true;
    double baseCalls = 0;
    for (const Candidate& lock : bench.locks) {
        Runs runs;
        // A refused priority makes measure throw. It is caught here so that a host without the
        // right to SCHED_FIFO loses only this case, and those after it still run.
        try {
            for (int i = 0; i < bench.runs; ++i)
                runs.push_back(measure(bench, lock, 2, load, window));
        } catch (const std::exception&) {
            return void(std::printf("(SCHED_FIFO cannot be had here: skipped)\n\n"));
        }
        // The normal and the FIFO caller are counted apart, and the total is what the shared CPU
        // achieved.
        const auto calls = [](const Contention& c) {
            return static_cast<double>(c.calls + c.apartCalls);
        };
        if (&lock == &bench.locks.front())
            baseCalls = median(over(runs, calls));
        const Values ratio = over(runs, [&](const Contention& c) { return calls(c) / baseCalls; });
        const Values fifo999 = over(runs, [](const Contention& c) { return c.apartP999 / 1000; });
        row({lock.name, show(over(runs, calls), "%.0f"), show(ratio), show(fifo999),
             show(over(runs, [](const Contention& c) { return c.apartLongest / 1000; }))});
        // The second bound is derived from this lock's own speed. With 6000 calls in 3 s a call
        // takes 0.5 ms, so the FIFO caller may need 2 x 0.5 + 1 = 2 ms: the call it finds under
        // way, its own, and 1 ms to spare.
        judge(bench, lock, "real time, calls / " + base, ratio, false, 0.9);
        judge(bench, lock, "real time, FIFO p99.9 ms (2 calls + 1 ms)", fifo999, true,
              2 * 1000 * seconds(window) / median(over(runs, calls)) + 1);
    }
    std::printf("\n");
}

// CAP_SYS_NICE in the calling thread's effective set; or dropped from all its sets.
bool niceRight(bool drop = false) {
    // Process id 0 means the calling thread. Capabilities belong to threads and are inherited by
    // those started later, so a drop must come before any worker starts.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    __user_cap_data_struct& word = data[CAP_TO_INDEX(CAP_SYS_NICE)];
    if (!drop)
        return (word.effective & CAP_TO_MASK(CAP_SYS_NICE)) != 0;
    word.effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
    word.permitted &= ~CAP_TO_MASK(CAP_SYS_NICE);
    word.inheritable &= ~CAP_TO_MASK(CAP_SYS_NICE);
    // Reads the set back through the query mode, which cannot recurse further.
    return syscall(SYS_capset, &header, data) == 0 && !niceRight();
}

// Runs `work` in a child forked with this one thread, so that the priority it takes, or the right
// it gives up, stays there; its figures come back through a pipe.
Values inChild(bool unprivileged, const std::function<Values()>& work) {
    int ends[2];
    if (pipe(ends) != 0)
        throw std::runtime_error("cannot make a pipe");
    // The child inherits a copy of the stdio buffer; emptied first, it leaves no text that could
    // be printed twice.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("cannot fork");
    // The child leaves only through _exit, also when work throws. It must neither return into the
    // caller's code, where it would carry on with the benchmark, nor run the exit handlers and
    // flush the buffers it shares by copy with the parent.
    if (child == 0) {
        close(ends[0]);
        try {
            if (unprivileged && !niceRight(true))
                _exit(3);
            const Values figures = work();
            const auto bytes = static_cast<ssize_t>(figures.size() * sizeof(double));
            // The figures are a few doubles, which fit into the pipe's buffer, so one write takes
            // them all even before the parent reads; a short or failed write becomes a failing
            // exit status.
            _exit(write(ends[1], figures.data(), static_cast<std::size_t>(bytes)) == bytes ? 0 : 1);
        } catch (...) {
            _exit(1);
        }
    }
    // The parent must give up its own writing end first, or the read below would never see the end
    // of the data.
    close(ends[1]);
    Values figures;
    for (double value; read(ends[0], &value, sizeof value) == sizeof value;)
        figures.push_back(value);
    close(ends[0]);
    int status = 0;
    // Waits only after reading to the end, and also reaps the child. Figures count only with a
    // clean exit and at least one value; otherwise the whole benchmark stops with an error.
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || figures.empty())
        throw std::runtime_error("a measuring child failed");
    return figures;
}

// Each run in a child of its own: the figures of all runs, by their place.
std::vector<Values> childRuns(Bench& bench, bool unprivileged,
                              const std::function<Values()>& work) {
    std::vector<Values> figures;
    for (int i = 0; i < bench.runs; ++i) {
        const Values run = inChild(unprivileged, work);
        // Turns runs of figures into figures of runs: three runs that each return p99.9, longest
        // and share give three lists of three values. Each run must return the same number of
        // figures, as every work function here does.
        figures.resize(run.size());
        for (std::size_t f = 0; f < run.size(); ++f)
            figures[f].push_back(run[f]);
    }
    return figures;
}

void wholeHostLow(Bench& bench) {
    const auto window = 3 * bench.window;
    table("The whole host at low priority",
          "6 callers back to back for " + decimal(seconds(window)) +
              " s, the whole process at the priority shown.",
          {"lock", "process", "p99.9 (ms)", "longest (ms)", "least served / most served"});
    for (const Priority priority :
         {Priority::nice10, Priority::nice19, Priority::idle, Priority::batch})
        for (const Candidate& lock : bench.locks) {
            const std::vector<Values> runs = childRuns(bench, false, [&]() -> Values {
                QxBench::setThisThread(priority); // and every thread it starts after
                const Contention c = measure(bench, lock, 6, {}, window);
                // The share is 1 when all callers got equally many calls; 40 calls against 50 give
                // 0.8, just enough for the target. The divisor is at least 1, so a run without
                // calls gives 0 and no division by zero.
                return {p999(c), longest(c),
                        static_cast<double>(c.leastCalls) /
                            static_cast<double>(std::max<std::uint64_t>(1, c.mostCalls))};
            });
            row({lock.name, named(priority), show(runs[0]), show(runs[1]), show(runs[2])});
            const std::string at = std::string("whole host at ") + named(priority) + ", ";
            judge(bench, lock, at + "longest ms", runs[1], true, 20);
            judge(bench, lock, at + "least / most served", runs[2], false, 0.8);
        }
    std::printf("\n");
}

// Threads that burn CPU, and callers back to back, SCHED_IDLE ones first, for its scope.
class Busy {
public:
    // Starts burners first, then callers, of which the first `idle` lower their own priority
    // before their first call. Threads inherit the priority of the one that builds this, so a
    // caller that wants a low priority for itself must take it afterwards. The bench and the lock
    // must outlive the object.
    Busy(Bench& bench, AnyLock& lock, std::size_t burners, std::size_t idle, std::size_t normal) {
        for (std::size_t b = 0; b < burners; ++b)
            pool.emplace_back([this] {
                while (!stop.load(std::memory_order_relaxed))
                    QxBench::busyWork(1 << 12);
            });
        for (std::size_t t = 0; t < idle + normal; ++t)
            pool.emplace_back([this, &bench, &lock, low = t < idle] {
                if (low)
                    QxBench::setThisThread(Priority::idle);
                while (!stop.load(std::memory_order_relaxed))
                    lock.call(bench.decryptor);
            });
    }
    // Runs before the members are destroyed, so the threads see the flag and finish their current
    // round while the pool joins them. Without it the join would never return.
    ~Busy() { stop = true; }

private:
    // Declared before the pool and hence destroyed after it, as the threads read it until they are
    // joined. It guards no other data, so relaxed reads are enough.
    std::atomic<bool> stop{false};
    std::vector<std::jthread> pool; // joined before `stop` goes
};

void exitHook(Bench& bench) {
    table("The exit hook",
          "The exit hook's call (urgent where the lock has an urgent entry; it does nothing "
          "under the lock) from a thread at nice 19, " +
              std::to_string(bench.urgentWaits) + " times 20 ms apart (fewer once " +
              decimal(4 * seconds(bench.window)) +
              " s have passed), while 16 callers keep the lock busy: its longest wait (ms).",
          {"lock", "beside 16 callers", "and 2 burners, 2 SCHED_IDLE callers",
           "the same without CAP_SYS_NICE"});
    for (const Candidate& candidate : bench.locks) {
        std::vector<std::string> cells{candidate.name};
        for (const int beside : {0, 1, 2}) {
            const Values waits = childRuns(bench, beside == 2, [&]() -> Values {
                const std::unique_ptr<AnyLock> lock = candidate.make();
                // Made after the lock, so that its threads are joined before the lock goes, and
                // before this thread turns to nice 19, so that the 16 callers do not inherit that.
                const Busy busy(bench, *lock, beside ? 2 : 0, beside ? 2 : 0, 16);
                QxBench::setThisThread(Priority::nice19);
                double most = 0;
                const auto until = Clock::now() + 4 * bench.window;
                // The first call is made whatever the time, so there is always a wait to report;
                // later ones stop at the deadline, which keeps a lock that starves this thread
                // from holding up the run for all its rounds.
                for (int w = 0; w < bench.urgentWaits && (w == 0 || Clock::now() < until); ++w) {
                    std::this_thread::sleep_for(20ms);
                    const auto start = Clock::now();
                    // Without a decryptor nothing is done under the lock, so the time is almost
                    // wholly the wait for it.
                    lock->call(nullptr, true);
                    most = std::max(most, sinceMs(start));
                }
                // Each child reports only its worst wait, as its single figure; the median in the
                // table is thus taken over the worst waits of the runs.
                return {most};
            })[0];
            cells.push_back(show(waits));
            judge(bench, candidate,
                  "exit hook, " + std::string(beside ? "2 burners, 2 SCHED_IDLE" : "16 callers") +
                      (beside == 2 ? ", without CAP_SYS_NICE" : "") + ", longest wait ms",
                  waits, true, 50);
        }
        row(cells);
    }
    std::printf("\n");
}

void arrivals(Bench& bench) {
    table("Normal callers arriving",
          "2 SCHED_IDLE callers back to back beside 2 threads that burn CPU; then 4 normal "
          "callers arrive at once, " +
              std::to_string(bench.arrivals) + " times 50 ms apart (fewer once " +
              decimal(4 * seconds(bench.window)) +
              " s have passed): the longest of their first calls (ms, wait included).",
          {"lock", "with CAP_SYS_NICE", "without CAP_SYS_NICE"});
    for (const Candidate& candidate : bench.locks) {
        std::vector<std::string> cells{candidate.name};
        for (const bool unprivileged : {false, true}) {
            const Values firsts = childRuns(bench, unprivileged, [&]() -> Values {
                const std::unique_ptr<AnyLock> lock = candidate.make();
                const Busy busy(bench, *lock, 2, 2, 0);
                // Gives the two SCHED_IDLE callers time to get going, so that the normal ones
                // arrive at a lock in use.
                std::this_thread::sleep_for(100ms);
                double most = 0;
                const auto until = Clock::now() + 4 * bench.window;
                for (int a = 0; a < bench.arrivals && (a == 0 || Clock::now() < until); ++a) {
                    double first[4] = {};
                    {
                        // The inner scope joins all four threads before their times are read. Each
                        // writes only its own element, so they need no lock among themselves.
                        std::vector<std::jthread> four;
                        for (double& mine : first)
                            four.emplace_back([&] {
                                // The clock starts in the new thread, so the time to create it
                                // does not count as waiting.
                                const auto start = Clock::now();
                                lock->call(bench.decryptor);
                                mine = sinceMs(start);
                            });
                    }
                    most = std::max(most, *std::max_element(first, first + 4));
                    std::this_thread::sleep_for(50ms);
                }
                return {most};
            })[0];
            cells.push_back(show(firsts));
            judge(bench, candidate,
                  std::string("4 normal callers arriving, ") + (unprivileged ? "without" : "with") +
                      " CAP_SYS_NICE, first call ms",
                  firsts, true, 50);
        }
        row(cells);
    }
    std::printf("\n");
}
#endif

bool parse(int argc, char** argv, Bench& bench) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        const auto flag = [&](std::string_view name) {
            return arg.substr(0, name.size()) == name;
        };
        // Points behind the equals sign. Without one, find gives npos, the sum wraps to 0 and this
        // is the start of the argument, which is then refused further down as unknown.
        const char* at = argv[i] + std::min(arg.size(), arg.find('=') + 1);
        char* end = nullptr;
        // Options act in the order given: one after --smoke changes its brief settings, while one
        // before it is overwritten where both set the same thing. It has no value, so it skips the
        // check at the loop's end.
        if (arg == "--smoke") {
            bench.window = 10ms;
            bench.runs = 1;
            bench.threads = {1, 64};
            bench.urgentWaits = bench.arrivals = 2;
            continue;
        }
        if (flag("--seconds=")) {
            const double s = std::strtod(at, &end);
            // Written as a negated range so that NaN, which strtod accepts and which fails every
            // comparison, is refused as well.
            if (!(s > 0 && s <= 3600))
                return false;
            bench.window = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration<double>(s));
        } else if (flag("--runs=")) {
            bench.runs = static_cast<int>(std::strtol(at, &end, 10));
            if (bench.runs < 1 || bench.runs > 99)
                return false;
        } else if (flag("--cases=") || flag("--plot=")) {
            (flag("--plot=") ? bench.plot : bench.cases) = at;
            // Text has no number to parse, so its end is set by hand; an empty value then fails
            // the common check below, just as a missing number does.
            end = const_cast<char*>(at) + std::strlen(at);
            if (bench.cases.empty() ||
                bench.cases.find_first_not_of("1234567") != std::string::npos)
                return false;
        } else if (flag("--threads=")) {
            bench.threads.clear();
            // Starts one character early, since each round steps over the character before its
            // number. "1,8" gives 1, stops at the comma, then gives 8 and stops at the end; in
            // "1," the second round finds no digits and the list is refused.
            for (end = const_cast<char*>(at) - 1; bench.threads.empty() || *end == ',';) {
                at = end + 1;
                const long threads = std::strtol(at, &end, 10);
                if (end == at || threads < 1 || threads > 4096)
                    return false;
                bench.threads.push_back(static_cast<std::size_t>(threads));
            }
        } else {
            return false;
        }
        // Common to all options with a value: refuses an empty one and one with anything left
        // over, such as "3x" for the runs.
        if (end == at || *end != '\0')
            return false;
    }
    return true;
}

template <class Lock> Candidate candidate(std::string name, bool library = false) {
    return {std::move(name), [] { return std::make_unique<Held<Lock>>(); }, library};
}

} // namespace

int main(int argc, char** argv) try {
    Bench bench;
    if (!parse(argc, argv, bench)) {
        std::fprintf(stderr, "usage: qxLockPolicyBench [--smoke] [--seconds=S] [--runs=N] "
                             "[--cases=1234567] [--threads=LIST] [--plot=FILE]\n");
        return 2;
    }
    const QxTest::PkeyPtr key = QxTest::generateRsaKey(1024);
    Decryptor decryptor(key.get(),
                        QxTest::encryptOaep(key.get(), "a short text, 40 bytes long, or so..."));
    bench.decryptor = &decryptor;
    // std::mutex stands first because it is the baseline the other tables divide by; only the last
    // is marked as the library's, so only its targets are judged.
    bench.locks = {candidate<std::mutex>("std::mutex"), candidate<TicketLock>("ticket lock"),
                   candidate<CombiningLock>("**the call lock**", true)};
    // The place in this list is the case's number less one, so the order must match the digits of
    // --cases.
    std::vector<void (*)(Bench&)> cases{backToBack, workBetweenCalls, lowPriority};
#if defined(_WIN32)
    const unsigned cores = std::thread::hardware_concurrency();
    const char* right = "";
#else
    // Counts the CPUs in this process's affinity mask and not those of the machine, so a limit set
    // by taskset shows in the heading.
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    const auto cores = static_cast<unsigned>(CPU_COUNT(&set));
    const char* right = niceRight() ? ", with CAP_SYS_NICE" : ", without CAP_SYS_NICE";
    cases.insert(cases.end(), {realTime, wholeHostLow, exitHook, arrivals});
#endif
    std::printf("%u cores, %d runs of %.2f s per figure, 1024-bit key%s\n\n", cores, bench.runs,
                seconds(bench.window), right);
    // Goes through the cases and not through the digits given: "31" runs 1 before 3, "11" runs
    // case 1 once, and a digit without a case on this platform selects nothing.
    for (std::size_t c = 0; c < cases.size(); ++c)
        if (bench.cases.find(static_cast<char>('1' + c)) != std::string::npos)
            cases[c](bench);
    // The verdicts are for reading only: a missed target does not change the exit status, which is
    // 0 here, 1 after an exception and 2 for bad arguments.
    std::printf("### Targets\n\n%s\n", bench.targets.c_str());
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "qxLockPolicyBench: %s\n", error.what());
    return 1;
}
