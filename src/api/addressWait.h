// SPDX-License-Identifier: Apache-2.0
// Sleeping until a 32-bit word changes, or until a deadline on the steady clock, and waking its
// sleepers. Every wait may return early; the caller looks again.
//
// Linux: futex system calls on the word itself. Neither is a cancellation point, so a host's
// pthread_cancel never ends a thread in the middle of the lock's bookkeeping, and a timed wait
// counts to an absolute CLOCK_MONOTONIC deadline, which is the steady clock's.
//
// Windows: WaitOnAddress for untimed waits (MinGW's libstdc++ builds atomic wait on a condition
// variable that it checks the word outside of, and a wake-up that falls in between is lost).
// WaitOnAddress counts its timeout in milliseconds on the system's tick (15.6 ms by default), far
// too coarse for turns of a fraction of a millisecond, so a timed wait sleeps on a
// high-resolution waitable timer of its own together with a semaphore of the word's bucket,
// which a waker releases once for each timed sleeper of that bucket: words share a bucket, and
// an event would wake one sleeper, perhaps one of another word. A count left by a sleeper that
// did not wait ends a later wait early, which looks again. A bucket's semaphore is made on first
// use and kept; releaseTimedWaitEvents() closes them when the library is unloaded.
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

#if defined(_WIN32)

namespace windowsWait {

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

struct alignas(64) Bucket {
    std::atomic<HANDLE> event{nullptr};
    std::atomic<std::uint32_t> sleepers{0};
};

constexpr unsigned bucketCount = 16;
inline Bucket buckets[bucketCount];

inline Bucket& bucketOf(const void* word) noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(word);
    return buckets[(address / 64) % bucketCount];
}

inline HANDLE eventOf(Bucket& bucket) noexcept {
    HANDLE event = bucket.event.load();
    if (event != nullptr)
        return event;
    HANDLE made = CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
    if (made == nullptr)
        return nullptr;
    if (bucket.event.compare_exchange_strong(event, made))
        return made;
    CloseHandle(made); // another thread's came first
    return event;
}

// Where the system has no high-resolution timers, an ordinary one: then the tick counts.
inline HANDLE makeTimer() noexcept {
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                          TIMER_ALL_ACCESS);
    if (timer == nullptr)
        timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    return timer;
}

} // namespace windowsWait

// At FreeLibrary, when no call can be in progress: the buckets' events go with the library.
inline void releaseTimedWaitEvents() noexcept {
    for (windowsWait::Bucket& bucket : windowsWait::buckets) {
        if (HANDLE event = bucket.event.exchange(nullptr))
            CloseHandle(event);
    }
}

#endif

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
    windowsWait::Bucket& bucket = windowsWait::bucketOf(&word);
    bucket.sleepers.fetch_add(1);
    if (word.load() == old) {
        const HANDLE event = windowsWait::eventOf(bucket);
        const HANDLE timer = event != nullptr ? windowsWait::makeTimer() : nullptr;
        LARGE_INTEGER due;
        due.QuadPart = -((left + 99) / 100); // relative, in units of 100 ns
        if (timer != nullptr && SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
            const HANDLE both[2] = {event, timer};
            WaitForMultipleObjects(2, both, FALSE, INFINITE);
        } else { // no timer to be had: milliseconds, rounded up
            WaitOnAddress(&word, &old, sizeof old, static_cast<DWORD>((left + 999999) / 1000000));
        }
        if (timer != nullptr)
            CloseHandle(timer);
    }
    bucket.sleepers.fetch_sub(1);
#elif defined(__linux__)
    if (deadline <= steadyNanos())
        return;
    timespec at{};
    at.tv_sec = static_cast<time_t>(deadline / 1000000000);
    at.tv_nsec = static_cast<long>(deadline % 1000000000);
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, old, &at,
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
    windowsWait::Bucket& bucket = windowsWait::bucketOf(&word);
    if (const std::uint32_t sleepers = bucket.sleepers.load(); sleepers != 0) {
        if (HANDLE event = bucket.event.load())
            ReleaseSemaphore(event, static_cast<LONG>(sleepers), nullptr);
    }
#elif defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX,
            nullptr, nullptr, 0);
#else
    word.notify_all();
#endif
}

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
