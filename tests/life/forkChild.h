// SPDX-License-Identifier: Apache-2.0
// What the fork hosts share: a watchdog that fails a host that stops making progress, and a
// child's calls, each of which must give the result the child expects.
#ifndef QX_TEST_LIFE_FORK_CHILD_H
#define QX_TEST_LIFE_FORK_CHILD_H

#include "Qx/PlemvarDecrypt.h"

#include "life/lifeKey.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "support/sanitizers.h"

#if defined(QX_TEST_TSAN)
// ThreadSanitizer waits a second at the exit of a process it takes for threaded, as a fork child
// is: the children's exits are tested, not waited for. A host includes this from its one source.
extern "C" const char* __tsan_default_options() {
    return "atexit_sleep_ms=0";
}
#endif

namespace QxTest {

// A child that does not end within this is ended by its alarm, and counts as hung.
constexpr unsigned childSeconds = 30;

// Ends the host with status 1, saying how far it got, unless it is stopped within `limit`: a
// host that deadlocks fails instead of hanging the test.
class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, std::function<std::string()> progress)
        : thread_([this, limit, progress] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!stopped_.wait_for(lock, limit, [this] { return stop_; })) {
                  std::fprintf(stderr, "FAILED: no progress within %lld s, %s\n",
                               static_cast<long long>(limit.count()), progress().c_str());
                  std::fflush(stderr);
                  std::_Exit(1);
              }
          }) {}
    ~Watchdog() { stop(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void stop() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        stopped_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
    std::thread thread_; // last: it uses the others
};

// A call's outcome as expected: the plaintext, or, where `expected` is null, false with the
// output left alone.
inline bool gives(const std::string& text, const char* expected) {
    std::string plain = "untouched";
    const bool decrypted = Qx::PlemvarDecrypt::decrypt(text, plain);
    return expected == nullptr ? !decrypted && plain == "untouched"
                               : decrypted && plain == expected;
}

// Whether a child ended with status 0 (a hung one is ended by its alarm).
inline bool endedWell(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

enum ChildCalls : unsigned {
    onItsThread = 1,
// ThreadSanitizer does not support threads started in the child of a threaded process, and
// AddressSanitizer's allocator (clang 14's) may be locked there for good by a parent thread that
// was allocating at the fork, which a new thread's first allocation then waits for.
#if defined(QX_TEST_TSAN) || defined(QX_TEST_ASAN)
    onANewThread = 0,
#else
    onANewThread = 2,
#endif
    inAGrandchild = 4,
    everyWay = onItsThread | onANewThread | inAGrandchild,
};

// Forks a child that makes the calls `ways` names, each with `expected` as its outcome, then
// ends with exit (its exit hooks run); true when it ended with status 0.
inline bool forkChildThatCalls(const std::string& text, const char* expected, unsigned ways) {
    const pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child != 0)
        return endedWell(child);
    alarm(childSeconds);
    int status = 0;
    if ((ways & onItsThread) != 0 && !gives(text, expected))
        status |= 1;
    if ((ways & onANewThread) != 0) {
        bool given = false;
        std::thread([&] { given = gives(text, expected); }).join();
        if (!given)
            status |= 2;
    }
    if ((ways & inAGrandchild) != 0 && !forkChildThatCalls(text, expected, onItsThread))
        status |= 4;
    std::exit(status);
}

} // namespace QxTest

#endif
