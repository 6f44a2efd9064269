// SPDX-License-Identifier: Apache-2.0
// Sleeping until a 32-bit word changes, and waking its sleepers. C++20 atomic wait on Linux,
// where the standard library sleeps on the word itself (futex). On Windows the system's own
// WaitOnAddress: MinGW's libstdc++ builds atomic wait there on a condition variable that it
// checks the word outside of, and a wake-up that falls in between is lost.
#ifndef QX_PLEMVAR_API_ADDRESS_WAIT_H
#define QX_PLEMVAR_API_ADDRESS_WAIT_H

#include <atomic>
#include <cstdint>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace Qx {
namespace PlemvarDecrypt {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

// Returns when `word` may no longer hold `old`; the caller looks again.
inline void waitWhileEqual(std::atomic<std::uint32_t>& word, std::uint32_t old) noexcept {
#if defined(_WIN32)
    WaitOnAddress(&word, &old, sizeof old, INFINITE);
#else
    word.wait(old);
#endif
}

inline void wakeAllWaiting(std::atomic<std::uint32_t>& word) noexcept {
#if defined(_WIN32)
    WakeByAddressAll(&word);
#else
    word.notify_all();
#endif
}

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
