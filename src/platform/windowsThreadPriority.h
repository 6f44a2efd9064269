// SPDX-License-Identifier: Apache-2.0
// Thread priorities on Windows.
#ifndef QX_PLEMVAR_PLATFORM_WINDOWS_THREAD_PRIORITY_H
#define QX_PLEMVAR_PLATFORM_WINDOWS_THREAD_PRIORITY_H

#include "platform/windowsApi.h"

namespace Qx {
namespace PlemvarDecrypt {

inline ThreadRank currentThreadRank() noexcept {
    const DWORD saved = GetLastError();
    const int priority = GetThreadPriority(GetCurrentThread());
    ThreadRank rank = ThreadRank::normal;
    if (priority == THREAD_PRIORITY_TIME_CRITICAL)
        rank = ThreadRank::realTime;
    else if (priority == THREAD_PRIORITY_IDLE ||
             GetPriorityClass(GetCurrentProcess()) == IDLE_PRIORITY_CLASS)
        rank = ThreadRank::low;
    SetLastError(saved);
    return rank;
}

// A woken thread gets a priority boost that takes the CPU.
inline bool wakingPreemptsThisThread() noexcept {
    return true;
}

inline void giveWayToTheWoken() noexcept {
    SwitchToThread();
}

// An idle thread back to normal: any thread may set its own priority within its class.
class RaisedToNormal {
public:
    explicit RaisedToNormal(bool raise) noexcept {
        if (!raise)
            return;
        const DWORD saved = GetLastError();
        priority_ = GetThreadPriority(GetCurrentThread());
        if (priority_ == THREAD_PRIORITY_IDLE)
            raised_ = SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL) != 0;
        SetLastError(saved);
    }
    ~RaisedToNormal() {
        if (!raised_)
            return;
        const DWORD saved = GetLastError();
        SetThreadPriority(GetCurrentThread(), priority_);
        SetLastError(saved);
    }
    RaisedToNormal(const RaisedToNormal&) = delete;
    RaisedToNormal& operator=(const RaisedToNormal&) = delete;

private:
    int priority_ = 0;
    bool raised_ = false;
};

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
