// SPDX-License-Identifier: Apache-2.0
// A call is never cancelled halfway: the first one takes OpenSSL's locks and builds the key, and a
// thread cancelled there would leave a lock held and every later call waiting on it.
#ifndef QX_PLEMVAR_API_NO_CANCELLATION_H
#define QX_PLEMVAR_API_NO_CANCELLATION_H

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace Qx {
namespace PlemvarDecrypt {

// Holds the calling thread's deferred cancellation off for one scope and gives the caller back
// its own state on every way out; a cancellation asked for meanwhile acts at the caller's next
// cancellation point. Asynchronous cancellation is undefined in a call, as POSIX has it for
// anything but a few functions.
class NoCancellation {
public:
#if defined(_WIN32)
    NoCancellation() noexcept {}
#else
    NoCancellation() noexcept {
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &callersState_);
    }
    ~NoCancellation() {
        pthread_setcancelstate(callersState_, nullptr);
    }
#endif
    NoCancellation(const NoCancellation&) = delete;
    NoCancellation& operator=(const NoCancellation&) = delete;

private:
#if !defined(_WIN32)
    int callersState_ = PTHREAD_CANCEL_ENABLE;
#endif
};

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
