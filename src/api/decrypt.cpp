// SPDX-License-Identifier: Apache-2.0
// The exported call: one lock, the block size from the key holder, a zero-filled buffer that
// the block's plaintext is decrypted into, and the plaintext handed back as text. Around it, the
// library's life in the host: the hooks for exit and fork, and the closed state after exit.
#include "Qx/PlemvarDecrypt.h"

#include "api/CombiningLock.h"
#include "api/callersErrors.h"
#include "api/constinit.h"
#include "api/errorQueue.h"
#include "api/noCancellation.h"
#include "api/processEnd.h"
#include "api/processKey.h"
#include "cipher/KeyHolder.h"
#include "cipher/decodeBase64.h"
#include "cipher/wipe.h"

#include <boost/archive/iterators/dataflow_exception.hpp>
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

#if !defined(_WIN32)
#include "api/processIdentity.h"

#include <pthread.h>
#include <unistd.h>
#endif

namespace Qx {
namespace PlemvarDecrypt {

namespace {

// One call, or the exit hook, as whichever thread serves it runs it; the owner reads the outcome.
struct Call {
    std::string_view text; // up to its first zero byte
    bool closing = false;  // the exit hook
    bool decrypted = false;
    std::string plain; // wiped by the owner
    // What the call raised, for the owner to raise again: the two that the call may raise, by
    // kind (an exception_ptr rethrown in another thread is not sound under every runtime, Wine's
    // msvcp140 among them), anything else as it is.
    enum class Raised { nothing, notBase64, outOfMemory, other } raised = Raised::nothing;
    boost::archive::iterators::dataflow_exception::exception_code notBase64{};
    std::exception_ptr other;
    // The serving thread's own error queue, set aside once while it serves, on its own call.
    std::optional<ErrorQueueKeeper> queue;

    void run(Call& server) noexcept;
    void endService() noexcept;
};

// Every call and the exit hook pass through this lock; a fork child finds it free.
QX_CONSTINIT CombiningLock<Call> decryptLock;

// Set by the exit hook under the lock; from then on every call fails without touching OpenSSL.
QX_CONSTINIT std::atomic<bool> closed{false};

// The longest text a block can have, plus one; 0 until the key holder is built. Fixed then.
QX_CONSTINIT std::atomic<std::size_t> longestTextPlusOne{0};

// The process ends with no other thread left (Windows ends them first, perhaps inside a call).
// Set at the library's process detach, which comes before any later DLL's detach and, under
// Microsoft's runtime, before the library's own exit hook; from then on no call starts.
QX_CONSTINIT std::atomic<bool> processEnding{false};

// Set once the key holder exists; the exit hook, registered before it, frees no key till then.
QX_CONSTINIT std::atomic<bool> keyBuilt{false};

#if !defined(_WIN32)
// A fork copies the state as it stands, without the threads that were changing it: a call in
// progress leaves the key holder's first build, the RSA object with its blinding and locks,
// OpenSSL's own locks and the lock's words half-changed, or held for good, in the child. Nothing
// is done before a fork: the host's own fork handlers may be waiting there for a lock of its own
// that a caller holds while it waits for ours. The child decides in its handler, from words
// alone: one forked while a call was in progress refuses every call, as do its own children,
// since even reading its key afresh would take OpenSSL's locks.

// Set under the lock while a call or the exit hook may change the state.
QX_CONSTINIT std::atomic<bool> changing{false};

// Set in a child that found the state changing, and inherited by its own children.
QX_CONSTINIT std::atomic<bool> refusing{false};

// Whose the state is, by the process's number (api/processIdentity.h; its pid where the kernel
// gives the library no page that a fork wipes). 0: nobody's yet; -number: that process is
// registering the fork handler, before anybody takes the lock; number: the process that may use
// it, where the handler is registered (it registered it, or the handler adopted the state in the
// child). A process that finds another's number ran no handler of the library's at its fork (a
// fork under way while the first call registered it, _Fork, clone, or pthread_atfork out of
// memory), whatever its pid: a thread it lacks may hold the lock, so it refuses its calls; its
// own children decide as any child does.
QX_CONSTINIT std::atomic<long> stateOwner{0};

// The pid of the process that registered or adopted the state. The page that a fork wipes may not
// be wiped (an emulator such as qemu-user takes madvise for a hint): the pid still tells a forked
// child then, as it did before there was a page.
QX_CONSTINIT std::atomic<long> ownerPid{0};

long ourPid() noexcept {
    return static_cast<long>(getpid());
}

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<long>::is_always_lock_free,
              "the fork handlers read words, never a lock");

// Marks the state as changing for one scope, under the lock. The fence keeps every write of the
// scope after the mark, for a fork to copy in that order.
class Changing {
public:
    Changing() noexcept {
        changing.store(true);
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    ~Changing() { changing.store(false, std::memory_order_release); }
    Changing(const Changing&) = delete;
    Changing& operator=(const Changing&) = delete;
};

// Whether this process may use the state; reads words only, as the exit hook of a child must.
bool stateIsOurs() noexcept {
    const long self = currentProcess();
    return self != 0 && stateOwner.load() == self && ownerPid.load() == ourPid() &&
           !refusing.load();
}
#else
class Changing {
public:
    Changing() noexcept {}
};

bool stateIsOurs() noexcept {
    return true;
}
#endif

// Waits for the call in progress, so that neither freeing the key nor OpenSSL's own exit
// cleanup, which runs after this hook, can run under a call. First in line, whatever this
// thread's priority: callers that keep the lock busy cannot hold the process's end up. A fork
// child that may not use the state takes nothing and leaves the key to the process's end.
void closeAtExit() {
    if (processEnding.load() || !stateIsOurs()) {
        closed.store(true);
        return;
    }
    Call closing;
    closing.closing = true;
    CombiningLock<Call>::Request request(closing);
    decryptLock.serve(request, true);
}

#if !defined(_WIN32)
// In the child, on its only thread: the lock is left free with none of the parent's waiters
// recorded, whatever state the fork found it in.
void inChild() noexcept {
    if (changing.load())
        refusing.store(true);
    decryptLock.resetInChild();
    ownerPid.store(ourPid());
    stateOwner.store(identifyForkChild());
}

// As stateIsOurs, after registering the fork handler once per process, before the lock is first
// taken, so that no process takes it without the handler. The process is numbered first.
bool claimState() {
    const long self = identifyProcess(), pid = ourPid();
    for (long seen = stateOwner.load();; seen = stateOwner.load()) {
        const bool samePid = ownerPid.load() == pid;
        if (seen == self)
            return samePid && !refusing.load();
        if (seen == -self && samePid) { // another thread of this process is registering it
            stateOwner.wait(seen);
            continue;
        }
        if (seen > 0)
            return false;
        // None yet, or a registration whose thread a fork left behind: nobody took the lock.
        ownerPid.store(pid);
        if (stateOwner.compare_exchange_strong(seen, -self)) {
            pthread_atfork(nullptr, nullptr, inChild);
            stateOwner.store(self);
            stateOwner.notify_all();
            return !refusing.load();
        }
    }
}
#else
bool claimState() {
    return true;
}
#endif

// Once, before anything else of OpenSSL is touched: OpenSSL is started with an option that does
// nothing more (ATFORK), which registers its cleanup at exit; then the exit hook, which thus runs
// before that cleanup and waits for the call in progress, the first one reading the key
// included. False once an exit that began before the hook existed has cleaned OpenSSL up.
bool hookExit() {
    static const bool running = [] {
        OPENSSL_init_crypto(OPENSSL_INIT_ATFORK, nullptr);
        std::atexit(closeAtExit);
        return OPENSSL_init_crypto(0, nullptr) == 1;
    }();
    return running;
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

// Longer than any block's text: refused undecoded, after raising the decoding failure wherever
// decoding it would.
bool refuseOverLong(std::string_view text) {
    checkBase64(text);
    return false;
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

// Run by the serving thread, this call's or another's, one at a time.
void decryptUnderLock(Call& call, Call& server) {
    const Changing changes;
    if (call.closing) {
        closed.store(true);
        if (keyBuilt.load())
            releaseKey();
        return;
    }
    // Closed, or OpenSSL already cleaned up (at exit, or by the host): nothing of it is touched.
    if (closed.load() || OPENSSL_init_crypto(0, nullptr) != 1 || !hookExit())
        return;
    if (!server.queue)
        server.queue.emplace();
    // The server's entries could not be set aside: a call would lose them, so none is made.
    if (!server.queue->kept())
        return;

    const char* text = call.text.data();
    const std::int64_t size = decryptToBuffer(text, nullptr);
    if (overLong(call.text.size())) {
        refuseOverLong(call.text);
        return;
    }
    std::string buffer(static_cast<std::size_t>(size), '\0');
    const WipeOnExit wipeBuffer(buffer);
    if (decryptToBuffer(text, buffer.data()) == -1)
        return;
    call.plain.assign(buffer.c_str());
    call.decrypted = true;
}

void Call::run(Call& server) noexcept {
    try {
        decryptUnderLock(*this, server);
    } catch (const boost::archive::iterators::dataflow_exception& error) {
        raised = Raised::notBase64;
        notBase64 = error.code;
    } catch (const std::bad_alloc&) {
        raised = Raised::outOfMemory;
    } catch (...) {
        raised = Raised::other;
        other = std::current_exception();
    }
}

// Put back before the server's own result counts: one that OpenSSL could not take whole fails it.
void Call::endService() noexcept {
    if (queue && !queue->restore())
        decrypted = false;
    queue.reset();
}

} // namespace

void markProcessEnding() noexcept {
    processEnding.store(true);
}

bool decrypt(const std::string& cipherText, std::string& plainText) {
    const NoCancellation noCancellation;
    const KeepCallersErrors keepErrors;
    // Once the process has begun to end, whatever exit hooks its runtimes have run by then: the
    // DLLs that OpenSSL needs may be detached already.
    if (closed.load() || processEnding.load() || !claimState())
        return false;
    Call call;
    call.text = cipherText.c_str();
    // Once the block size is known, an over-long text does not even wait for the lock.
    if (overLong(call.text.size()))
        return refuseOverLong(call.text);

    CombiningLock<Call>::Request request(call);
    decryptLock.serve(request);
    const WipeOnExit wipePlain(call.plain);
    switch (call.raised) {
    case Call::Raised::nothing:
        break;
    case Call::Raised::notBase64:
        throw boost::archive::iterators::dataflow_exception(call.notBase64);
    case Call::Raised::outOfMemory:
        throw std::bad_alloc();
    case Call::Raised::other:
        std::rethrow_exception(call.other);
    }
    if (!call.decrypted)
        return false;
    plainText.assign(call.plain);
    return true;
}

} // namespace PlemvarDecrypt
} // namespace Qx
