// SPDX-License-Identifier: Apache-2.0
// The exported call: one lock, the block size from the key holder, a zero-filled buffer that
// the block's plaintext is decrypted into, and the plaintext handed back as text. The library's
// life in the host (exit, fork) is processLife's.
#include "Qx/PlemvarDecrypt.h"

#include "api/CombiningLock.h"
#include "api/callersErrors.h"
#include "api/carriedException.h"
#include "api/constinit.h"
#include "api/errorQueue.h"
#include "api/noCancellation.h"
#include "api/processKey.h"
#include "api/processLife.h"
#include "cipher/KeyHolder.h"
#include "cipher/decodeBase64.h"
#include "cipher/wipe.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace Qx {
namespace PlemvarDecrypt {

namespace {

// One call, or the exit hook, as whichever thread serves it runs it; the owner reads the outcome.
struct Call {
    std::string_view text; // up to its first zero byte
    bool closing = false;  // the exit hook
    bool decrypted = false;
    std::string plain; // wiped by the owner
    CarriedException raised;
    // The serving thread's own error queue, set aside once while it serves, on its own call.
    std::optional<ErrorQueueKeeper> queue;

    bool run(Call& server) noexcept;
    void endService() noexcept;
};

// Every call and the exit hook pass through this lock; a fork child finds it free.
QX_CONSTINIT CombiningLock<Call> decryptLock;

// The longest text a block can have, plus one; 0 until the key holder is built. Fixed then.
QX_CONSTINIT std::atomic<std::size_t> longestTextPlusOne{0};

// Set once the key holder exists; the exit hook, registered before it, frees no key till then.
QX_CONSTINIT std::atomic<bool> keyBuilt{false};

void freeLockInChild() noexcept {
    decryptLock.resetInChild();
}

// Waits for the call in progress, so that neither freeing the key nor OpenSSL's own exit
// cleanup, which runs after this hook, can run under a call. First in line, whatever this
// thread's priority: callers that keep the lock busy cannot hold the process's end up. A fork
// child that may not use the state takes nothing and leaves the key to the process's end.
void closeAtExit() {
    if (!exitMayWait()) {
        closeLibrary();
        return;
    }
    Call closing;
    closing.closing = true;
    CombiningLock<Call>::Request request(closing);
    decryptLock.serve(request, true);
}

// The holder, built on the first call; the exit hook exists by then.
const KeyHolder& openHolder() {
    static const KeyHolder& holder = []() -> const KeyHolder& {
        const KeyHolder& built = keyHolder();
        keyBuilt.store(true);
        const auto block = static_cast<std::size_t>(built.blockSize);
        longestTextPlusOne.store((block * 4 + 2) / 3 + 1);
        return built;
    }();
    return holder;
}

bool overLong(std::size_t length) {
    const std::size_t limit = longestTextPlusOne.load();
    return limit != 0 && length >= limit;
}

// With no buffer: the block size. With one (of at least that size): the plaintext of `text`
// copied to its start, and its length, or -1 when there is none.
std::int64_t decryptToBuffer(const char* text, char* buffer) {
    const KeyHolder& holder = openHolder();
    if (buffer == nullptr)
        return holder.blockSize;

    std::string plain = holder.decryptBlock(std::string(text));
    const WipeOnExit wipePlain(plain);
    if (plain.empty())
        return -1;
    std::memcpy(buffer, plain.data(), plain.size());
    return static_cast<std::int64_t>(plain.size());
}

// Run by the serving thread, this call's or another's, one at a time. False where it must run
// on its own thread instead: this server's error queue could not be set aside, which fails the
// server's own call only.
bool decryptUnderLock(Call& call, Call& server) {
    const Changing changes;
    if (call.closing) {
        closeLibrary();
        if (keyBuilt.load())
            releaseKey();
        return true;
    }
    // Closed, or OpenSSL already cleaned up (at exit, or by the host): nothing of it is touched.
    // Nor once the library is unloading: a first call then may have registered the exit hook
    // after the unloading ran the library's hooks, and OpenSSL's cleanup after it.
    if (libraryClosed() || OPENSSL_init_crypto(0, nullptr) != 1 || !hookExit(closeAtExit) ||
        libraryUnloading())
        return true;
    if (!server.queue)
        server.queue.emplace();
    // A call would lose the server's entries, so none is made here.
    if (!server.queue->kept())
        return &call == &server;

    const char* text = call.text.data();
    const std::int64_t size = decryptToBuffer(text, nullptr);
    if (overLong(call.text.size())) // known only now on the first call; checked by its caller
        return true;
    std::string buffer(static_cast<std::size_t>(size), '\0');
    const WipeOnExit wipeBuffer(buffer);
    if (decryptToBuffer(text, buffer.data()) == -1)
        return true;
    call.plain.assign(buffer.c_str());
    call.decrypted = true;
    return true;
}

bool Call::run(Call& server) noexcept {
    try {
        return decryptUnderLock(*this, server);
    } catch (...) {
        raised.catchCurrent();
        return true;
    }
}

// Put back before the server's own result counts: one that OpenSSL could not take whole fails it.
void Call::endService() noexcept {
    if (queue && !queue->restore())
        decrypted = false;
    queue.reset();
}

} // namespace

bool decrypt(const std::string& cipherText, std::string& plainText) {
    const NoCancellation noCancellation;
    const KeepCallersErrors keepErrors;
    // Once the process has begun to end, whatever exit hooks its runtimes have run by then: the
    // DLLs that OpenSSL needs may be detached already.
    if (libraryClosed() || processEnding() || libraryUnloading() || !claimState(freeLockInChild))
        return false;
    Call call;
    call.text = cipherText.c_str();
    // A text that does not decode fails here, on the caller's own stack, never on a server's.
    checkBase64(call.text);
    // Once the block size is known, an over-long text does not even wait for the lock.
    if (overLong(call.text.size()))
        return false;

    CombiningLock<Call>::Request request(call);
    decryptLock.serve(request);
    const WipeOnExit wipePlain(call.plain);
    call.raised.raiseAgain();
    if (!call.decrypted)
        return false;
    plainText.assign(call.plain);
    return true;
}

} // namespace PlemvarDecrypt
} // namespace Qx
