// SPDX-License-Identifier: Apache-2.0
// The lock that serialises the calls. Policy: quiet turns that shrink as the queue grows, and a
// reservation that lapses.
//
// A free lock goes to whoever asks first, so a thread that calls again right after its own call
// gets it back at once, as with an ordinary mutex: that keeps the throughput of one thread. A
// release inside a turn wakes nobody, since a wake-up costs the releasing thread more than a
// short call is worth and the woken thread would mostly find the lock taken again. Waiters queue
// in the order they came, and each sleeps with a timeout: the longest waiter's ends a while after
// the turn, when it takes the lock if it was left free; the others' end about when they are
// expected at the front. A turn lasts `cycle` divided by the number of waiters (never less than
// `shortest`), so that a full round of the queue takes about `cycle` while calls are short.
//
// The first release after the turn's end reserves the lock for the longest waiter and wakes it:
// nobody else may take it then. A reservation lapses when its thread does not take the lock
// within `lapse`, as when it cannot get a CPU (a thread of low priority beside busy ones): then
// it loses its place, the next waiter becomes the longest one, and whoever comes first, or the
// next waiter's timer, passes the lock on. A lapsed thread queues again when it runs. So nobody
// waits behind a thread that does not run for longer than a lapse.
//
// A caller of low priority (SCHED_IDLE, or nice 10 or more: a tenth of the CPU share or less)
// does not queue while a caller of normal priority waits: it would mostly hold a reservation it
// cannot take, or hold the lock while it gets no CPU, and everyone would wait for it. Until no
// such caller waits it takes the lock only when nobody waits at all, looking every `lowPoll`; so
// it may wait long while the others keep the lock busy, as under an ordinary mutex. Callers of
// low priority alone queue as any others.
//
// When callers leave the lock free for a while between their calls (work of their own), quiet
// releases would leave it idle until a waiter's timer fires: a lock that was found idle for
// longer than a wake-up takes wakes the longest waiter at each release, with turns twice as
// long, until callers come back at once again.
//
// A waiter that finds k waiters ahead of it is served within about k + 1 turns, each of which may
// run over its end by one call, plus a lapse for each of those ahead that does not come. Made of
// atomics and plain words alone, so it is constant-initialised wherever std::atomic is, also
// where std::mutex is not, and allocates nothing. Not recursive. Meets BasicLockable and
// Lockable; lock() cannot fail. A release may still wake a waiter after the lock is free, so a
// lock must outlive every unlock() in progress, as the process's own does.
#ifndef QX_PLEMVAR_API_FAIR_LOCK_H
#define QX_PLEMVAR_API_FAIR_LOCK_H

#include "api/addressWait.h"
#include "api/threadPriority.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace Qx {
namespace PlemvarDecrypt {

class FairLock {
public:
    struct Policy {
        std::chrono::nanoseconds cycle;    // a round of the queue, shared out into turns
        std::chrono::nanoseconds shortest; // the shortest turn
        std::chrono::nanoseconds lapse;    // for the longest waiter to take a reserved lock
        bool wakeWhenIdle = true;          // wake at releases while callers leave it free
        std::chrono::nanoseconds lowPoll = std::chrono::milliseconds(1); // 0: nobody is low
    };
    static constexpr Policy defaultPolicy{
        std::chrono::microseconds(2500), std::chrono::microseconds(100),
        std::chrono::microseconds(1000), true, std::chrono::milliseconds(1)};

    constexpr FairLock() noexcept : FairLock(defaultPolicy) {}
    constexpr explicit FairLock(const Policy& policy) noexcept
        : cycleNanos(policy.cycle.count()), shortestNanos(policy.shortest.count()),
          lapseNanos(policy.lapse.count()), lowPollNanos(policy.lowPoll.count()),
          wakeWhenIdle(policy.wakeWhenIdle) {}
    FairLock(const FairLock&) = delete;
    FairLock& operator=(const FairLock&) = delete;

    void lock() noexcept {
        std::uint32_t expected = 0;
        if (!state.compare_exchange_strong(expected, lockedBit, std::memory_order_acquire,
                                           std::memory_order_relaxed))
            lockSlow();
    }

    // Takes a free lock unless it is reserved for the longest waiter.
    bool try_lock() noexcept {
        std::uint32_t seen = state.load(std::memory_order_relaxed);
        while ((seen & (lockedBit | reservedBit)) == 0) {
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
    // recorded, and nothing is reserved for them.
    void resetInChild() noexcept {
        head.store(tail.load(std::memory_order_relaxed), std::memory_order_relaxed);
        turnEnds.store(0, std::memory_order_relaxed);
        reservedAt.store(0, std::memory_order_relaxed);
        wakeEachRelease = false;
        for (Slot& slot : slots)
            slot.sleepers.store(0, std::memory_order_relaxed);
        lowSlot.sleepers.store(0, std::memory_order_relaxed);
        normalWaiting.store(0, std::memory_order_relaxed);
        state.store(0, std::memory_order_release);
    }

private:
    static constexpr std::uint32_t lockedBit = 1;
    static constexpr std::uint32_t reservedBit = 2; // free, but only for the longest waiter
    static constexpr std::uint32_t oneWaiter = 4;
    static constexpr unsigned slotCount = 16;
    // Longer than this between a release and the next taking, a wake-up would have paid.
    static constexpr std::int64_t idleNanos = 20000;
    // While releases wake, turns are this many times as long: a reservation then waits for a
    // thread to be woken and get a CPU from callers busy with their own work, and fewer of
    // them keep the lock busy, at the cost of waits that many times as long.
    static constexpr std::int64_t wakingTurns = 2;
    // A waiter's timer fires this much later than it expects to be needed, and never sooner
    // than this from now: a sleep shorter than a wake-up is not worth the wake-up.
    static constexpr std::int64_t shortestSleep = 20000;
    // A waiter at the front looks again this long after the turn's end at the soonest, or the
    // lapse or the cycle if longer.
    static constexpr std::int64_t safetyNanos = 1000000;
    // The nice value from which a caller is of low priority (threadLowness() counts so).
    static constexpr int lowNice = 10;

    // A waiter sleeps on the slot of its ticket until the slot's count changes or its timer ends.
    struct alignas(64) Slot {
        std::atomic<std::uint32_t> wakes{0};
        std::atomic<std::uint32_t> sleepers{0};
    };

    std::int64_t turnFor(std::uint32_t waiters) const noexcept {
        return std::max(shortestNanos, cycleNanos / std::max<std::int64_t>(1, waiters));
    }

    void wake(std::uint64_t ticket) noexcept {
        Slot& slot = slots[ticket % slotCount];
        slot.wakes.fetch_add(1);
        if (slot.sleepers.load() != 0)
            wakeAllWaiting(slot.wakes);
    }

    void sleep(Slot& slot, std::uint32_t wakes, std::int64_t deadline) noexcept {
        slot.sleepers.fetch_add(1);
        if (deadline == 0)
            waitWhileEqual(slot.wakes, wakes);
        else
            waitWhileEqualUntil(slot.wakes, wakes, deadline);
        slot.sleepers.fetch_sub(1);
    }

    // The holder's bookkeeping on taking the lock; `served` when the longest waiter took it.
    void taken(std::int64_t now, bool served, bool afterReservation) noexcept {
        if (served) {
            const std::uint32_t waiters = state.load(std::memory_order_relaxed) / oneWaiter;
            const std::int64_t turn = turnFor(waiters) * (wakeEachRelease ? wakingTurns : 1);
            turnEnds.store(now + turn, std::memory_order_relaxed);
        }
        if (!afterReservation)
            wakeEachRelease = wakeWhenIdle && now - releasedAt > idleNanos;
    }

    // A reservation that its thread let lapse: that thread loses its place to the next.
    bool lapsed(std::uint32_t seen, std::int64_t now) const noexcept {
        return (seen & (lockedBit | reservedBit)) == reservedBit &&
               now - reservedAt.load(std::memory_order_relaxed) >= lapseNanos;
    }

    void passOver(std::uint64_t front, std::int64_t now) noexcept {
        if (head.compare_exchange_strong(front, front + 1)) {
            reservedAt.store(now, std::memory_order_relaxed);
            wake(front + 1);
            wake(front); // so that it queues again when it runs
        }
    }

    // Takes a free lock that is not reserved, or whose reservation lapsed.
    bool barge(std::int64_t now) noexcept {
        std::uint32_t seen = state.load();
        for (;;) {
            if ((seen & lockedBit) != 0)
                return false;
            if ((seen & reservedBit) != 0) {
                if (!lapsed(seen, now))
                    return false;
                std::uint64_t front = head.load();
                if (state.compare_exchange_weak(seen, (seen | lockedBit) & ~reservedBit)) {
                    const std::uint64_t passed = front;
                    if (head.compare_exchange_strong(front, passed + 1))
                        wake(passed); // it queues again when it runs
                    taken(now, false, true);
                    return true;
                }
                continue;
            }
            if (state.compare_exchange_weak(seen, seen | lockedBit)) {
                taken(now, false, false);
                return true;
            }
        }
    }

    // Returns false when no caller of normal priority waits any more: then it queues.
    bool lockLow() noexcept {
        for (;;) {
            const std::uint32_t wakes = lowSlot.wakes.load();
            if (normalWaiting.load() == 0)
                return false;
            std::uint32_t seen = state.load();
            if (seen == 0) {
                if (state.compare_exchange_weak(seen, lockedBit)) {
                    taken(steadyNanos(), false, false);
                    return true;
                }
                continue;
            }
            sleep(lowSlot, wakes, steadyNanos() + lowPollNanos);
        }
    }

    void lockSlow() noexcept {
        if (barge(steadyNanos()))
            return;
        const bool normal = lowPollNanos == 0 || threadLowness() < lowNice;
        if (!normal && lockLow())
            return;
        if (normal)
            normalWaiting.fetch_add(1);
        std::uint64_t ticket = tail.fetch_add(1);
        state.fetch_add(oneWaiter);
        for (;;) {
            Slot& slot = slots[ticket % slotCount];
            const std::uint32_t wakes = slot.wakes.load();
            const std::uint64_t front = head.load();
            const std::int64_t now = steadyNanos();
            if (ticket < front) { // passed over while it did not run: to the back of the queue
                ticket = tail.fetch_add(1);
                continue;
            }
            std::uint32_t seen = state.load();
            if (ticket == front) {
                if ((seen & lockedBit) == 0) {
                    const bool reserved = (seen & reservedBit) != 0;
                    if (state.compare_exchange_weak(seen, ((seen | lockedBit) & ~reservedBit) -
                                                              oneWaiter)) {
                        // The new turn's end first: whoever finds itself at the front next
                        // must see it, or it would sleep for a release that never reserves.
                        taken(now, true, reserved);
                        // Unless passed over meanwhile, which leaves the queue as it is.
                        std::uint64_t mine = ticket;
                        head.compare_exchange_strong(mine, ticket + 1);
                        if (normal)
                            normalWaiting.fetch_sub(1);
                        return;
                    }
                    continue;
                }
                // Held: the first release after the turn's end reserves the lock and wakes it.
                // Its timer is only for a lock left free inside the turn that nobody took, so it
                // fires well after the turn's end: a timer at the end itself would mostly find
                // the holder in its last call and cost a wake-up a turn.
                const std::int64_t ends = turnEnds.load(std::memory_order_relaxed);
                sleep(slot, wakes,
                      std::max(ends, now) + std::max({lapseNanos, cycleNanos, safetyNanos}));
                continue;
            }
            if (lapsed(seen, now)) {
                passOver(front, now);
                continue;
            }
            // Behind others: about when it is expected at the front, or when a reservation lapses.
            const std::int64_t turn = turnFor(seen / oneWaiter);
            std::int64_t deadline = std::max(turnEnds.load(std::memory_order_relaxed), now) +
                                    static_cast<std::int64_t>(ticket - front) * turn;
            if ((seen & reservedBit) != 0)
                deadline =
                    std::min(deadline, reservedAt.load(std::memory_order_relaxed) + lapseNanos);
            sleep(slot, wakes, std::max(deadline, now + shortestSleep));
        }
    }

    // There are waiters, or a waiter was passed over. Only the holder writes `turnEnds`.
    void unlockSlow() noexcept {
        const std::int64_t now = steadyNanos();
        releasedAt = now;
        const std::uint64_t front = head.load();
        if (now >= turnEnds.load(std::memory_order_relaxed)) {
            reservedAt.store(now, std::memory_order_relaxed);
            state.fetch_xor(lockedBit | reservedBit, std::memory_order_release);
            wake(front);
            return;
        }
        const bool wakeFront = wakeEachRelease;
        state.fetch_sub(lockedBit, std::memory_order_release);
        if (wakeFront)
            wake(front);
    }

    // Bit 0: held; bit 1: reserved for the longest waiter; the rest: the number of waiters,
    // counted in steps of `oneWaiter`.
    std::atomic<std::uint32_t> state{0};
    // Tickets of the waiters in the order they came: the next one to give out, and the oldest
    // not yet served or passed over.
    std::atomic<std::uint64_t> tail{1};
    std::atomic<std::uint64_t> head{1};
    // Steady clock, in nanoseconds: the end of the turn, written by the holder, and when the
    // lock was last reserved or its reservation passed on.
    std::atomic<std::int64_t> turnEnds{0};
    std::atomic<std::int64_t> reservedAt{0};
    const std::int64_t cycleNanos;
    const std::int64_t shortestNanos;
    const std::int64_t lapseNanos;
    const std::int64_t lowPollNanos;
    const bool wakeWhenIdle;
    // The holder's own: when the lock was last released, and whether releases wake.
    std::int64_t releasedAt = 0;
    bool wakeEachRelease = false;
    // Queued callers of normal priority.
    std::atomic<std::uint32_t> normalWaiting{0};
    Slot slots[slotCount];
    Slot lowSlot; // nobody wakes it: the low callers look again when their sleep ends
};

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
