// SPDX-License-Identifier: Apache-2.0
// The call as hosts make it, under the host's own conditions: the whole process or one caller at
// nice 0, 10 or 19, SCHED_IDLE, SCHED_BATCH or SCHED_FIFO, on one core, two, two beside threads
// that burn CPU, or all; fork at random moments of the calls; unload and reload between calls; a
// caller on a 16 KiB stack that serves others' undecodable texts; callers of normal priority that
// arrive while SCHED_IDLE ones call beside burners. In each: every caller returns, every result is
// right, each caller's errno, cancel state and OpenSSL error queue (entries and mark) are as it
// had them, the longest call stays well under a second and callers of one priority are served
// alike. Each cell runs in a child process of its own. Seeded: QX_HOST_MATRIX_SEED.
#include "host/callers.h"
#include "host/childCell.h"
#include "host/conditions.h"
#include "host/library.h"
#include "support/sanitizers.h"

#include <boost/archive/iterators/dataflow_exception.hpp>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using QxTest::CallerRecord;
using QxTest::CellReport;
using QxTest::Priority;

// Generous correctness bounds, not speed targets: they catch a caller kept out for a second or
// served a handful of times while its peers were served hundreds.
constexpr std::int64_t longestCallNanos = 1'000'000'000;
constexpr double leastServedShare = 0.3;
constexpr std::uint64_t fewestForFairness = 20; // below that, the counts say nothing
// A normal caller arriving beside SCHED_IDLE ones that a burner preempts while they serve.
constexpr std::int64_t arrivingCallNanos = 250'000'000;
constexpr int callers = 6;

std::uint64_t matrixSeed() {
    static const std::uint64_t seed = [] {
        if (const char* given = std::getenv("QX_HOST_MATRIX_SEED"))
            return static_cast<std::uint64_t>(std::strtoull(given, nullptr, 10));
        return (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
    }();
    return seed;
}

// The cell's own seed: the same for a name under the same matrix seed.
std::uint64_t cellSeed(const std::string& name) {
    std::uint64_t hash = 14695981039346656037u;
    for (const char c : name)
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
    return hash ^ matrixSeed();
}

std::string testName() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// Runs the cell in a child and turns its report into the test's outcome.
void runCell(const std::function<void(CellReport&, std::uint64_t)>& cell, int run = 0) {
    const std::string name = testName();
    const std::uint64_t seed = matrixSeed();
    SCOPED_TRACE("seed " + std::to_string(seed) + "; rerun with QX_HOST_MATRIX_SEED=" +
                 std::to_string(seed) + " qxHostConditionsTests --gtest_filter='" + name + "'");
    const QxTest::CellOutcome outcome = QxTest::runInChild(
        [&](CellReport& report) {
            // A real-time thread that runs a second without blocking spins: SIGXCPU ends it.
            const rlimit rtTime{1'000'000, 2'000'000};
            setrlimit(RLIMIT_RTTIME, &rtTime);
            cell(report, cellSeed(name) + static_cast<std::uint64_t>(run));
        },
        60s);
    const bool failed = !outcome.failures.empty() || !outcome.ending.empty();
    for (const std::string& note : outcome.notes)
        if (run == 0 || failed)
            std::printf("[%s] run %d: %s\n", name.c_str(), run, note.c_str());
    for (const std::string& failure : outcome.failures)
        ADD_FAILURE() << "run " << run << ": " << failure;
    if (!outcome.ending.empty())
        ADD_FAILURE() << "run " << run << ": the cell's process " << outcome.ending;
    if (outcome.skipped && outcome.failures.empty() && outcome.ending.empty())
        GTEST_SKIP() << *outcome.skipped;
}

// Every caller returned within the guard of the window's close; else the cell ends here.
void awaitCallers(CellReport& report, QxTest::Window& window, std::vector<std::thread>& threads,
                  const std::vector<CallerRecord>& records) {
    if (!window.waitFinished(20s)) {
        std::string seen;
        for (const CallerRecord& record : records)
            seen += " [" + QxTest::describe(record) + "]";
        report.fail("a caller did not return within 20 s of the window's close:" + seen);
        std::fflush(nullptr);
        _exit(0);
    }
    for (std::thread& thread : threads)
        thread.join();
    threads.clear();
}

void reportProblems(CellReport& report, const std::vector<CallerRecord>& records) {
    for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i].problems != 0)
            report.fail("caller " + std::to_string(i) + ": " + std::to_string(records[i].problems) +
                        " calls wrong or changed its state; the first:" + records[i].firstProblem);
}

// The time the CPUs this process may use were busy, every process's (/proc/stat), and this
// process's own CPU time: what the machine's other work took of the cell's cores is the one
// less the other.
std::int64_t coresBusyNanos() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::ifstream stat("/proc/stat");
    std::int64_t ticks = 0;
    for (std::string line; std::getline(stat, line);) {
        if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9')
            continue;
        std::istringstream fields(line.substr(3));
        int cpu = 0;
        long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                  steal = 0;
        fields >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
        if (cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &allowed))
            ticks += user + nice + system + irq + softirq + steal;
    }
    return ticks * 1000000000 / sysconf(_SC_CLK_TCK);
}

std::int64_t ownCpuNanos() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// What other processes took of the cell's cores while it ran.
class OthersOnTheCores {
public:
    std::int64_t nanos() const {
        return (coresBusyNanos() - busyAtStart) - (ownCpuNanos() - ownAtStart);
    }

private:
    std::int64_t busyAtStart = coresBusyNanos(), ownAtStart = ownCpuNanos();
};

// Whether the machine left the cell its CPU: a window starved by other processes says nothing
// of the lock's waits. `wanted`: the cores' worth it would use alone. A process all of low
// priority gets the CPU only when the machine's other work leaves it, so it must have had
// nearly all it wanted; any other, a third of a core.
bool hadTheCpu(CellReport& report, const QxTest::Window& window, bool lowProcess = false,
               int wanted = 1) {
    const bool had = lowProcess ? window.cpuNanos() * 10 >= window.wallNanos() * 7 * wanted
                                : window.cpuNanos() * 10 >= window.wallNanos() * 3;
    if (!had)
        report.note("the machine gave the cell " + std::to_string(window.cpuNanos() / 1000000) +
                    " ms of CPU in " + std::to_string(window.wallNanos() / 1000000) +
                    " ms: waits and fairness not judged");
    return had;
}

void checkLongest(CellReport& report, const std::vector<CallerRecord>& records,
                  const std::vector<std::size_t>& which, const std::string& group) {
    for (const std::size_t i : which)
        if (records[i].longest >= longestCallNanos)
            report.fail(group + "caller " + std::to_string(i) + " waited " +
                        std::to_string(records[i].longest / 1000000) + " ms in one call (" +
                        QxTest::describe(records[i]) + ")");
}

// Over the whole window: within a quarter second, how the scheduler happens to share the CPU
// among threads that it preempts but seldom (SCHED_IDLE's, SCHED_BATCH's) says nothing of the
// lock; a caller the lock starves stays behind for the window, or waits past the longest bound.
void checkFairness(CellReport& report, const QxTest::Window& /*window*/,
                   const std::vector<CallerRecord>& records,
                   const std::vector<std::size_t>& peers) {
    std::uint64_t least = UINT64_MAX, most = 0;
    for (const std::size_t i : peers) {
        least = std::min(least, records[i].calls);
        most = std::max(most, records[i].calls);
    }
    if (most < fewestForFairness) {
        report.note("fairness not judged: the most served caller made " + std::to_string(most) +
                    " calls");
        return;
    }
    if (static_cast<double>(least) < leastServedShare * static_cast<double>(most))
        report.fail("the least served of " + std::to_string(peers.size()) +
                    " callers of one priority made " + std::to_string(least) +
                    " calls in the window, the most served " + std::to_string(most));
}

std::string summary(const QxTest::Window& window, const std::vector<CallerRecord>& records) {
    std::string text = std::to_string(window.wallNanos() / 1000000) + " ms, CPU " +
                       std::to_string(window.cpuNanos() / 1000000) + " ms;";
    for (std::size_t i = 0; i < records.size(); ++i)
        text += " " + std::to_string(i) + ": " + std::to_string(records[i].calls) + "/" +
                std::to_string(records[i].longest / 1000000) + "ms";
    return text;
}

// ---- The matrix of priorities and cores ----

enum class Scope { process, thread };
enum class Cores { one, two, twoBurning, all };

struct MatrixCell {
    Scope scope;
    Priority priority;
    Cores cores;
};

std::string cellName(const MatrixCell& cell) {
    const char* const cores[] = {"OneCore", "TwoCores", "TwoCoresBurning", "AllCores"};
    return std::string(cell.scope == Scope::process ? "Process" : "OneThread") +
           QxTest::nameOf(cell.priority) + "On" + cores[static_cast<int>(cell.cores)];
}

std::ostream& operator<<(std::ostream& out, const MatrixCell& cell) {
    return out << cellName(cell);
}

// Whether this process may make a thread SCHED_FIFO: tried on a thread of its own.
int fifoRefusal() {
    int refusal = 0;
    std::thread([&] { refusal = QxTest::applyPriority(Priority::fifo); }).join();
    return refusal;
}

void runMatrixCell(CellReport& report, std::uint64_t seed, const MatrixCell& cell) {
    if (cell.priority == Priority::fifo) {
        if (const int refusal = fifoRefusal(); refusal != 0) {
            report.skip(std::string("SCHED_FIFO refused here: ") + std::strerror(refusal));
            return;
        }
    }
    const int coreCounts[] = {1, 2, 2, 0};
    const int wanted = coreCounts[static_cast<int>(cell.cores)];
    const int cores = QxTest::useCores(wanted);
    if (cores < wanted || (wanted == 0 && cores <= 2)) {
        report.skip("this process may use " + std::to_string(cores) +
                    " cores: another cell of the matrix is this one");
        return;
    }
    if (cell.scope == Scope::process) {
        if (const int refusal = QxTest::applyPriority(cell.priority); refusal != 0) {
            report.fail(std::string("cannot set the process's priority: ") +
                        std::strerror(refusal));
            return;
        }
    }
    const QxTest::LoadedLibrary library;
    const std::atomic<QxTest::Decrypt> entry{library.decrypt()};
    const std::size_t odd = cell.scope == Scope::thread ? seed % callers : callers;
    const QxTest::Burners burners(cell.cores == Cores::twoBurning ? 2 : 0);
    QxTest::Window window(callers, 25000);
    std::vector<CallerRecord> records(callers);
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    for (std::size_t i = 0; i < callers; ++i) {
        QxTest::CallerOptions options;
        options.tag = static_cast<int>(i);
        options.decrypt = &entry;
        options.paced =
            cell.priority == Priority::fifo && (cell.scope == Scope::process || i == odd);
        threads.emplace_back([&, i, options] {
            if (i == odd && QxTest::applyPriority(cell.priority) != 0)
                ++refused;
            QxTest::callBackToBack(seed + i, window, records[i], options);
        });
    }
    const OthersOnTheCores others;
    window.openOnceReady();
    window.closeAfter(2500ms);
    awaitCallers(report, window, threads, records);
    const std::int64_t othersTook = others.nanos();
    if (refused.load() != 0)
        report.fail("the odd caller's priority could not be set");
    report.note(std::to_string(cores) + " cores; " + summary(window, records));
    reportProblems(report, records);
    const bool lowProcess = cell.scope == Scope::process && cell.priority != Priority::nice0 &&
                            cell.priority != Priority::fifo;
    const int burning = cell.cores == Cores::twoBurning ? 2 : 0;
    if (!hadTheCpu(report, window, lowProcess, std::min(cores, 1 + burning)))
        return;
    // A low process yields its cores to any other work of the machine, for as long as it runs.
    if (lowProcess && othersTook * 10 > window.wallNanos()) {
        report.note("other processes took " + std::to_string(othersTook / 1000000) +
                    " ms of the cell's cores: waits and fairness not judged");
        return;
    }
    std::vector<std::size_t> peers;
    for (std::size_t i = 0; i < callers; ++i)
        if (i != odd)
            peers.push_back(i);
    checkLongest(report, records, peers, "");
    // Under SCHED_IDLE and SCHED_BATCH a woken thread waits for the end of a burner's slice,
    // which the scheduler gives in long turns: who gets the CPU then is its share, not the lock's.
    const bool slicedByBurners =
        cell.scope == Scope::process && burning != 0 &&
        (cell.priority == Priority::idle || cell.priority == Priority::batch);
    if (slicedByBurners)
        report.note("fairness beside burners under " + std::string(nameOf(cell.priority)) +
                    " not judged: the scheduler's turns decide it");
    else
        checkFairness(report, window, records, peers);
    // A caller of low priority may wait for the CPU its peers and the burners take.
    if (odd < callers && !QxTest::isLow(cell.priority))
        checkLongest(report, records, {odd}, std::string("the ") + nameOf(cell.priority) + " ");
    else if (odd < callers)
        report.note("the " + std::string(nameOf(cell.priority)) +
                    " caller, not judged: " + QxTest::describe(records[odd]));
}

class HostConditions : public testing::TestWithParam<MatrixCell> {};

TEST_P(HostConditions, CallsStayRightBoundedAndFair) {
    const MatrixCell cell = GetParam();
    runCell([&](CellReport& report, std::uint64_t seed) { runMatrixCell(report, seed, cell); });
}

std::vector<MatrixCell> matrixCells() {
    std::vector<MatrixCell> cells;
    for (const Scope scope : {Scope::process, Scope::thread})
        for (const Priority priority : {Priority::nice0, Priority::nice10, Priority::nice19,
                                        Priority::idle, Priority::batch, Priority::fifo})
            for (const Cores cores : {Cores::one, Cores::two, Cores::twoBurning, Cores::all})
                if (!(scope == Scope::thread && priority == Priority::nice0))
                    cells.push_back({scope, priority, cores});
    return cells;
}

INSTANTIATE_TEST_SUITE_P(Matrix, HostConditions, testing::ValuesIn(matrixCells()),
                         [](const testing::TestParamInfo<MatrixCell>& info) {
                             return cellName(info.param);
                         });

// ---- The host's life around the calls ----

// Busy for a random time of up to `most`: a moment chosen at random, not a wait for anything.
void busyFor(std::mt19937_64& random, std::chrono::microseconds most) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::microseconds(random() % static_cast<unsigned>(most.count()));
    while (std::chrono::steady_clock::now() < until) {
    }
}

// A fork child's calls: 0 when they decrypted, 1 when they refused, more for a fault.
[[noreturn]] void callInForkChild(QxTest::Decrypt decrypt, int insideAtFork) {
    alarm(10);
    const QxTest::Texts& all = QxTest::texts();
    std::string plain = "untouched";
    const bool decrypted = decrypt(all.valid[0].text, plain);
    int status = decrypted ? 0 : 1;
    if (decrypted ? plain != all.valid[0].plain : plain != "untouched")
        status |= 2;
    if (!decrypted && insideAtFork == 0)
        status |= 4; // no call was in progress: nothing to refuse for
    std::string kept = "untouched";
    bool threw = false, refused = false;
    try {
        refused = !decrypt(all.undecodable[0], kept);
    } catch (const boost::archive::iterators::dataflow_exception&) {
        threw = true;
    }
    if (decrypted ? !threw : !(threw || refused) || kept != "untouched")
        status |= 8;
#if !defined(QX_TEST_TSAN) && !defined(QX_TEST_ASAN)
    // Not under the sanitizers: their runtimes do not take threads in a child of threads.
    bool again = false;
    std::thread([&] {
        std::string mine = "untouched";
        again = decrypt(all.valid[1].text, mine) ? mine == all.valid[1].plain
                                                 : !decrypted && mine == "untouched";
    }).join();
    if (!again)
        status |= 16;
#endif
    _exit(status); // the lifecycle tests see to a child's exit
}

void forkAtRandomMoments(CellReport& report, std::uint64_t seed, int coreCount) {
    const int cores = QxTest::useCores(coreCount);
    const QxTest::LoadedLibrary library;
    const std::atomic<QxTest::Decrypt> entry{library.decrypt()};
    constexpr int forkCallers = 4, forks = 30;
    QxTest::Window window(forkCallers, UINT64_MAX);
    std::vector<CallerRecord> records(forkCallers);
    std::vector<std::thread> threads;
    std::atomic<int> inside{0};
    for (int i = 0; i < forkCallers; ++i) {
        QxTest::CallerOptions options;
        options.tag = i;
        options.decrypt = &entry;
        options.inside = &inside;
        threads.emplace_back(
            [&, i, options] { QxTest::callBackToBack(seed + i, window, records[i], options); });
    }
    window.openOnceReady();
    std::mt19937_64 random(seed);
    int decrypting = 0, refusing = 0;
    for (int k = 0; k < forks; ++k) {
        busyFor(random, 3000us);
        const pid_t child = fork();
        if (child < 0) {
            report.fail(std::string("fork: ") + std::strerror(errno));
            break;
        }
        if (child == 0) {
            report.closeInChild();
            callInForkChild(entry.load(), inside.load());
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFSIGNALED(status)) {
            report.fail("fork child " + std::to_string(k) + " killed by signal " +
                        std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
                        "; SIGALRM: it hung)");
            continue;
        }
        const int code = WEXITSTATUS(status);
        if (code > 1) {
            report.fail("fork child " + std::to_string(k) + ": " +
                        ((code & 2) != 0 ? "a wrong result; " : "") +
                        ((code & 4) != 0 ? "refused though no call was in progress; " : "") +
                        ((code & 8) != 0 ? "the undecodable text not raised or refused; " : "") +
                        ((code & 16) != 0 ? "a call on a new thread wrong" : ""));
            continue;
        }
        ++(code == 0 ? decrypting : refusing);
    }
    window.close();
    awaitCallers(report, window, threads, records);
    report.note(std::to_string(cores) + " cores; " + std::to_string(forks) +
                " forks: " + std::to_string(decrypting) + " children decrypted, " +
                std::to_string(refusing) + " refused; callers " + summary(window, records));
    reportProblems(report, records);
}

void reloadAtRandomMoments(CellReport& report, std::uint64_t seed) {
    QxTest::LoadedLibrary library;
    std::atomic<QxTest::Decrypt> entry{library.decrypt()};
    constexpr int reloadCallers = 4, reloads = 4;
    QxTest::Window window(reloadCallers, UINT64_MAX);
    std::vector<CallerRecord> records(reloadCallers);
    std::vector<std::thread> threads;
    std::atomic<bool> pausing{false};
    std::atomic<int> paused{0};
    std::atomic<std::uint64_t> allCalls{0};
    for (int i = 0; i < reloadCallers; ++i) {
        QxTest::CallerOptions options;
        options.tag = i;
        options.decrypt = &entry;
        options.allCalls = &allCalls;
        // The host unloads the library only once no thread is inside a call.
        options.beforeEachCall = [&] {
            if (!pausing.load())
                return;
            ++paused;
            paused.notify_all();
            pausing.wait(true);
            --paused;
        };
        threads.emplace_back(
            [&, i, options] { QxTest::callBackToBack(seed + i, window, records[i], options); });
    }
    window.openOnceReady();
    std::mt19937_64 random(seed);
    for (int k = 0; k < reloads; ++k) {
        const std::uint64_t at = allCalls.load() + 20 + random() % 400;
        for (std::uint64_t seen; (seen = allCalls.load()) < at;)
            allCalls.wait(seen);
        pausing = true;
        for (int seen; (seen = paused.load()) < reloadCallers;)
            paused.wait(seen);
        const std::string failed = library.reload();
        if (!failed.empty())
            report.fail("reload " + std::to_string(k) + ": " + failed);
        entry = library.decrypt();
        pausing = false;
        pausing.notify_all();
        if (entry.load() == nullptr)
            break;
    }
    const std::uint64_t after = allCalls.load() + 200; // the reloaded library's turn
    for (std::uint64_t seen; (seen = allCalls.load()) < after;)
        allCalls.wait(seen);
    window.close();
    awaitCallers(report, window, threads, records);
    report.note(std::to_string(reloads) + " reloads; callers " + summary(window, records));
    reportProblems(report, records);
}

// The small-stack caller's own frames, then its calls.
struct SmallStackCall {
    std::uint64_t seed;
    QxTest::Window* window;
    CallerRecord* record;
    QxTest::CallerOptions options;
};

__attribute__((noinline)) void withOwnFrames(SmallStackCall& call) {
    volatile char frames[5 * 1024];
    for (std::size_t i = 0; i < sizeof frames; i += 64)
        frames[i] = static_cast<char>(i);
    QxTest::callBackToBack(call.seed, *call.window, *call.record, call.options);
    frames[0] = frames[64];
}

void* onSmallStack(void* argument) {
    withOwnFrames(*static_cast<SmallStackCall*>(argument));
    return nullptr;
}

void smallStackServer(CellReport& report, std::uint64_t seed) {
#if defined(QX_TEST_TSAN) || defined(QX_TEST_ASAN)
    report.skip("a sanitizer's runtime needs more than a 16 KiB stack of its own");
    return;
#endif
    const std::size_t stackBytes =
        std::max<std::size_t>(16 * 1024, static_cast<std::size_t>(sysconf(_SC_THREAD_STACK_MIN)));
    QxTest::useCores(2);
    const QxTest::LoadedLibrary library;
    const std::atomic<QxTest::Decrypt> entry{library.decrypt()};
    // The key is read first, here: the first call's reading of it, on whichever thread serves
    // it, is not what this cell measures.
    std::string ignored;
    library.decrypt()("", ignored);
    constexpr int others = 4;
    QxTest::Window window(others + 1, 300); // what crashes, crashes early
    std::vector<CallerRecord> records(others + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < others; ++i) {
        QxTest::CallerOptions options;
        options.tag = i;
        options.decrypt = &entry;
        options.mix = QxTest::Mix::mostlyUndecodable;
        options.firstCallRaises = false; // the process's first unwinding comes in the window
        threads.emplace_back(
            [&, i, options] { QxTest::callBackToBack(seed + i, window, records[i], options); });
    }
    SmallStackCall small{seed + others, &window, &records[others], {}};
    small.options.tag = others;
    small.options.decrypt = &entry;
    small.options.mix = QxTest::Mix::neverRaising; // what unwinds on its stack is others'
    small.options.firstCallRaises = false;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_t thread;
    const int made = pthread_attr_setstacksize(&attributes, stackBytes) == 0
                         ? pthread_create(&thread, &attributes, onSmallStack, &small)
                         : EINVAL;
    pthread_attr_destroy(&attributes);
    if (made != 0) {
        report.fail(std::string("no thread with a small stack: ") + std::strerror(made));
        std::fflush(nullptr);
        _exit(0);
    }
    window.openOnceReady();
    window.closeAfter(2000ms);
    awaitCallers(report, window, threads, records);
    pthread_join(thread, nullptr);
    report.note(std::to_string(stackBytes / 1024) + " KiB stack; callers " +
                summary(window, records));
    reportProblems(report, records);
}

void normalCallersArriving(CellReport& report, std::uint64_t seed) {
    if (QxTest::useCores(2) < 2) {
        report.skip("fewer than two cores");
        return;
    }
    const bool judged = QxTest::mayRaiseFromIdle();
    const QxTest::LoadedLibrary library;
    const std::atomic<QxTest::Decrypt> entry{library.decrypt()};
    std::string plain;
    entry.load()(QxTest::texts().valid[0].text, plain); // the key read before the burners start
    constexpr int idleCallers = 2, arriving = 4, rounds = 4;
    std::vector<CallerRecord> idleRecords(idleCallers);
    QxTest::Window idleWindow(idleCallers, 200);
    std::vector<std::thread> idleThreads;
    std::int64_t slowestFirst = 0;
    {
        const QxTest::Burners burners(2);
        for (int i = 0; i < idleCallers; ++i) {
            QxTest::CallerOptions options;
            options.tag = i;
            options.decrypt = &entry;
            idleThreads.emplace_back([&, i, options] {
                QxTest::applyPriority(Priority::idle);
                QxTest::callBackToBack(seed + i, idleWindow, idleRecords[i], options);
            });
        }
        idleWindow.openOnceReady();
        idleWindow.awaitTarget(1500ms); // they have been calling a while
        std::mt19937_64 random(seed);
        for (int round = 0; round < rounds; ++round) {
            busyFor(random, 20000us);
            QxTest::Window window(arriving, 40 * arriving);
            std::vector<CallerRecord> records(arriving);
            std::vector<std::thread> threads;
            for (int i = 0; i < arriving; ++i) {
                QxTest::CallerOptions options;
                options.tag = idleCallers + i;
                options.decrypt = &entry;
                threads.emplace_back([&, i, options] {
                    QxTest::callBackToBack(seed + 100 * (round + 1) + i, window, records[i],
                                           options);
                });
            }
            window.openOnceReady();
            window.closeAfter(2000ms);
            awaitCallers(report, window, threads, records);
            reportProblems(report, records);
            for (const CallerRecord& record : records)
                slowestFirst = std::max(slowestFirst, record.first);
        }
    } // the burners stop: the idle callers get the CPU to return
    idleWindow.close();
    awaitCallers(report, idleWindow, idleThreads, idleRecords);
    reportProblems(report, idleRecords);
    report.note(
        "slowest first call of a normal caller arriving: " +
        std::to_string(slowestFirst / 1000000) + " ms; idle callers " +
        summary(idleWindow, idleRecords) +
        (judged ? "" : "; not judged: this process may not raise a thread from SCHED_IDLE"));
    if (judged && slowestFirst >= arrivingCallNanos)
        report.fail("a normal caller arriving beside SCHED_IDLE callers and burners waited " +
                    std::to_string(slowestFirst / 1000000) + " ms in its first call");
}

struct LifeCell {
    const char* name;
    std::function<void(CellReport&, std::uint64_t)> run;
    int runs = 1; // each in a process of its own: what happens once per process needs many
};

std::ostream& operator<<(std::ostream& out, const LifeCell& cell) {
    return out << cell.name;
}

class HostLife : public testing::TestWithParam<LifeCell> {};

TEST_P(HostLife, CallsStayRight) {
    for (int run = 0; run < GetParam().runs && !HasFailure() && !IsSkipped(); ++run)
        runCell(GetParam().run, run);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HostLife,
    testing::Values(
        LifeCell{"ForkAtRandomMomentsOnTwoCores",
                 [](CellReport& r, std::uint64_t s) {
                     forkAtRandomMoments(r, s, 2);
                 }},
        LifeCell{"ForkAtRandomMomentsOnAllCores",
                 [](CellReport& r, std::uint64_t s) {
                     forkAtRandomMoments(r, s, 0);
                 }},
        LifeCell{"ReloadAtRandomMoments", reloadAtRandomMoments},
        // The first unwinding of a process binds the unwinder's own calls lazily, on whichever
        // stack it runs: that of the thread that serves the first undecodable text.
        LifeCell{"SmallStackServerOfUndecodableTexts", smallStackServer, 40},
        LifeCell{"NormalCallersArrivingBesideIdleOnesAndBurners", normalCallersArriving}),
    [](const testing::TestParamInfo<LifeCell>& info) { return std::string(info.param.name); });

} // namespace
