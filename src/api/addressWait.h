// SPDX-License-Identifier: Apache-2.0
// Sleeping until a 32-bit word changes or a steady-clock deadline passes (a wait may return
// early: the caller looks again), and waking by address. Linux: futex calls, no cancellation
// points. Windows: WaitOnAddress, timed in system ticks (MinGW's atomic wait can lose a wake-up).
#ifndef QX_PLEMVAR_API_ADDRESS_WAIT_H
#define QX_PLEMVAR_API_ADDRESS_WAIT_H

#include <atomic>
#include <chrono>
#include <cstdint>

#if defined(_WIN32)
#include "platform/windowsApi.h"
#elif defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

namespace Qx {
namespace PlemvarDecrypt {

inline std::int64_t steadyNanos() noexcept {
    return std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
}

#if defined(__linux__)
inline void futex(std::atomic<std::uint32_t>& word, int operation, std::uint32_t value,
                  const timespec* deadline = nullptr) noexcept {
    // A 32-bit target with a 64-bit time_t (_TIME_BITS=64) has the kernel's 64-bit timespec,
    // which only SYS_futex_time64 reads; SYS_futex there takes the old 32-bit one.
#if defined(SYS_futex_time64)
    constexpr long call = sizeof(time_t) > sizeof(long) ? SYS_futex_time64 : SYS_futex;
#else
    constexpr long call = SYS_futex;
#endif
    syscall(call, reinterpret_cast<std::uint32_t*>(&word), operation, value, deadline, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}
#endif

inline void waitWhileEqual(std::atomic<std::uint32_t>& word, std::uint32_t old) noexcept {
#if defined(_WIN32)
    WaitOnAddress(&word, &old, sizeof old, INFINITE);
#else
    futex(word, FUTEX_WAIT_PRIVATE, old);
#endif
}

inline void waitWhileEqualUntil(std::atomic<std::uint32_t>& word, std::uint32_t old,
                                std::int64_t deadline) noexcept {
    const std::int64_t left = deadline - steadyNanos();
    if (left <= 0)
        return;
#if defined(_WIN32)
    const std::int64_t millis = (left + 999999) / 1000000; // rounded up: never early
    WaitOnAddress(&word, &old, sizeof old,
                  static_cast<DWORD>(millis < 0x7ffffffe ? millis : 0x7ffffffe));
#else
    timespec at{};
    at.tv_sec = static_cast<time_t>(deadline / 1000000000);
    at.tv_nsec = static_cast<long>(deadline % 1000000000);
    futex(word, FUTEX_WAIT_BITSET_PRIVATE, old, &at);
#endif
}

inline void wakeOneWaiting(std::atomic<std::uint32_t>& word) noexcept {
#if defined(_WIN32)
    WakeByAddressSingle(&word);
#else
    futex(word, FUTEX_WAKE_PRIVATE, 1);
#endif
}

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
