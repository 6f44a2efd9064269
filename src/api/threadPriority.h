// SPDX-License-Identifier: Apache-2.0
// How low the calling thread's scheduling priority is, as one number that grows as priority
// falls, so that the lock can tell callers that may not get a CPU for long beside the others.
// Linux: the thread's nice value (-20 to 19; nice is per thread there), and 40 for SCHED_IDLE.
// Windows: the thread's priority, negated (THREAD_PRIORITY_IDLE is 15). Two system calls on
// Linux, one on Windows; where neither answers, 0.
#ifndef QX_PLEMVAR_API_THREAD_PRIORITY_H
#define QX_PLEMVAR_API_THREAD_PRIORITY_H

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>
#include <sys/resource.h>

#include <cerrno>
#endif

namespace Qx {
namespace PlemvarDecrypt {

inline int threadLowness() noexcept {
#if defined(_WIN32)
    const int priority = GetThreadPriority(GetCurrentThread());
    return priority == THREAD_PRIORITY_ERROR_RETURN ? 0 : -priority;
#elif defined(__linux__)
    if (sched_getscheduler(0) == SCHED_IDLE)
        return 40;
    const int saved = errno;
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0); // the calling thread
    const int lowness = errno == 0 ? nice : 0;
    errno = saved; // the host's
    return lowness;
#else
    return 0;
#endif
}

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
