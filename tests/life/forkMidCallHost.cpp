// SPDX-License-Identifier: Apache-2.0
// A host that forks while another of its threads is held inside a call, at a point the host
// picks with its own copies of two OpenSSL functions, which the library resolves to:
// - firstCall: the process's first call, held where it seeds the generator for the key's build;
// - laterCall: a later call, held where it decrypts with the key, two more callers behind it;
// - racingFork: the first call, held as in firstCall, made while a fork is under way (the host's
//   own prepare handler waits for it), so that the child runs none of the library's handlers.
// Each child forked then must refuse every call with false, at once, on its thread, on a new
// thread and in a child of its own, and exit. Once the held call has decrypted, a child forked
// then must decrypt in each of those ways, and one made by _Fork, which runs no handler, refuse.
#include "Qx/PlemvarDecrypt.h"

#include "life/forkChild.h"
#include "life/lifeKey.h"

#include <dlfcn.h>
#include <openssl/types.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class Hold { nowhere, seeding, decrypting };

std::atomic<Hold> holdAt{Hold::nowhere};
std::atomic<int> held{0};
std::atomic<int> released{0};

// The first call that comes by where the host holds it waits there until released.
void holdHere(Hold here) {
    Hold expected = here;
    if (!holdAt.compare_exchange_strong(expected, Hold::nowhere))
        return;
    held = 1;
    held.notify_all();
    released.wait(0);
}

std::atomic<bool> holdForkInPrepare{false};
std::atomic<int> inPrepare{0};

// Holds a fork that has begun until a call is held.
void prepareFork() {
    if (!holdForkInPrepare.exchange(false))
        return;
    inPrepare = 1;
    inPrepare.notify_all();
    held.wait(0);
}

template <typename Function> Function real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" void RAND_seed(const void* buffer, int length) {
    holdHere(Hold::seeding);
    static const auto seed = real<void (*)(const void*, int)>("RAND_seed");
    seed(buffer, length);
}

extern "C" int RSA_private_decrypt(int length, const unsigned char* from, unsigned char* to,
                                   RSA* rsa, int padding) {
    holdHere(Hold::decrypting);
    static const auto decryptBlock =
        real<int (*)(int, const unsigned char*, unsigned char*, RSA*, int)>("RSA_private_decrypt");
    return decryptBlock(length, from, to, rsa, padding);
}

int main(int argc, char** argv) {
    const std::string mode = argc == 3 ? argv[2] : "";
    if (mode != "firstCall" && mode != "laterCall" && mode != "racingFork")
        QxTest::fail("usage: forkMidCallHost FOLDER firstCall|laterCall|racingFork");
    const QxTest::LifeKey key(argv[1]);
    const char* const plain = "held";
    const std::string text = key.cipherTextFor(plain);
    std::atomic<const char*> stage{"starting"};
    QxTest::Watchdog watchdog(std::chrono::seconds(120), [&] { return std::string(stage.load()); });

    if (mode == "laterCall" && !QxTest::gives(text, plain))
        QxTest::fail("the first call");
    if (mode == "racingFork" && pthread_atfork(prepareFork, nullptr, nullptr) != 0)
        QxTest::fail("pthread_atfork");
    holdAt = mode == "laterCall" ? Hold::decrypting : Hold::seeding;

    std::atomic<int> wrong{0};
    const auto call = [&] {
        if (!QxTest::gives(text, plain))
            ++wrong;
    };
    std::vector<std::thread> callers;
    bool refused = false;
    if (mode == "racingFork") {
        // The caller exists first: no thread starts while a fork is under way.
        callers.emplace_back([&] {
            inPrepare.wait(0);
            call();
        });
        holdForkInPrepare = true;
        stage = "forking while the first call starts";
        refused = QxTest::forkChildThatCalls(text, nullptr, QxTest::everyWay);
    } else {
        stage = "holding a call";
        callers.emplace_back(call);
        held.wait(0);
        if (mode == "laterCall") { // queued behind it, or about to be
            callers.emplace_back(call);
            callers.emplace_back(call);
        }
        stage = "forking while a call is held";
        refused = QxTest::forkChildThatCalls(text, nullptr, QxTest::everyWay);
    }
    stage = "releasing the held call";
    released = 1;
    released.notify_all();
    for (std::thread& caller : callers)
        caller.join();
    stage = "forking after the call";
    const bool decrypted = QxTest::forkChildThatCalls(text, plain, QxTest::everyWay);
    // No handler runs at _Fork: the lock there is as the fork found it, so the child refuses.
    bool bareRefused = true;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
    stage = "_Fork after the call";
    const pid_t bare = _Fork();
    if (bare < 0)
        QxTest::fail("_Fork");
    if (bare == 0)
        _exit(QxTest::gives(text, nullptr) ? 0 : 1);
    bareRefused = QxTest::endedWell(bare);
#endif
    watchdog.stop();
    std::printf("%s: the child forked during the call %s, the one forked after it %s, the one "
                "made by _Fork %s; %d calls in the parent wrong\n",
                mode.c_str(), refused ? "refused" : "FAILED", decrypted ? "decrypted" : "FAILED",
                bareRefused ? "refused" : "FAILED", wrong.load());
    return refused && decrypted && bareRefused && wrong.load() == 0 ? 0 : 1;
}
