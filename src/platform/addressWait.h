// SPDX-License-Identifier: Apache-2.0
// Sleeping until a 32-bit word changes or a steady-clock deadline passes (a wait may return
// early: the caller looks again), and waking by address, with no cancellation point: the call
// lock's waits. One file per system below.
#ifndef QX_PLEMVAR_PLATFORM_ADDRESS_WAIT_H
#define QX_PLEMVAR_PLATFORM_ADDRESS_WAIT_H

#include <atomic>
#include <chrono>
#include <cstdint>

namespace Qx {
namespace PlemvarDecrypt {

inline std::int64_t steadyNanos() noexcept {
    return std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
}

// Each system's file defines, all noexcept:
//   void waitWhileEqual(std::atomic<std::uint32_t>& word, std::uint32_t old);
//   void waitWhileEqualUntil(std::atomic<std::uint32_t>& word, std::uint32_t old,
//                            std::int64_t deadline); // steadyNanos()
//   void wakeOneWaiting(std::atomic<std::uint32_t>& word);
//   void wakeAllWaiting(std::atomic<std::uint32_t>& word);

} // namespace PlemvarDecrypt
} // namespace Qx

#if defined(__linux__)
#include "platform/linuxAddressWait.h"
#elif defined(_WIN32)
#include "platform/windowsAddressWait.h"
#else
#error "the call lock waits on an address: futex (Linux) or WaitOnAddress (Windows); none here"
#endif

#endif
