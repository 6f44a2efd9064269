// SPDX-License-Identifier: Apache-2.0
// The library's life in the host: the hook that closes it at exit, the state a fork child may
// or may not use, and the process's end on Windows. The call (decrypt.cpp) asks here before it
// touches anything.
#ifndef QX_PLEMVAR_API_PROCESS_LIFE_H
#define QX_PLEMVAR_API_PROCESS_LIFE_H

namespace Qx {
namespace PlemvarDecrypt {

// Closed by the exit hook (under the call lock): from then on every call fails without
// touching OpenSSL.
bool libraryClosed() noexcept;
void closeLibrary() noexcept;

// The process is ending and its other threads are gone, perhaps in the middle of a call: from
// now on every call fails without touching OpenSSL (a later DLL's detach may still call), and the
// exit hook closes the library without waiting for the lock and leaves the key to the process's
// end. Set by the Windows entry point.
void markProcessEnding() noexcept;
bool processEnding() noexcept;

// The library's code is being unloaded (its destructor ran, at dlclose or in the exit's unloading
// of every library, after the exit handlers), before its exit hook runs there: a call that
// starts now, or a first call that registered the hook only now, too late for it to run, must
// touch no more of OpenSSL, whose cleanup may yet run at libcrypto's own unloading. Never set
// under Windows, whose DLL detach is markProcessEnding's.
bool libraryUnloading() noexcept;

// Whether this process may use the state, after registering the fork handler once per process,
// before the call lock is first taken, so that no process takes it without the handler. The
// handler runs `freeLock` in every fork child, on its only thread.
bool claimState(void (*freeLock)() noexcept);

// Whether the exit hook may close the state under the lock: not in a fork child that may not use
// it, nor once the process is ending. Reads words only.
bool exitMayWait() noexcept;

// Once, before anything else of OpenSSL is touched: registers `closer` to run at exit before
// OpenSSL's own cleanup. False once an exit that began before the hook existed has cleaned
// OpenSSL up.
bool hookExit(void (*closer)());

// Marks the state as changing for one scope, under the lock: a fork child that finds it so
// refuses every call.
class Changing {
public:
    Changing() noexcept;
    ~Changing();
    Changing(const Changing&) = delete;
    Changing& operator=(const Changing&) = delete;
};

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
