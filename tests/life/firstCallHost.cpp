// SPDX-License-Identifier: Apache-2.0
// The process's first call, interrupted at many offsets into it, each in a process of its own
// that touches OpenSSL first through that call:
// - cancel: the thread making it is cancelled. The cancellation must act only once the call is
//   over, with the caller's cancellation state given back, and the next call must work.
// - exit: the process exits while 32 threads make their first calls. It must end with status 0.
// A process that does not end in time counts as hung.
#include "Qx/PlemvarDecrypt.h"

#include "life/lifeKey.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int offsets = 100;
constexpr int stepMicroseconds = 25; // 0 to 2.5 ms: a first call takes about 1 ms
constexpr int exitingThreads = 32;

enum Status { ok = 0, stateNotRestored = 2, laterCallFailed = 3 };

const char* text = nullptr;
volatile sig_atomic_t stateRestored = 1;

void* firstCall(void*) {
    std::string plain;
    Qx::PlemvarDecrypt::decrypt(text, plain);
    int state = PTHREAD_CANCEL_DISABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &state);
    if (state != PTHREAD_CANCEL_ENABLE)
        stateRestored = 0;
    pthread_testcancel();
    return nullptr;
}

void* keepCalling(void*) {
    for (;;) {
        std::string plain;
        Qx::PlemvarDecrypt::decrypt(text, plain);
    }
}

[[noreturn]] void cancelFirstCall(int offset) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, firstCall, nullptr) != 0)
        QxTest::fail("pthread_create");
    usleep(static_cast<useconds_t>(offset * stepMicroseconds));
    pthread_cancel(thread);
    pthread_join(thread, nullptr);
    if (!stateRestored)
        _exit(stateNotRestored);
    std::string plain;
    _exit(Qx::PlemvarDecrypt::decrypt(text, plain) && plain == "after" ? ok : laterCallFailed);
}

[[noreturn]] void exitDuringFirstCalls(int offset) {
    for (int t = 0; t < exitingThreads; ++t) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, keepCalling, nullptr) != 0)
            QxTest::fail("pthread_create");
        pthread_detach(thread);
    }
    usleep(static_cast<useconds_t>(offset * stepMicroseconds));
    std::exit(ok);
}

// Runs this program again for one offset; whether it hung, failed, or ended well.
int runOne(const char* self, const char* mode, int offset, const std::string& cipherText) {
    const std::string offsetText = std::to_string(offset);
    const pid_t pid = fork();
    if (pid < 0)
        QxTest::fail("fork");
    if (pid == 0) {
        alarm(10); // a hung process ends by the signal
        execl(self, self, "child", mode, offsetText.c_str(), cipherText.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
        std::printf("offset %d: signal %d\n", offset, WTERMSIG(status));
        return WTERMSIG(status) == SIGALRM ? 1 : 2;
    }
    if (WEXITSTATUS(status) != ok)
        std::printf("offset %d: status %d\n", offset, WEXITSTATUS(status));
    return WEXITSTATUS(status) == ok ? 0 : 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "child") == 0) {
        text = argv[4];
        const int offset = std::atoi(argv[3]);
        if (std::strcmp(argv[2], "cancel") == 0)
            cancelFirstCall(offset);
        exitDuringFirstCalls(offset);
    }
    if (argc != 3 || (std::strcmp(argv[2], "cancel") != 0 && std::strcmp(argv[2], "exit") != 0))
        QxTest::fail("usage: firstCallHost FOLDER cancel|exit");
    const QxTest::LifeKey key(argv[1]);
    const std::string cipherText = key.cipherTextFor("after");
    int hung = 0, failed = 0;
    for (int offset = 0; offset < offsets; ++offset) {
        const int outcome = runOne("/proc/self/exe", argv[2], offset, cipherText);
        hung += outcome == 1;
        failed += outcome == 2;
    }
    std::printf("%s during the first call: %d of %d hung, %d of %d crashed or failed\n", argv[2],
                hung, offsets, failed, offsets);
    return hung == 0 && failed == 0 ? 0 : 1;
}
