// SPDX-License-Identifier: Apache-2.0
// The address waits on Windows: WaitOnAddress, timed in system ticks (MinGW's atomic wait can
// lose a wake-up).
#ifndef QX_PLEMVAR_PLATFORM_WINDOWS_ADDRESS_WAIT_H
#define QX_PLEMVAR_PLATFORM_WINDOWS_ADDRESS_WAIT_H

#include "platform/windowsApi.h"

#include <atomic>
#include <cstdint>

namespace Qx {
namespace PlemvarDecrypt {

inline void waitWhileEqual(std::atomic<std::uint32_t>& word, std::uint32_t old) noexcept {
    WaitOnAddress(&word, &old, sizeof old, INFINITE);
}

inline void waitWhileEqualUntil(std::atomic<std::uint32_t>& word, std::uint32_t old,
                                std::int64_t deadline) noexcept {
    const std::int64_t left = deadline - steadyNanos();
    if (left <= 0)
        return;
    const std::int64_t millis = (left + 999999) / 1000000; // rounded up: never early
    WaitOnAddress(&word, &old, sizeof old,
                  static_cast<DWORD>(millis < 0x7ffffffe ? millis : 0x7ffffffe));
}

inline void wakeOneWaiting(std::atomic<std::uint32_t>& word) noexcept {
    WakeByAddressSingle(&word);
}

inline void wakeAllWaiting(std::atomic<std::uint32_t>& word) noexcept {
    WakeByAddressAll(&word);
}

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
