// SPDX-License-Identifier: Apache-2.0
// A host that is PID 1 of a PID namespace of its own, as a container's init or a sandbox is, and
// makes children with clone(CLONE_NEWPID) without CLONE_VM, which runs no fork handler: each
// child is PID 1 again, with its parent's pid. One made while another thread is held inside a
// call (in RSA_private_decrypt, through the host's own copy of it, which the library resolves
// to) must refuse its call with false at once, not wait for the lock that the held call has,
// for good; so must one made once the call is over, having run no fork handler. A child forked
// then, which runs the handler, decrypts. Each clone child that does not end within its bound is
// killed by the host (as PID 1 it ignores the signals it has no handler for) and fails it.
// Exits with 77, saying why, where no PID namespace can be had.
#include "Qx/PlemvarDecrypt.h"

#include "life/forkChild.h"
#include "life/lifeKey.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/types.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr int skipped = 77;

std::atomic<bool> holding{false};
std::atomic<int> held{0};
std::atomic<int> released{0};

template <typename Function> Function real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool writeProcFile(const char* path, const std::string& text) {
    const int file = open(path, O_WRONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    const bool written = write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(file);
    return written;
}

// Unshares the PID namespace, in a user namespace of its own where that is refused (unprivileged),
// with this user and group mapped to themselves so that the key file stays this user's. Null, or
// why not.
const char* unsharePidNamespace() {
    if (unshare(CLONE_NEWPID) == 0)
        return nullptr;
    const int refused = errno;
    const std::string user = std::to_string(geteuid());
    const std::string group = std::to_string(getegid());
    if (unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
        static std::string why;
        why = std::string("no new PID namespace: unshare(CLONE_NEWPID) ") + std::strerror(refused) +
              ", with CLONE_NEWUSER " + std::strerror(errno);
        return why.c_str();
    }
    if (!writeProcFile("/proc/self/setgroups", "deny") ||
        !writeProcFile("/proc/self/uid_map", user + " " + user + " 1\n") ||
        !writeProcFile("/proc/self/gid_map", group + " " + group + " 1\n"))
        QxTest::fail("mapping this user into the new user namespace");
    return nullptr;
}

// A child in a new PID namespace, made by clone without CLONE_VM and with no fork handler run,
// that calls once and ends; true when it was PID 1 there and its call refused within the bound.
bool cloneChildRefuses(const std::string& text) {
    const long made =
        syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (made < 0)
        QxTest::fail("clone(CLONE_NEWPID)");
    if (made == 0) {
        if (syscall(SYS_getpid) != 1)
            _exit(2);
        _exit(QxTest::gives(text, nullptr) ? 0 : 1);
    }
    const auto child = static_cast<pid_t>(made);
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    int status = 0;
    std::thread waiter([&] {
        int got = 0;
        while (waitpid(child, &got, 0) < 0) {
        }
        const std::lock_guard<std::mutex> lock(mutex);
        status = got;
        done = true;
        ended.notify_all();
    });
    bool hung = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!ended.wait_for(lock, std::chrono::seconds(QxTest::childSeconds),
                            [&] { return done; })) {
            hung = true;
            kill(child, SIGKILL);
        }
    }
    waiter.join();
    if (hung)
        std::fprintf(stderr, "FAILED: the child in a new PID namespace did not end within %u s\n",
                     QxTest::childSeconds);
    else if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
        std::fprintf(stderr, "FAILED: the clone child was not PID 1 of its namespace\n");
    return !hung && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// As PID 1 of the namespace.
int runAsInit(const char* folder) {
    if (getpid() != 1)
        QxTest::fail("the host is not PID 1 of its namespace");
    const QxTest::LifeKey key(folder);
    const char* const plain = "held";
    const std::string text = key.cipherTextFor(plain);
    std::atomic<const char*> stage{"the first call"};
    QxTest::Watchdog watchdog(std::chrono::seconds(120), [&] { return std::string(stage.load()); });

    if (!QxTest::gives(text, plain))
        QxTest::fail("the first call");
    stage = "holding a call";
    holding = true;
    bool calledWell = false;
    std::thread caller([&] { calledWell = QxTest::gives(text, plain); });
    held.wait(0);
    stage = "a clone child in a new PID namespace during the call";
    const bool refusedDuring = cloneChildRefuses(text);
    stage = "releasing the held call";
    released = 1;
    released.notify_all();
    caller.join();
    stage = "a clone child in a new PID namespace after the call";
    const bool refusedAfter = cloneChildRefuses(text);
    stage = "forking after the call";
    const bool decrypted = QxTest::forkChildThatCalls(text, plain, QxTest::everyWay);
    watchdog.stop();
    std::printf("PID 1: the clone child in a new PID namespace during the call %s, the one after "
                "it %s, the fork child %s; the held call %s\n",
                refusedDuring ? "refused" : "FAILED", refusedAfter ? "refused" : "FAILED",
                decrypted ? "decrypted" : "FAILED", calledWell ? "decrypted" : "FAILED");
    return refusedDuring && refusedAfter && decrypted && calledWell ? 0 : 1;
}

} // namespace

extern "C" int RSA_private_decrypt(int length, const unsigned char* from, unsigned char* to,
                                   RSA* rsa, int padding) {
    if (holding.exchange(false)) {
        held = 1;
        held.notify_all();
        released.wait(0);
    }
    static const auto decryptBlock =
        real<int (*)(int, const unsigned char*, unsigned char*, RSA*, int)>("RSA_private_decrypt");
    return decryptBlock(length, from, to, rsa, padding);
}

int main(int argc, char** argv) {
    if (argc != 2)
        QxTest::fail("usage: pidNamespaceHost FOLDER");
    if (const char* why = unsharePidNamespace()) {
        std::printf("skipped: %s\n", why);
        return skipped;
    }
    std::fflush(stdout);
    const pid_t init = fork();
    if (init < 0)
        QxTest::fail("fork");
    if (init == 0)
        std::exit(runAsInit(argv[1]));
    int status = 0;
    while (waitpid(init, &status, 0) < 0) {
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    std::fprintf(stderr, "FAILED: the namespace's init ended by signal %d\n", WTERMSIG(status));
    return 1;
}
