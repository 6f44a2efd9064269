// SPDX-License-Identifier: Apache-2.0
// The lock that serialises the calls. Policy: eventual fairness, in turns.
//
// A free lock goes to whoever asks first, so a thread that calls again right after its own call
// usually gets it back at once, as with an ordinary mutex, rather than waiting for a sleeping
// thread to wake: that keeps the throughput of one thread. But a turn ends `turn` after it began
// (0.5 ms unless the constructor says otherwise): the first release after that, while threads
// wait, hands the lock straight to the one that has waited longest, and a new turn begins.
// Waiters queue in the order they came, so one that finds k waiters ahead of it gets the lock
// within k + 1 turns, each of which may run over its end by one call. A turn of 0 hands over on
// every release (first come, first served, at the cost of one wake-up per call).
//
// Waiters sleep, each on the word of one of a few wait slots (addressWait.h), so that a release
// wakes only the waiter it means: the longest waiter, which takes the lock if it is still free.
// None spins beyond the brief spin of the standard library's wait. Made of atomics alone, so it
// is constant-initialised wherever std::atomic is, also where std::mutex is not. Not recursive.
// Meets BasicLockable and Lockable; lock() cannot fail. A release still wakes a waiter after the
// lock is free, so a lock must outlive every unlock() in progress, as the process's own does.
#ifndef QX_PLEMVAR_API_FAIR_LOCK_H
#define QX_PLEMVAR_API_FAIR_LOCK_H

#include "api/addressWait.h"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace Qx {
namespace PlemvarDecrypt {

class FairLock {
public:
    static constexpr std::chrono::nanoseconds defaultTurn = std::chrono::microseconds(500);

    constexpr FairLock() noexcept = default;
    constexpr explicit FairLock(std::chrono::nanoseconds turn) noexcept : turnNanos(turn.count()) {}
    FairLock(const FairLock&) = delete;
    FairLock& operator=(const FairLock&) = delete;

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
        wakeAllWaiting(slot.wakes);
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
            waitWhileEqual(slot.wakes, wakes);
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

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
