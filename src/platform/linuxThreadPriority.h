// SPDX-License-Identifier: Apache-2.0
// Thread priorities on Linux, where policy and nice value are each thread's own.
#ifndef QX_PLEMVAR_PLATFORM_LINUX_THREAD_PRIORITY_H
#define QX_PLEMVAR_PLATFORM_LINUX_THREAD_PRIORITY_H

#include <cerrno>

#include <sched.h>
#include <sys/resource.h>

namespace Qx {
namespace PlemvarDecrypt {

inline ThreadRank currentThreadRank() noexcept {
    const int saved = errno;
    const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    ThreadRank rank = ThreadRank::normal;
    if (policy == SCHED_FIFO || policy == SCHED_RR)
        rank = ThreadRank::realTime;
    else if (policy == SCHED_IDLE)
        rank = ThreadRank::low;
    else {
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, 0); // this thread's
        if (errno == 0 && nice >= 10)
            rank = ThreadRank::low;
    }
    errno = saved;
    return rank;
}

// A thread under SCHED_BATCH or SCHED_IDLE keeps its CPU when it wakes another: the woken one
// waits for the end of its slice.
inline bool wakingPreemptsThisThread() noexcept {
    const int saved = errno;
    const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    errno = saved;
    return policy != SCHED_BATCH && policy != SCHED_IDLE;
}

inline void giveWayToTheWoken() noexcept {
    const int saved = errno;
    sched_yield();
    errno = saved;
}

// SCHED_IDLE to SCHED_OTHER, and nice down to 0, need CAP_SYS_NICE or a high enough
// RLIMIT_NICE; without them the thread stays as it is. Going back is always allowed. Another
// thread that changes this one's priority meanwhile is overruled when the scope ends.
class RaisedToNormal {
public:
    explicit RaisedToNormal(bool raise) noexcept {
        if (!raise)
            return;
        const int saved = errno;
        policy_ = sched_getscheduler(0);
        errno = 0;
        nice_ = getpriority(PRIO_PROCESS, 0);
        const bool niceKnown = errno == 0;
        const int plain = policy_ & ~SCHED_RESET_ON_FORK;
        const sched_param none{};
        if (plain == SCHED_IDLE)
            policyRaised_ =
                sched_setscheduler(0, SCHED_OTHER | (policy_ & SCHED_RESET_ON_FORK), &none) == 0;
        if (niceKnown && nice_ > 0 &&
            (plain == SCHED_OTHER || plain == SCHED_BATCH || policyRaised_))
            niceRaised_ = setpriority(PRIO_PROCESS, 0, 0) == 0;
        errno = saved;
    }
    ~RaisedToNormal() {
        if (!policyRaised_ && !niceRaised_)
            return;
        const int saved = errno;
        if (niceRaised_)
            setpriority(PRIO_PROCESS, 0, nice_);
        if (policyRaised_) {
            const sched_param none{};
            sched_setscheduler(0, policy_, &none);
        }
        errno = saved;
    }
    RaisedToNormal(const RaisedToNormal&) = delete;
    RaisedToNormal& operator=(const RaisedToNormal&) = delete;

private:
    int policy_ = 0;
    int nice_ = 0;
    bool policyRaised_ = false;
    bool niceRaised_ = false;
};

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
