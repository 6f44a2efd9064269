// SPDX-License-Identifier: Apache-2.0
// The address waits on Linux: futex calls, which are no cancellation points.
#ifndef QX_PLEMVAR_PLATFORM_LINUX_ADDRESS_WAIT_H
#define QX_PLEMVAR_PLATFORM_LINUX_ADDRESS_WAIT_H

#include <atomic>
#include <cerrno>
#include <cstdint>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace Qx {
namespace PlemvarDecrypt {

namespace linuxFutex {

// A 32-bit target with a 64-bit time_t (_TIME_BITS=64) has the kernel's 64-bit timespec, which
// only SYS_futex_time64 reads (Linux 5.1 and later); SYS_futex there takes the old 32-bit one.
#if defined(SYS_futex_time64) && defined(SYS_futex)
constexpr bool splitTime = sizeof(time_t) > sizeof(long);
#else
constexpr bool splitTime = false;
#endif

struct OldTimespec { // the 32-bit kernel's own
    long tv_sec;
    long tv_nsec;
};

// Set once a kernel without SYS_futex_time64 said so: every later call takes the old one.
inline std::atomic<bool> noTime64{false};

inline long call(std::atomic<std::uint32_t>& word, int operation, std::uint32_t value,
                 const timespec* deadline) noexcept {
    auto* const address = reinterpret_cast<std::uint32_t*>(&word);
#if defined(SYS_futex_time64) && defined(SYS_futex)
    if constexpr (splitTime) {
        if (!noTime64.load(std::memory_order_relaxed)) {
            const long result = syscall(SYS_futex_time64, address, operation, value, deadline,
                                        nullptr, FUTEX_BITSET_MATCH_ANY);
            if (result != -1 || errno != ENOSYS)
                return result;
            noTime64.store(true, std::memory_order_relaxed);
        }
        // Deadlines past 2038 do not fit: they are clamped, and the caller looks again.
        OldTimespec old{};
        if (deadline != nullptr) {
            constexpr long long last = 0x7fffffff;
            old.tv_sec = static_cast<long>(deadline->tv_sec < last ? deadline->tv_sec : last);
            old.tv_nsec = static_cast<long>(deadline->tv_nsec);
        }
        return syscall(SYS_futex, address, operation, value, deadline != nullptr ? &old : nullptr,
                       nullptr, FUTEX_BITSET_MATCH_ANY);
    }
#endif
    return syscall(SYS_futex, address, operation, value, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

} // namespace linuxFutex

inline void waitWhileEqual(std::atomic<std::uint32_t>& word, std::uint32_t old) noexcept {
    linuxFutex::call(word, FUTEX_WAIT_PRIVATE, old, nullptr);
}

inline void waitWhileEqualUntil(std::atomic<std::uint32_t>& word, std::uint32_t old,
                                std::int64_t deadline) noexcept {
    if (deadline - steadyNanos() <= 0)
        return;
    timespec at{};
    at.tv_sec = static_cast<time_t>(deadline / 1000000000);
    at.tv_nsec = static_cast<long>(deadline % 1000000000);
    linuxFutex::call(word, FUTEX_WAIT_BITSET_PRIVATE, old, &at); // CLOCK_MONOTONIC, absolute
}

inline void wakeOneWaiting(std::atomic<std::uint32_t>& word) noexcept {
    linuxFutex::call(word, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

inline void wakeAllWaiting(std::atomic<std::uint32_t>& word) noexcept {
    linuxFutex::call(word, FUTEX_WAKE_PRIVATE, 0x7fffffff, nullptr);
}

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
