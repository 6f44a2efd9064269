// SPDX-License-Identifier: Apache-2.0
// Sleeping until a 32-bit word changes, or until a deadline on the steady clock, and waking its
// sleepers. Every wait may return early; the caller looks again.
//
// Linux: futex system calls on the word itself. Neither is a cancellation point, so a host's
// pthread_cancel never ends a thread in the middle of the lock's bookkeeping, and a timed wait
// counts to an absolute CLOCK_MONOTONIC deadline, which is the steady clock's.
//
// Windows: WaitOnAddress, whose timeout counts in milliseconds on the system's tick (15.6 ms by
// default): timed waits here are only backstops and polls, for which that is fine, and no kernel
// object is made for any wait. (MinGW's libstdc++ builds atomic wait on a condition variable that
// it checks the word outside of, and a wake-up that falls in between is lost.)
#ifndef QX_PLEMVAR_API_ADDRESS_WAIT_H
#define QX_PLEMVAR_API_ADDRESS_WAIT_H

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#elif defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#else
#include <thread>
#endif

namespace Qx {
namespace PlemvarDecrypt {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

// Nanoseconds on the steady clock, the time base of every deadline here.
inline std::int64_t steadyNanos() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The caller's errno, and its last error on Windows, which the system calls here may overwrite
// (a timeout, an interruption), given back on leaving.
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

// Returns when `word` may no longer hold `old`.
inline void waitWhileEqual(std::atomic<std::uint32_t>& word, std::uint32_t old) noexcept {
    const KeepCallersErrors keep;
#if defined(_WIN32)
    WaitOnAddress(&word, &old, sizeof old, INFINITE);
#elif defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, old, nullptr,
            nullptr, 0);
#else
    word.wait(old);
#endif
}

// Returns when `word` may no longer hold `old`, or at `deadline` (steadyNanos()) at the latest.
inline void waitWhileEqualUntil(std::atomic<std::uint32_t>& word, std::uint32_t old,
                                std::int64_t deadline) noexcept {
    const KeepCallersErrors keep;
#if defined(_WIN32)
    const std::int64_t left = deadline - steadyNanos();
    if (left <= 0)
        return;
    const std::int64_t millis = (left + 999999) / 1000000; // rounded up: never early
    WaitOnAddress(&word, &old, sizeof old,
                  static_cast<DWORD>(millis < 0x7ffffffe ? millis : 0x7ffffffe));
#elif defined(__linux__)
    if (deadline <= steadyNanos())
        return;
    // A 32-bit target with a 64-bit time_t (_TIME_BITS=64) has the kernel's 64-bit timespec,
    // which only SYS_futex_time64 reads; SYS_futex there takes the old 32-bit one.
    timespec at{};
    at.tv_sec = static_cast<time_t>(deadline / 1000000000);
    at.tv_nsec = static_cast<long>(deadline % 1000000000);
#if defined(SYS_futex_time64)
    constexpr long futexCall = sizeof(time_t) > sizeof(long) ? SYS_futex_time64 : SYS_futex;
#else
    constexpr long futexCall = SYS_futex;
#endif
    syscall(futexCall, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, old, &at,
            nullptr, FUTEX_BITSET_MATCH_ANY);
#else
    // No timed wait on the word here: a short sleep, after which the caller looks again.
    if (word.load() == old) {
        const std::int64_t left = deadline - steadyNanos();
        if (left > 0)
            std::this_thread::sleep_for(std::chrono::nanoseconds(left < 100000 ? left : 100000));
    }
#endif
}

inline void wakeAllWaiting(std::atomic<std::uint32_t>& word) noexcept {
    const KeepCallersErrors keep;
#if defined(_WIN32)
    WakeByAddressAll(&word);
#elif defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX,
            nullptr, nullptr, 0);
#else
    word.notify_all();
#endif
}

// Wakes one sleeper of `word`. Only the address is used, so the word may be gone by then (a
// waiter's own, on its stack): a wake-up of an address that nobody sleeps on does nothing.
inline void wakeOneWaiting(std::atomic<std::uint32_t>& word) noexcept {
    const KeepCallersErrors keep;
#if defined(_WIN32)
    WakeByAddressSingle(&word);
#elif defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
#else
    word.notify_one();
#endif
}

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
