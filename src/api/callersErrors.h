// SPDX-License-Identifier: Apache-2.0
// The calling thread's errno, and its last error on Windows, are the host's: a call, whether it
// waits, serves other callers or reads the key, gives them back as it found them.
#ifndef QX_PLEMVAR_API_CALLERS_ERRORS_H
#define QX_PLEMVAR_API_CALLERS_ERRORS_H

#include <cerrno>

#if defined(_WIN32)
#include "platform/windowsApi.h"
#endif

namespace Qx {
namespace PlemvarDecrypt {

class KeepCallersErrors {
public:
    KeepCallersErrors() noexcept = default;
    KeepCallersErrors(const KeepCallersErrors&) = delete;
    KeepCallersErrors& operator=(const KeepCallersErrors&) = delete;
    ~KeepCallersErrors() {
#if defined(_WIN32)
        SetLastError(lastError);
#endif
        errno = saved;
    }

private:
    int saved = errno;
#if defined(_WIN32)
    DWORD lastError = GetLastError();
#endif
};

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
