// SPDX-License-Identifier: Apache-2.0
// A host that makes its own lock fork-safe in the usual way: it holds the lock around every call,
// and its fork handlers take the lock before a fork and release it after. Four threads call
// under that lock, a few calls each between forks, while the main thread forks again and again;
// each child exits at once, or calls on its thread, on a new thread, or in a child of its own,
// and must decrypt: the host's lock sees to it that no call is in progress at a fork.
// hostFirst registers the host's handlers before the library's first call registers its own,
// libraryFirst after it. A host that stops making progress fails.
#include "Qx/PlemvarDecrypt.h"

#include "life/forkChild.h"
#include "life/lifeKey.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int callers = 4;
constexpr int forks = 40;
constexpr int callsPerFork = 2; // by each caller

std::mutex hostLock;

void lockHost() {
    hostLock.lock();
}

void unlockHost() {
    hostLock.unlock();
}

void registerHostHandlers() {
    if (pthread_atfork(lockHost, unlockHost, unlockHost) != 0)
        QxTest::fail("pthread_atfork");
}

} // namespace

int main(int argc, char** argv) {
    const bool hostFirst = argc == 3 && std::strcmp(argv[2], "hostFirst") == 0;
    if (argc != 3 || (!hostFirst && std::strcmp(argv[2], "libraryFirst") != 0))
        QxTest::fail("usage: forkHandlersHost FOLDER hostFirst|libraryFirst");
    const QxTest::LifeKey key(argv[1]);
    const char* const plain = "under the host's lock";
    const std::string text = key.cipherTextFor(plain);

    if (hostFirst)
        registerHostHandlers();
    {
        const std::lock_guard<std::mutex> guard(hostLock);
        if (!QxTest::gives(text, plain))
            QxTest::fail("the first call");
    }
    if (!hostFirst)
        registerHostHandlers();

    std::atomic<long> calls{0};
    std::atomic<int> forked{0};
    std::atomic<int> wrong{0};
    std::atomic<bool> stop{false};
    QxTest::Watchdog watchdog(std::chrono::seconds(120), [&] {
        return std::to_string(forked.load()) + " forks and " + std::to_string(calls.load()) +
               " calls made";
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t)
        threads.emplace_back([&] {
            // A few calls between forks: the host's mutex is not fair, and callers that never
            // pause would keep the forking thread from it for long.
            while (!stop.load()) {
                const int sinceFork = forked.load();
                for (int made = 0; made < callsPerFork && !stop.load(); ++made) {
                    bool given = false;
                    {
                        const std::lock_guard<std::mutex> guard(hostLock);
                        given = QxTest::gives(text, plain);
                    }
                    if (!given)
                        ++wrong;
                    ++calls;
                    calls.notify_all();
                }
                forked.wait(sinceFork);
            }
        });

    // A child exits at once, or calls one way of three.
    const unsigned ways[] = {0, QxTest::onItsThread, QxTest::onANewThread, QxTest::inAGrandchild};
    int failed = 0;
    long callsBefore = 0;
    for (int i = 0; i < forks; ++i) {
        // One more call since the last fork at least.
        for (long seen = calls.load(); seen == callsBefore; seen = calls.load())
            calls.wait(seen);
        failed += QxTest::forkChildThatCalls(text, plain, ways[i % 4]) ? 0 : 1;
        callsBefore = calls.load();
        ++forked;
        forked.notify_all();
    }
    stop = true;
    ++forked;
    forked.notify_all();
    for (std::thread& thread : threads)
        thread.join();
    watchdog.stop();
    std::printf("%d forks, %ld calls; %d children failed, %d calls in the parent wrong\n", forks,
                calls.load(), failed, wrong.load());
    return failed == 0 && wrong.load() == 0 ? 0 : 1;
}
