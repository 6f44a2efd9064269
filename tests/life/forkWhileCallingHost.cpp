// SPDX-License-Identifier: Apache-2.0
// A host that forks while another of its threads is inside a call: each child must be able to
// call as its parent could. A child that does not finish in time counts as hung.
#include "Qx/PlemvarDecrypt.h"

#include "life/lifeKey.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

constexpr int forks = 20;

// Whether the child exited 0 in time; one that did not is killed.
bool childSucceeded(pid_t child) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0 || std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        QxTest::fail("usage: forkWhileCallingHost FOLDER");
    const QxTest::LifeKey key(argv[1]);
    const std::string text = key.cipherTextFor("forked");
    std::atomic<bool> stop{false};
    std::atomic<long> started{0};
    // A pause between calls, so that the fork's wait is for the call in progress only (the lock
    // promises no fairness).
    std::thread caller([&] {
        while (!stop.load()) {
            std::string plain;
            ++started;
            Qx::PlemvarDecrypt::decrypt(text, plain);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    int hung = 0;
    for (int i = 0; i < forks; ++i) {
        // Just after a call began: forks inside it, as good as always.
        const long before = started.load();
        while (started.load() == before)
            std::this_thread::yield();
        const pid_t child = fork();
        if (child < 0)
            QxTest::fail("fork");
        if (child == 0) {
            std::string plain;
            _exit(Qx::PlemvarDecrypt::decrypt(text, plain) && plain == "forked" ? 0 : 1);
        }
        hung += childSucceeded(child) ? 0 : 1;
    }
    stop = true;
    caller.join();
    if (hung != 0) {
        std::fprintf(stderr, "%d of %d children could not call\n", hung, forks);
        return 1;
    }
    return 0;
}
