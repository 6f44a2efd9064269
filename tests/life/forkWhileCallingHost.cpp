// SPDX-License-Identifier: Apache-2.0
// A host that forks while another of its threads calls, at whatever moment of the call the fork
// comes: each child either decrypts, as its parent could, or, forked while the call was in
// progress, refuses with false. None may hang, crash or give a wrong plaintext. Prints how many
// of each there were.
#include "Qx/PlemvarDecrypt.h"

#include "life/forkChild.h"
#include "life/lifeKey.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

constexpr int forks = 20;

enum ChildStatus { decrypted = 0, refused = 1, wrong = 2 };

} // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        QxTest::fail("usage: forkWhileCallingHost FOLDER");
    const QxTest::LifeKey key(argv[1]);
    const std::string text = key.cipherTextFor("forked");
    std::atomic<bool> stop{false};
    std::atomic<long> started{0};
    // A pause between calls, so that forks come at every moment of a call and between calls.
    std::thread caller([&] {
        while (!stop.load()) {
            std::string plain;
            ++started;
            Qx::PlemvarDecrypt::decrypt(text, plain);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    int counts[3] = {0, 0, 0};
    int hung = 0;
    for (int i = 0; i < forks; ++i) {
        // Just after a call began.
        const long before = started.load();
        while (started.load() == before)
            std::this_thread::yield();
        const pid_t child = fork();
        if (child < 0)
            QxTest::fail("fork");
        if (child == 0) {
            alarm(QxTest::childSeconds);
            std::string plain = "untouched";
            const bool given = Qx::PlemvarDecrypt::decrypt(text, plain);
            _exit(given && plain == "forked"       ? decrypted
                  : !given && plain == "untouched" ? refused
                                                   : wrong);
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0) {
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) <= wrong)
            ++counts[WEXITSTATUS(status)];
        else
            ++hung;
    }
    stop = true;
    caller.join();
    std::printf("%d of %d children decrypted, %d refused, %d gave a wrong result, %d hung\n",
                counts[decrypted], forks, counts[refused], counts[wrong], hung);
    return counts[wrong] == 0 && hung == 0 ? 0 : 1;
}
