// SPDX-License-Identifier: Apache-2.0
// A host one of whose threads, with entries of its own in its OpenSSL error queue, cannot set
// them aside while it serves the calls of three others: OpenSSL 3.2's OSSL_ERR_STATE_new fails
// there (out of memory), or, built against older headers, the library is told a version that is
// not 3.0's on that thread, and the 3.0 libcrypto has none of 3.2's calls, as 3.1's has none. The
// thread is held at its call's first call into libcrypto (libraryCalls.h) until the others'
// calls wait in the lock, as the host's copy of syscall sees them sleep. That thread's own call
// must fail with its queue left whole; each of the others must decrypt.
//   unkeptQueueServerHost FOLDER
#include "Qx/PlemvarDecrypt.h"

#include "cipher/openssl.h"
#include "life/forkChild.h"
#include "life/libraryCalls.h"
#include "life/lifeKey.h"
#include "support/errorQueueEntries.h"

#include <dlfcn.h>
#include <linux/futex.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int others = 3;

#if OPENSSL_VERSION_NUMBER >= 0x30200000L
constexpr const char* unkept = "OSSL_ERR_STATE_new";
#else
constexpr const char* unkept = "OpenSSL_version_num";
#endif

thread_local bool isServer = false;
thread_local bool held = false;
thread_local bool settled = false;
std::atomic<int> serverHeld{0}, serverReleased{0}, othersSettled{0};

// Another caller's call waits in the lock, or is over.
void settle() {
    if (settled || isServer)
        return;
    settled = true;
    ++othersSettled;
    othersSettled.notify_all();
}

bool observe(const char* name) {
    if (!isServer)
        return true;
    if (!held) {
        held = true;
        serverHeld = 1;
        serverHeld.notify_all();
        serverReleased.wait(0);
    }
    return std::strcmp(name, unkept) != 0;
}

using Syscall = long (*)(long, ...);
std::atomic<Syscall> realSyscall{nullptr};

} // namespace

// The lock's sleep (api/addressWait.h), which comes once the request is published. Set before
// any thread but main runs: a static's guard would wait here itself. The library's futex calls
// pass six arguments; the other callers here pass five at most, which the registers hold on the
// targets built (the sixth would be read from the caller's stack).
extern "C" long syscall(long number, ...) noexcept {
    const bool library = QxTest::returnsIntoLibrary(__builtin_return_address(0));
    va_list list;
    va_start(list, number);
    long argument[6] = {};
    for (int i = 0; i < (library ? 6 : 5); ++i)
        argument[i] = va_arg(list, long);
    va_end(list);
#if defined(SYS_futex_time64)
    const bool futex = number == SYS_futex || number == SYS_futex_time64;
#else
    const bool futex = number == SYS_futex;
#endif
    const long command = argument[1] & FUTEX_CMD_MASK;
    if (library && futex && (command == FUTEX_WAIT || command == FUTEX_WAIT_BITSET))
        settle();
    return realSyscall.load()(number, argument[0], argument[1], argument[2], argument[3],
                              argument[4], argument[5]);
}

int main(int argc, char** argv) {
    realSyscall = reinterpret_cast<Syscall>(dlsym(RTLD_NEXT, "syscall"));
    if (realSyscall.load() == nullptr)
        QxTest::fail("the C library's syscall is found");
    if (argc != 2)
        QxTest::fail("usage: unkeptQueueServerHost FOLDER");
    if (OPENSSL_VERSION_NUMBER < 0x30200000L && !Qx::PlemvarDecrypt::openssl30Loaded()) {
        std::printf("built against OpenSSL 3.0's or 3.1's headers and run on a later libcrypto: "
                    "the library looks 3.2's calls up itself, where this host cannot fail them\n");
        return 77;
    }
    const QxTest::LifeKey key(argv[1]);
    const std::string text = key.cipherTextFor("served");
    std::atomic<const char*> stage{"starting"};
    QxTest::Watchdog watchdog(std::chrono::seconds(120), [&] { return std::string(stage.load()); });
    QxTest::observeLibraryCalls(reinterpret_cast<const void*>(&Qx::PlemvarDecrypt::decrypt),
                                observe);
    if (!QxTest::gives(text, "served")) // builds the key
        QxTest::fail("the first call decrypts");

    stage = "holding the server";
    bool ownRefused = false, queueWhole = false;
    std::thread server([&] {
        isServer = true;
        const auto queueOwnEntry = [] {
            ERR_raise_data(ERR_LIB_USER, 1, "the host's own");
        };
        queueOwnEntry();
        const std::vector<QxTest::QueuedEntry> before = QxTest::drainQueue();
        queueOwnEntry();
        ownRefused = QxTest::gives(text, nullptr);
        queueWhole = QxTest::drainQueue() == before;
    });
    serverHeld.wait(0);
    stage = "waiting for the others to wait in the lock";
    std::atomic<int> decrypted{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < others; ++t) {
        callers.emplace_back([&] {
            if (QxTest::gives(text, "served"))
                ++decrypted;
            settle();
        });
    }
    for (int seen = othersSettled.load(); seen < others; seen = othersSettled.load())
        othersSettled.wait(seen);
    stage = "serving";
    serverReleased = 1;
    serverReleased.notify_all();
    server.join();
    for (std::thread& caller : callers)
        caller.join();
    const bool usable = QxTest::gives(text, "served");
    watchdog.stop();
    std::printf("a server that cannot set its queue aside (%s fails there): its own call %s, its "
                "queue %s; %d of %d other calls decrypted; a later call %s\n",
                unkept, ownRefused ? "refused" : "FAILED", queueWhole ? "whole" : "CHANGED",
                decrypted.load(), others, usable ? "decrypted" : "FAILED");
    return ownRefused && queueWhole && decrypted.load() == others && usable ? 0 : 1;
}
