// SPDX-License-Identifier: Apache-2.0
// The library over the host's whole life, each case in host processes of its own: exit while
// threads are calling, calls after OpenSSL's cleanup, fork under a running call and under the
// host's own fork handlers, clone into a new PID namespace under a running call, an over-long
// text, a key file nested deep on a small stack, the key read on a thread whose own default
// library context offers nothing. On Windows the process's end kills the other threads, perhaps
// inside a call, before the library's exit hook runs: the exit host shows the hook closes
// without waiting for the lock.
#include "support/files.h"
#include "support/process.h"
#include "support/sanitizers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct LifeCase {
    const char* name;
    const char* host;
    std::vector<std::string> args; // after the key folder
    int runs;                      // a race needs many
    const char* output;            // expected on standard output, where not empty
    QxTest::Environment environment = {};
    const char* skipped = nullptr; // why this platform cannot run it
};

// A host that cannot run here exits with this, saying why.
constexpr int hostSkipped = 77;

#if defined(QX_TEST_PID_NAMESPACE_HOST)
constexpr const char* pidNamespaceHost = QX_TEST_PID_NAMESPACE_HOST;
constexpr const char* withoutWipeOnFork = QX_TEST_WITHOUT_WIPE_ON_FORK;
constexpr const char* noPidNamespaces = nullptr;
constexpr const char* exitServingHost = QX_TEST_EXIT_SERVING_HOST;
constexpr const char* unkeptQueueServerHost = QX_TEST_UNKEPT_QUEUE_SERVER_HOST;
constexpr const char* noCallsSeen = nullptr;
#else
constexpr const char* pidNamespaceHost = "";
constexpr const char* withoutWipeOnFork = "";
constexpr const char* noPidNamespaces = "PID namespaces, clone and seccomp are Linux's";
constexpr const char* exitServingHost = "";
constexpr const char* unkeptQueueServerHost = "";
constexpr const char* noCallsSeen =
    "the host sees the library's calls through the ELF dynamic linker's binding";
#endif

#if defined(_WIN32)
constexpr const char* forkHost = "";
constexpr const char* forkHandlersHost = "";
constexpr const char* forkMidCallHost = "";
constexpr const char* noFork = "Windows has no fork";
constexpr const char* firstCallHost = "";
constexpr const char* noFirstCallHost =
    "the first-call host starts each process with fork and exec, which Windows lacks (as it "
    "lacks thread cancellation)";
#else
constexpr const char* forkHost = QX_TEST_FORK_HOST;
constexpr const char* forkHandlersHost = QX_TEST_FORK_HANDLERS_HOST;
constexpr const char* forkMidCallHost = QX_TEST_FORK_MID_CALL_HOST;
constexpr const char* noFork = nullptr;
constexpr const char* firstCallHost = QX_TEST_FIRST_CALL_HOST;
constexpr const char* noFirstCallHost = nullptr;
#endif

// The hosts whose children of a threaded process allocate and call: clang 14's
// AddressSanitizer does not lock its allocator across fork, so such a child can wait for good in
// its first allocation, on a lock a parent thread held. The other lanes run them.
#if defined(QX_TEST_ASAN)
constexpr const char* noChildOfThreads =
    "AddressSanitizer's allocator (clang 14) is not locked across fork: a child of a threaded "
    "host can hang in its first allocation";
#else
constexpr const char* noChildOfThreads = noFork;
#endif

// Fork children that exit: a leak check there would count what the parent's other threads
// hold, threads the child lacks.
const QxTest::Environment childrenExit{
    {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1:strict_string_checks=1"}};

std::ostream& operator<<(std::ostream& out, const LifeCase& c) {
    return out << c.name;
}

class Lifecycle : public testing::TestWithParam<LifeCase> {};

TEST_P(Lifecycle, HostRunsToItsEnd) {
    const LifeCase& c = GetParam();
    if (c.skipped != nullptr)
        GTEST_SKIP() << c.skipped;
    for (int run = 0; run < c.runs; ++run) {
        const QxTest::TempDir dir;
        std::vector<std::string> argv{c.host, dir.path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const QxTest::ProcessResult result = QxTest::runProcess(argv, c.environment, "");
        if (result.exitCode == hostSkipped)
            GTEST_SKIP() << result.out << result.err;
        ASSERT_EQ(result.exitCode, 0) << "run " << run << " ended by a signal or failed\n"
                                      << result.out << result.err;
        if (*c.output != '\0') {
            EXPECT_NE(result.out.find(c.output), std::string::npos) << result.out << result.err;
        }
        if (run == 0 && !result.out.empty())
            std::printf("%s", result.out.c_str());
    }
}

const std::vector<LifeCase> lifeCases{
    // On Windows most runs end with a thread killed inside a call.
    LifeCase{"ExitWhileThreadsCall", QX_TEST_EXIT_HOST, {}, 12, ""},
    // Once the exit hook has returned, no call into libcrypto by any thread of the library.
    LifeCase{"NoOpenSslCallAfterTheExitHook",
             exitServingHost,
             {"handlerBetween"},
             10,
             "0 libcrypto calls",
             {},
             noCallsSeen},
    LifeCase{"NoOpenSslCallAfterTheExitHookWithoutDelay",
             exitServingHost,
             {"noDelay"},
             20,
             "0 libcrypto calls",
             {},
             noCallsSeen},
    LifeCase{"LateCallWithKey", QX_TEST_LATE_CALL_HOST, {"keyBuilt"}, 1, "late call refused"},
    LifeCase{
        "LateCallBeforeAnyCall", QX_TEST_LATE_CALL_HOST, {"noKeyBuilt"}, 1, "late call refused"},
    // The key is left to the process's end then: freeing it would touch what OpenSSL's
    // cleanup freed.
    LifeCase{"CallAfterHostCleanup",
             QX_TEST_LATE_CALL_HOST,
             {"hostCleanup"},
             1,
             "late call refused",
             {{"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}}},
    LifeCase{"ForkWhileCalling", forkHost, {}, 1, "", {}, noFork},
    // The host's own fork handlers and lock, registered before and after the library's.
    LifeCase{"ForkUnderTheHostsHandlersFirst",
             forkHandlersHost,
             {"hostFirst"},
             1,
             "",
             childrenExit,
             noChildOfThreads},
    LifeCase{"ForkUnderTheHostsHandlersLast",
             forkHandlersHost,
             {"libraryFirst"},
             1,
             "",
             childrenExit,
             noChildOfThreads},
    // A child forked while a call is held in progress refuses; one forked after it decrypts.
    LifeCase{"ForkDuringTheFirstCall",
             forkMidCallHost,
             {"firstCall"},
             1,
             "",
             childrenExit,
             noChildOfThreads},
    LifeCase{"ForkDuringALaterCall",
             forkMidCallHost,
             {"laterCall"},
             1,
             "",
             childrenExit,
             noChildOfThreads},
    LifeCase{"ForkRacingTheFirstCall",
             forkMidCallHost,
             {"racingFork"},
             1,
             "",
             childrenExit,
             noChildOfThreads},
    // Where madvise(MADV_WIPEONFORK) is refused, the pids tell the processes apart.
    LifeCase{"ForkWhileCallingWithoutWipeOnFork",
             withoutWipeOnFork,
             {forkHost},
             1,
             "",
             {},
             noPidNamespaces},
    LifeCase{"ForkDuringALaterCallWithoutWipeOnFork",
             withoutWipeOnFork,
             {forkMidCallHost, "laterCall"},
             1,
             "",
             childrenExit,
             noPidNamespaces != nullptr ? noPidNamespaces : noChildOfThreads},
    LifeCase{"ForkRacingTheFirstCallWithoutWipeOnFork",
             withoutWipeOnFork,
             {forkMidCallHost, "racingFork"},
             1,
             "",
             childrenExit,
             noPidNamespaces != nullptr ? noPidNamespaces : noChildOfThreads},
    // The host as PID 1 of its namespace, its clone children PID 1 of theirs.
    LifeCase{"CloneIntoANewPidNamespaceDuringACall",
             pidNamespaceHost,
             {},
             1,
             "the one after it refused",
             childrenExit,
             noPidNamespaces},
    // Each runs the first call in a hundred processes, interrupted at as many offsets into it.
    LifeCase{"CancelDuringTheFirstCall", firstCallHost, {"cancel"}, 1, "", {}, noFirstCallHost},
    LifeCase{"ExitDuringTheFirstCalls", firstCallHost, {"exit"}, 1, "", {}, noFirstCallHost},
    LifeCase{"KeySwappedWhileStarting", firstCallHost, {"swap"}, 1, "", {}, noFirstCallHost},
    LifeCase{"FirstCallsOnceExitIsUnloading", firstCallHost, {"late"}, 1, "", {}, noFirstCallHost},
    LifeCase{"OverLongText", QX_TEST_OVER_LONG_HOST, {}, 1, "over-long call"},
    // Its own call fails; those it serves are served as usual.
    LifeCase{"ServerThatCannotSetItsQueueAside",
             unkeptQueueServerHost,
             {},
             1,
             "3 of 3 other calls decrypted",
             {},
             noCallsSeen},
    LifeCase{"ErrorQueueWhenMemoryRunsOut", QX_TEST_ERROR_QUEUE_MEMORY_HOST, {}, 1, "0 true with"},
    LifeCase{"NestedKeyFileOnASmallStack", QX_TEST_NESTED_KEY_HOST, {}, 1, "refused on a 256 KiB"},
    LifeCase{"KeyReadOnAThreadWhoseDefaultContextOffersNothing",
             QX_TEST_THREAD_CONTEXT_HOST,
             {},
             1,
             "offers nothing decrypted, a later one on the process's default decrypted"},
};

INSTANTIATE_TEST_SUITE_P(Hosts, Lifecycle, testing::ValuesIn(lifeCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
