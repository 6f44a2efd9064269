// SPDX-License-Identifier: Apache-2.0
#include "api/processLife.h"

#include "api/constinit.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>

#if !defined(_WIN32)
#include "api/processIdentity.h"
#include "platform/processPage.h"
#endif

namespace Qx {
namespace PlemvarDecrypt {

namespace {

// Set by the exit hook under the lock.
QX_CONSTINIT std::atomic<bool> closed{false};

#if !defined(_WIN32)
// Set by the library's destructor. Its code unloads before that of libcrypto, on which it depends,
// and the destructor runs before the exit hooks it registered (those run last of its unloading).
QX_CONSTINIT std::atomic<bool> unloading{false};

// Not an initialiser: loading runs none of the library's code.
__attribute__((destructor)) void markUnloading() {
    unloading.store(true);
}
#endif

// Set at the library's process detach, which comes before any later DLL's detach and, under
// Microsoft's runtime, before the library's own exit hook; from then on no call starts.
QX_CONSTINIT std::atomic<bool> ending{false};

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

// What frees the call lock in a child; set before the handler is registered.
QX_CONSTINIT std::atomic<void (*)() noexcept> freeLockInChild{nullptr};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<long>::is_always_lock_free,
              "the fork handlers read words, never a lock");

bool stateIsOurs() noexcept {
    const long self = currentProcess();
    return self != 0 && stateOwner.load() == self && ownerPid.load() == processId() &&
           !refusing.load();
}

// In the child, on its only thread: the lock is left free with none of the parent's waiters
// recorded, whatever state the fork found it in.
void inChild() noexcept {
    if (changing.load())
        refusing.store(true);
    if (auto* const freeLock = freeLockInChild.load())
        freeLock();
    ownerPid.store(processId());
    stateOwner.store(identifyForkChild());
}
#endif

} // namespace

bool libraryClosed() noexcept {
    return closed.load();
}

void closeLibrary() noexcept {
    closed.store(true);
}

void markProcessEnding() noexcept {
    ending.store(true);
}

bool processEnding() noexcept {
    return ending.load();
}

bool libraryUnloading() noexcept {
#if !defined(_WIN32)
    return unloading.load();
#else
    return false;
#endif
}

#if !defined(_WIN32)
bool claimState(void (*freeLock)() noexcept) {
    const long self = identifyProcess(), pid = processId();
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
            freeLockInChild.store(freeLock);
            runInForkChild(inChild);
            stateOwner.store(self);
            stateOwner.notify_all();
            return !refusing.load();
        }
    }
}

bool exitMayWait() noexcept {
    return !ending.load() && stateIsOurs();
}

// The fence keeps every write of the scope after the mark, for a fork to copy in that order.
Changing::Changing() noexcept {
    changing.store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

Changing::~Changing() {
    changing.store(false, std::memory_order_release);
}
#else
bool claimState(void (*)() noexcept) {
    return true;
}

bool exitMayWait() noexcept {
    return !ending.load();
}

Changing::Changing() noexcept {}

Changing::~Changing() {}
#endif

// OpenSSL is started with an option that does nothing more (ATFORK), which registers its cleanup
// at exit; then the exit hook, which thus runs before that cleanup and waits for the call in
// progress, the first one reading the key included.
bool hookExit(void (*closer)()) {
    static const bool running = [closer] {
        OPENSSL_init_crypto(OPENSSL_INIT_ATFORK, nullptr);
        std::atexit(closer);
        return OPENSSL_init_crypto(0, nullptr) == 1;
    }();
    return running;
}

} // namespace PlemvarDecrypt
} // namespace Qx
