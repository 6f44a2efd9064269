// SPDX-License-Identifier: Apache-2.0
// How the Windows entry point tells the exit hook that the process is ending.
#ifndef QX_PLEMVAR_API_PROCESS_END_H
#define QX_PLEMVAR_API_PROCESS_END_H

namespace Qx {
namespace PlemvarDecrypt {

// The process is ending and its other threads are gone, perhaps in the middle of a call: from
// now on every call fails without touching OpenSSL (a later DLL's detach may still call), and the
// exit hook closes the library without waiting for the lock and leaves the key to the process's
// end.
void markProcessEnding() noexcept;

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
