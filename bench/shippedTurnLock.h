// SPDX-License-Identifier: Apache-2.0
// The call lock as release 1.0.0 shipped it, for comparison: turns of 0.5 ms, every release with
// waiters wakes the longest one, and the turn's end hands the lock straight to it. It waits as it
// did: with the standard library's atomic wait on Linux, with WaitOnAddress on Windows.
#ifndef QX_BENCH_SHIPPED_TURN_LOCK_H
#define QX_BENCH_SHIPPED_TURN_LOCK_H

#include "platform/addressWait.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>

namespace QxBench {

inline void wakeAll(std::atomic<std::uint32_t>& word) noexcept {
    Qx::PlemvarDecrypt::wakeAllWaiting(word);
}

class ShippedTurnLock {
public:
    static constexpr std::chrono::nanoseconds defaultTurn = std::chrono::microseconds(500);

    constexpr ShippedTurnLock() noexcept = default;
    constexpr explicit ShippedTurnLock(std::chrono::nanoseconds turn) noexcept
        : turnNanos(turn.count()) {}
    ShippedTurnLock(const ShippedTurnLock&) = delete;
    ShippedTurnLock& operator=(const ShippedTurnLock&) = delete;

    void lock() noexcept {
        std::uint32_t expected = 0;
        if (!state.compare_exchange_strong(expected, lockedBit, std::memory_order_acquire,
                                           std::memory_order_relaxed))
            lockSlow();
    }

    bool try_lock() noexcept {
        std::uint32_t seen = state.load(std::memory_order_relaxed);
        while ((seen & lockedBit) == 0) {
            if (state.compare_exchange_weak(seen, seen | lockedBit, std::memory_order_acquire,
                                            std::memory_order_relaxed))
                return true;
        }
        return false;
    }

    void unlock() noexcept {
        std::uint32_t expected = lockedBit;
        if (!state.compare_exchange_strong(expected, 0, std::memory_order_release,
                                           std::memory_order_relaxed))
            unlockSlow();
    }

    // For a fork child, on its only thread, while the lock is held there (taken before the
    // fork): the waiters of the parent do not exist here, so the lock is left free with none
    // recorded, and nothing is handed to them.
    void resetInChild() noexcept {
        grant.store(noTicket, std::memory_order_relaxed);
        const std::uint64_t ticket = tail.load(std::memory_order_relaxed);
        head.store(ticket, std::memory_order_relaxed);
        turnEnds = 0;
        state.store(0, std::memory_order_release);
    }

private:
    static constexpr std::uint32_t lockedBit = 1;
    static constexpr std::uint32_t oneWaiter = 2;
    static constexpr std::uint64_t noTicket = 0;
    static constexpr unsigned slotCount = 16;

    // A waiter sleeps on the slot of its ticket until the slot's count changes.
    struct alignas(64) Slot {
        std::atomic<std::uint32_t> wakes{0};
    };

    static std::int64_t nowNanos() noexcept {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    void wake(std::uint64_t ticket) noexcept {
        Slot& slot = slots[ticket % slotCount];
        slot.wakes.fetch_add(1);
#if defined(_WIN32)
        wakeAll(slot.wakes);
#else
        slot.wakes.notify_all();
#endif
    }

    void lockSlow() noexcept {
        if (try_lock())
            return;
        const std::uint64_t ticket = tail.fetch_add(1);
        Slot& slot = slots[ticket % slotCount];
        state.fetch_add(oneWaiter);
        for (;;) {
            const std::uint32_t wakes = slot.wakes.load();
            if (grant.load() == ticket) { // handed over: the lock stayed locked for this one
                grant.store(noTicket, std::memory_order_relaxed);
                head.store(ticket + 1);
                state.fetch_sub(oneWaiter);
                return;
            }
            if (head.load() == ticket) {
                std::uint32_t seen = state.load();
                while ((seen & lockedBit) == 0) {
                    if (state.compare_exchange_weak(seen, (seen | lockedBit) - oneWaiter)) {
                        head.store(ticket + 1);
                        turnEnds = nowNanos() + turnNanos; // a waiter served begins a turn
                        return;
                    }
                }
            }
#if defined(_WIN32)
            Qx::PlemvarDecrypt::waitWhileEqual(slot.wakes, wakes);
#else
            slot.wakes.wait(wakes);
#endif
        }
    }

    // There are waiters. Only the holder writes `head` and `turnEnds`, so both stay put here.
    void unlockSlow() noexcept {
        const std::uint64_t first = head.load();
        const std::int64_t now = nowNanos();
        if (now >= turnEnds) {
            turnEnds = now + turnNanos;
            grant.store(first);
        } else {
            state.fetch_sub(lockedBit);
        }
        wake(first);
    }

    // Bit 0: held; the rest: the number of waiters, counted in steps of `oneWaiter`.
    std::atomic<std::uint32_t> state{0};
    // Tickets of the waiters in the order they came: the next one to give out, the oldest not
    // yet served, and the one the lock was handed to.
    std::atomic<std::uint64_t> tail{1};
    std::atomic<std::uint64_t> head{1};
    std::atomic<std::uint64_t> grant{noTicket};
    const std::int64_t turnNanos = defaultTurn.count();
    std::int64_t turnEnds = 0; // steady clock, in nanoseconds; read and written by the holder
    Slot slots[slotCount];
};

} // namespace QxBench

#endif
