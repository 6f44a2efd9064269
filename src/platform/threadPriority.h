// SPDX-License-Identifier: Apache-2.0
// The calling thread's priority as the call lock ranks it, and raising a low thread to normal
// for a while where the system lets it. One file per system below.
#ifndef QX_PLEMVAR_PLATFORM_THREAD_PRIORITY_H
#define QX_PLEMVAR_PLATFORM_THREAD_PRIORITY_H

namespace Qx {
namespace PlemvarDecrypt {

// Low: SCHED_IDLE or nice 10 or more (per thread on Linux), the idle priority or the whole
// process in the idle class on Windows. Real time: SCHED_FIFO or SCHED_RR, the time-critical
// priority. Ordered: a higher rank is served first.
enum class ThreadRank { low = 0, normal = 1, realTime = 2 };

// Each system's file defines, all noexcept and leaving errno or the last error as they were:
//   ThreadRank currentThreadRank();
//   bool wakingPreemptsThisThread(); // whether a thread the caller wakes may take its CPU
//   void giveWayToTheWoken();        // lets the threads it woke run before it goes on
//   class RaisedToNormal; // for its scope, a low thread runs at normal priority where the
//                         // system lets an unprivileged thread go back to it; as it was after

} // namespace PlemvarDecrypt
} // namespace Qx

#if defined(__linux__)
#include "platform/linuxThreadPriority.h"
#elif defined(_WIN32)
#include "platform/windowsThreadPriority.h"
#else
#error                                                                                             \
    "the call lock ranks threads by priority: sched_getscheduler (Linux) or GetThreadPriority (Windows); none here"
#endif

#endif
