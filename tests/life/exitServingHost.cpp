// SPDX-License-Identifier: Apache-2.0
// A host whose main returns while eight threads call back to back, so that the exit hook's
// request is most often served by one of them. Once the library's exit hook has returned, no
// thread of the library may call into libcrypto again: OpenSSL's own exit cleanup comes next.
// The host's own exit handlers, registered before OpenSSL's cleanup and between it and the
// library's hook, count the library's calls made after the hook (libraryCalls.h), once every
// call in progress then has ended and one more has run on each thread:
// - handlerBetween: a handler that runs before the hook holds a caller inside RSA_private_decrypt,
//   where it serves, and lets it go as the hook begins; the count is made in the handler between
//   the hook and OpenSSL's cleanup;
// - noDelay: nothing is held, the handler between only marks the hook's end, and the count comes
//   after OpenSSL's cleanup.
// Prints the count; fails on any.
//   exitServingHost FOLDER handlerBetween|noDelay
#include "Qx/PlemvarDecrypt.h"

#include "life/libraryCalls.h"
#include "life/lifeKey.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int callers = 8;

// Each caller's calls: begun, and ended (notified).
struct Calls {
    std::atomic<long> begun{0};
    std::atomic<long> ended{0};
};

// Never freed: the callers outlive main.
Calls* const calls = new Calls[callers];
std::atomic<long> allEnded{0};
const std::string* text = nullptr;
bool countInBetween = false;

std::atomic<bool> hookReturned{false};

// The library's calls after the hook, by function: each name is one forwarder's own string.
struct Late {
    const char* name;
    long count;
};
std::mutex lateMutex;
std::vector<Late>* late = new std::vector<Late>;

std::atomic<bool> holdAServer{false};
std::atomic<int> serverHeld{0}, hookBegins{0};

bool observe(const char* name) {
    if (holdAServer.load() && std::strcmp(name, "RSA_private_decrypt") == 0 &&
        serverHeld.exchange(1) == 0) {
        serverHeld.notify_all();
        hookBegins.wait(0);
    }
    // OPENSSL_cleanse keeps no state: the callers told before the hook wipe their plaintexts
    // with it whenever they get the CPU again.
    if (!hookReturned.load() || std::strcmp(name, "OPENSSL_cleanse") == 0)
        return true;
    const std::lock_guard<std::mutex> lock(lateMutex);
    for (Late& seen : *late) {
        if (seen.name == name) {
            ++seen.count;
            return true;
        }
    }
    late->push_back({name, 1});
    return true;
}

// Until every call in progress has ended and each caller has made one more.
void awaitTheCallsInProgress() {
    for (int t = 0; t < callers; ++t) {
        const long until = calls[t].begun.load() + 1;
        for (long ended = calls[t].ended.load(); ended < until; ended = calls[t].ended.load())
            calls[t].ended.wait(ended);
    }
}

void report(const char* when) {
    const std::lock_guard<std::mutex> lock(lateMutex);
    long count = 0;
    std::string byName;
    for (const Late& seen : *late) {
        count += seen.count;
        byName += (byName.empty() ? ": " : ", ") + std::string(seen.name) + " " +
                  std::to_string(seen.count);
    }
    std::printf("%ld libcrypto calls by the library after its exit hook returned, counted %s%s\n",
                count, when, byName.c_str());
    std::fflush(stdout);
    if (count != 0)
        QxTest::fail("the library called libcrypto after its exit hook returned");
}

// Registered after the library's hook: runs before it, and lets the held server go last.
void beforeTheHook() {
    if (!countInBetween)
        return;
    holdAServer.store(true);
    serverHeld.wait(0);
    hookBegins.store(1);
    hookBegins.notify_all();
}

// Registered after OpenSSL's cleanup and before the library's hook: runs between them.
void betweenTheHookAndOpenSslsCleanup() {
    hookReturned.store(true);
    if (!countInBetween)
        return;
    if (OPENSSL_init_crypto(0, nullptr) != 1)
        QxTest::fail("OpenSSL's cleanup runs after the host's handler");
    std::string plain = "untouched";
    if (Qx::PlemvarDecrypt::decrypt(*text, plain) || plain != "untouched")
        QxTest::fail("the library's exit hook ran before the host's handler");
    awaitTheCallsInProgress();
    report("before OpenSSL's cleanup");
}

// Registered before OpenSSL was started: runs after its cleanup.
void afterOpenSslsCleanup() {
    if (countInBetween)
        return;
    if (!hookReturned.load() || OPENSSL_init_crypto(0, nullptr) == 1)
        QxTest::fail("the host's handlers ran on either side of OpenSSL's cleanup");
    awaitTheCallsInProgress();
    report("after OpenSSL's cleanup");
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 3 ? argv[2] : "";
    if (mode != "handlerBetween" && mode != "noDelay")
        QxTest::fail("usage: exitServingHost FOLDER handlerBetween|noDelay");
    countInBetween = mode == "handlerBetween";
    if (std::atexit(afterOpenSslsCleanup) != 0)
        QxTest::fail("atexit");
    const QxTest::LifeKey key(argv[1]);
    // OpenSSL registers its cleanup when it is first started; the library its hook on its
    // first call.
    if (OPENSSL_init_crypto(0, nullptr) != 1 || std::atexit(betweenTheHookAndOpenSslsCleanup) != 0)
        QxTest::fail("OpenSSL starts");
    text = new std::string(key.cipherTextFor("served"));
    QxTest::observeLibraryCalls(reinterpret_cast<const void*>(&Qx::PlemvarDecrypt::decrypt),
                                observe);
    std::string plain;
    if (!Qx::PlemvarDecrypt::decrypt(*text, plain) || plain != "served")
        QxTest::fail("the first call decrypts");
    if (std::atexit(beforeTheHook) != 0)
        QxTest::fail("atexit");
    for (int t = 0; t < callers; ++t) {
        std::thread([t] {
            for (;;) {
                std::string plain;
                ++calls[t].begun;
                Qx::PlemvarDecrypt::decrypt(*text, plain);
                ++calls[t].ended;
                calls[t].ended.notify_all();
                ++allEnded;
                allEnded.notify_all();
            }
        }).detach();
    }
    // Returns while they call.
    for (long ended = allEnded.load(); ended < 100; ended = allEnded.load())
        allEnded.wait(ended);
    return 0;
}
