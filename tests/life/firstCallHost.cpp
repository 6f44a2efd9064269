// SPDX-License-Identifier: Apache-2.0
// The process's first call, interrupted at many offsets into it, each in a process of its own
// that touches OpenSSL first through that call:
// - cancel: the thread making it is cancelled. The cancellation must act only once the call is
//   over, with the caller's cancellation state given back, and the next call must work.
// - exit: the process exits while 32 threads make their first calls. It must end with status 0.
// - swap: the key file is renamed over, again and again, with the same key (as a deployment
//   puts a new key in place) while 400 processes start. Each first call must decrypt.
// - late: 8 threads make the process's first calls only once its exit has run every exit handler
//   and begun to unload its libraries (started from this program's own destructor, the first one
//   unloading runs), and the unloading goes on 0 to 0.4 ms later. It must end with status 0.
// A process that does not end in time counts as hung.
#include "Qx/PlemvarDecrypt.h"

#include "life/lifeKey.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

constexpr int offsets = 100;
constexpr int stepMicroseconds = 25; // 0 to 2.5 ms: a first call takes about 1 ms
constexpr int exitingThreads = 32;
constexpr int swappedStarts = 400;
constexpr int lateStarts = 200;
constexpr int lateStepMicroseconds = 2;
constexpr int lateThreads = 8;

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

std::atomic<int> lateStart{0};
int lateMicroseconds = -1; // none but in the late mode's child

// Each spins till then, so that its first call starts at once: woken, it would start late.
void* lateFirstCalls(void*) {
    while (lateStart.load() == 0) {
    }
    for (;;) {
        std::string plain;
        Qx::PlemvarDecrypt::decrypt(text, plain);
    }
}

__attribute__((destructor)) void startLateCalls() {
    if (lateMicroseconds < 0)
        return;
    lateStart.store(1);
    usleep(static_cast<useconds_t>(lateMicroseconds));
}

[[noreturn]] void exitBeforeFirstCalls(int offset) {
    lateMicroseconds = offset * lateStepMicroseconds;
    for (int t = 0; t < lateThreads; ++t) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, lateFirstCalls, nullptr) != 0)
            QxTest::fail("pthread_create");
        pthread_detach(thread);
    }
    usleep(1000); // the threads spinning by then
    std::exit(ok);
}

[[noreturn]] void startWhileSwapped() {
    std::string plain;
    _exit(Qx::PlemvarDecrypt::decrypt(text, plain) && plain == "after" ? ok : laterCallFailed);
}

// Renames a fresh copy of the key file over it until told to stop.
void swapKeyFile(const std::string& path, const std::atomic<bool>& stop) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string next = path + ".next";
    while (!stop.load()) {
        std::remove(next.c_str());
        std::ofstream(next, std::ios::binary) << bytes;
        chmod(next.c_str(), 0600);
        std::rename(next.c_str(), path.c_str());
        std::this_thread::sleep_for(std::chrono::microseconds(5));
    }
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
        if (std::strcmp(argv[2], "swap") == 0)
            startWhileSwapped();
        if (std::strcmp(argv[2], "late") == 0)
            exitBeforeFirstCalls(offset);
        exitDuringFirstCalls(offset);
    }
    const std::string mode = argc == 3 ? argv[2] : "";
    if (mode != "cancel" && mode != "exit" && mode != "swap" && mode != "late")
        QxTest::fail("usage: firstCallHost FOLDER cancel|exit|swap|late");
    const QxTest::LifeKey key(argv[1]);
    const std::string cipherText = key.cipherTextFor("after");
    std::atomic<bool> stop{false};
    std::thread swapper;
    if (mode == "swap")
        swapper =
            std::thread(swapKeyFile, std::string(argv[1]) + "/decryption-key.pem", std::cref(stop));
    const int runs = mode == "swap" ? swappedStarts : mode == "late" ? lateStarts : offsets;
    int hung = 0, failed = 0;
    for (int run = 0; run < runs; ++run) {
        const int outcome = runOne("/proc/self/exe", mode.c_str(), run, cipherText);
        hung += outcome == 1;
        failed += outcome == 2;
    }
    stop.store(true);
    if (swapper.joinable())
        swapper.join();
    std::printf("%s during the first call: %d of %d hung, %d of %d crashed or failed\n",
                mode.c_str(), hung, runs, failed, runs);
    return hung == 0 && failed == 0 ? 0 : 1;
}
