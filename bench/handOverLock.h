// SPDX-License-Identifier: Apache-2.0
// The lock that serialised the calls before the combining one (main 45b5372), kept for the
// policy bench to measure beside it. Policy: turns that shrink as the queue grows, handed over
// to a waiter that was woken ahead.
//
// A free lock goes to whoever asks first, so a thread that calls again right after its own call
// gets it back at once, as with an ordinary mutex: that keeps the throughput of one thread.
// Waiters queue in the order they came, each asleep on a word of its own, and one of them, the
// next, is chosen. A turn lasts `round` divided by the number of waiters; releases inside it wake
// nobody, except that the release before the turn's last call wakes the next, which spins (the
// wake-up then costs the lock no idle time; it spins for two calls' time at most, then sleeps
// until handed the lock, so as not to use up its share of the CPU). The first release after the
// turn's end hands the lock straight to the next if it spins; no one else can take it then. If it
// does not spin yet, the lock is released as usual for up to `lapse`; then one of normal priority
// is handed the lock anyway (the scheduler gives it a CPU soon), and one of low priority, which
// may get no CPU for long, is passed over for that turn and keeps its place. A lock left idle
// inside a turn (callers with work of their own between calls) ends the turn, and the following
// ones are hand-overs, for a round.
//
// A caller of low priority (SCHED_IDLE, or nice 10 or more: a tenth of the CPU share or less)
// queues too, but is not chosen while a caller of normal priority waits until it has waited
// `lowDelay`; it reads its priority again every `lowPoll` while it waits, so one that is raised
// is then treated as normal. While one holds the lock nobody is woken ahead, so that no woken
// thread takes its CPU in the middle of its call. lockUrgently(), for the process's end, queues
// first and is handed the lock at the next release, whatever its priority.
//
// A waiter that finds k waiters ahead of it is served within k + 1 turns (each of which may run
// over by one call, and by a lapse when the next does not spin), plus `lowDelay` for a caller of
// low priority. Calls never overlap. Made of atomics and plain words alone, so it is
// constant-initialised wherever std::atomic is; allocates nothing (the waiters' words are on
// their stacks). Not recursive. Meets BasicLockable and Lockable; lock() cannot fail. A release
// may still wake a waiter after the lock is free, so a lock must outlive every unlock() in
// progress, as the process's own does.
#ifndef QX_BENCH_HAND_OVER_LOCK_H
#define QX_BENCH_HAND_OVER_LOCK_H

#include "platform/addressWait.h"

#if defined(__linux__)
#include <sched.h>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <immintrin.h>
#endif

namespace QxBench {

using Qx::PlemvarDecrypt::steadyNanos;
using Qx::PlemvarDecrypt::waitWhileEqual;
using Qx::PlemvarDecrypt::waitWhileEqualUntil;
using Qx::PlemvarDecrypt::wakeOneWaiting;

inline bool lowPriorityThread() noexcept {
#if defined(_WIN32)
    return GetThreadPriority(GetCurrentThread()) == THREAD_PRIORITY_IDLE;
#else
    return sched_getscheduler(0) == SCHED_IDLE || getpriority(PRIO_PROCESS, 0) >= 10;
#endif
}

class FairLock {
public:
    struct Policy {
        std::chrono::nanoseconds round;    // a round of the queue, shared out into turns
        std::chrono::nanoseconds lapse;    // for the chosen waiter to show that it runs
        std::chrono::nanoseconds lowDelay; // before a caller of low priority may be chosen
        std::chrono::nanoseconds lowPoll = std::chrono::milliseconds(5); // its priority read again
    };
    static constexpr Policy defaultPolicy{
        std::chrono::microseconds(3000), std::chrono::microseconds(1000),
        std::chrono::milliseconds(20), std::chrono::milliseconds(5)};

    constexpr FairLock() noexcept : FairLock(defaultPolicy) {}
    constexpr explicit FairLock(const Policy& policy) noexcept
        : roundNanos(policy.round.count()), lapseNanos(policy.lapse.count()),
          lowDelayNanos(policy.lowDelay.count()), lowPollNanos(policy.lowPoll.count()) {}
    FairLock(const FairLock&) = delete;
    FairLock& operator=(const FairLock&) = delete;

    void lock() noexcept {
        std::uint32_t expected = 0;
        if (!state.compare_exchange_strong(expected, heldBit, std::memory_order_acquire,
                                           std::memory_order_relaxed))
            lockSlow(false);
    }

    // For the process's end (an exit hook): first in the queue and handed the lock at the next
    // release, whatever the caller's priority, so that normal callers cannot keep it out.
    void lockUrgently() noexcept {
        std::uint32_t expected = 0;
        if (!state.compare_exchange_strong(expected, heldBit, std::memory_order_acquire,
                                           std::memory_order_relaxed))
            lockSlow(true);
    }

    bool try_lock() noexcept {
        std::uint32_t seen = state.load(std::memory_order_relaxed);
        while ((seen & heldBit) == 0) {
            if (state.compare_exchange_weak(seen, seen | heldBit, std::memory_order_acquire,
                                            std::memory_order_relaxed))
                return true;
        }
        return false;
    }

    void unlock() noexcept {
        std::uint32_t expected = heldBit;
        if (!state.compare_exchange_strong(expected, 0, std::memory_order_release,
                                           std::memory_order_relaxed))
            unlockSlow();
    }

    // For a fork child, on its only thread, whatever state the fork found the lock in (free,
    // held, or halfway through a change by a thread that is not here): the parent's waiters do
    // not exist here, so the lock is left free with none recorded.
    void resetInChild() noexcept {
        first = last = chosen = nullptr;
        lateSince = 0;
        eagerLeft = 0;
        turnEnds.store(0, std::memory_order_relaxed);
        guard.store(0, std::memory_order_relaxed);
        state.store(0, std::memory_order_release);
    }

    // Callers queued now: for tests, which wait for a caller to be in the queue.
    std::uint32_t waiters() const noexcept { return state.load() / oneWaiter; }

private:
    static constexpr std::uint32_t heldBit = 1;
    static constexpr std::uint32_t oneWaiter = 2;
    // A waiter's word: asleep in the queue; chosen next, asleep until shortly before the turn's
    // end; called, spinning; granted the lock; or the one after a chosen waiter that was due and
    // did not spin, asleep for a lapse, after which it takes the lock if it was left free.
    static constexpr std::uint32_t asleep = 0, standby = 1, called = 2, granted = 3, backup = 4;
    // A spinning waiter's heartbeat is this fresh when it runs.
    static constexpr std::int64_t freshNanos = 30000;
    // Longer than this between a release and the next taking, the lock stood idle.
    static constexpr std::int64_t idleNanos = 20000;
    // A chosen waiter wakes this long before the expected hand-over (a timed wait ends up to
    // some 0.1 ms late, and the wake-up takes as long again).
    static constexpr std::int64_t leadNanos = 300000;
    // The estimate of one call is kept under this: a longer gap between releases was idle time.
    static constexpr std::int64_t longestCall = 50000000;
    // The longest sleep of a called waiter between its spins, and how long after its due time
    // a chosen one looks whether the holder left the lock free and went.
    static constexpr std::int64_t spinPause = 1000000;

    struct Waiter {
        std::atomic<std::uint32_t> word{asleep};
        std::atomic<std::int64_t> heartbeat{0};
        // Under the queue's guard:
        Waiter* before = nullptr;
        Waiter* after = nullptr;
        std::int64_t arrived = 0;
        bool low = false;
        bool urgent = false;
    };

    static void relax() noexcept {
#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
        _mm_pause();
#elif defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    // The queue's guard, held for a few instructions: spins a little, then sleeps.
    void lockQueue() noexcept {
        for (int i = 0; i < 64; ++i) {
            std::uint32_t expected = 0;
            if (guard.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                            std::memory_order_relaxed))
                return;
            relax();
        }
        while (guard.exchange(2, std::memory_order_acquire) != 0)
            waitWhileEqual(guard, 2);
    }

    void unlockQueue() noexcept {
        if (guard.exchange(0, std::memory_order_release) == 2)
            wakeOneWaiting(guard);
    }

    void append(Waiter& waiter) noexcept {
        if (waiter.urgent || first == nullptr) { // at the front
            waiter.after = first;
            waiter.before = nullptr;
            (first != nullptr ? first->before : last) = &waiter;
            first = &waiter;
            return;
        }
        waiter.before = last;
        waiter.after = nullptr;
        last->after = &waiter;
        last = &waiter;
    }

    void unlink(Waiter& waiter) noexcept {
        (waiter.before != nullptr ? waiter.before->after : first) = waiter.after;
        (waiter.after != nullptr ? waiter.after->before : last) = waiter.before;
        waiter.before = waiter.after = nullptr;
        if (chosen == &waiter) {
            chosen = nullptr;
            lateSince = 0;
        }
    }

    // The first waiter that may be chosen: one of normal priority, or of low priority that has
    // waited long enough; when there is none, only low ones wait, and the first of them.
    Waiter* pick(std::int64_t now) const noexcept {
        for (Waiter* waiter = first; waiter != nullptr; waiter = waiter->after) {
            if (!waiter->low || now - waiter->arrived >= lowDelayNanos)
                return waiter;
        }
        return first;
    }

    // The first after `waiter` that may be chosen, if any.
    Waiter* pickAfter(const Waiter& waiter, std::int64_t now) const noexcept {
        for (Waiter* after = waiter.after; after != nullptr; after = after->after) {
            if (!after->low || now - after->arrived >= lowDelayNanos)
                return after;
        }
        return nullptr;
    }

    std::int64_t turnFor(std::uint32_t waiting) const noexcept {
        return eagerLeft > 0 ? 0 : roundNanos / std::max<std::uint32_t>(1, waiting);
    }

    // Sets a waiter's word; returns it to be woken once the guard is let go.
    static std::atomic<std::uint32_t>* signal(Waiter& waiter, std::uint32_t word) noexcept {
        if (waiter.word.load(std::memory_order_relaxed) == word)
            return nullptr;
        if (word == called)
            waiter.heartbeat.store(0, std::memory_order_relaxed); // none yet since called
        waiter.word.store(word, std::memory_order_release);
        return &waiter.word;
    }

    // The holder's: `next` gets the lock without its ever being free; the one after is chosen.
    void handOver(Waiter& next, std::int64_t now) noexcept {
        unlink(next);
        const std::uint32_t waiting =
            state.fetch_sub(oneWaiter, std::memory_order_relaxed) / oneWaiter - 1;
        if (eagerLeft > 0)
            --eagerLeft;
        const std::int64_t turn = turnFor(waiting);
        turnEnds.store(now + turn, std::memory_order_relaxed);
        std::atomic<std::uint32_t>* wakeAfter = nullptr;
        // While one of low priority holds it, nobody is woken: a thread woken on its CPU would
        // take that CPU from it, in the middle of its call. Its release calls the next.
        if (Waiter* after = next.low ? nullptr : pick(now)) {
            chosen = after;
            lateSince = 0;
            // A turn of about one call: it is called at once, else it sleeps until near the end.
            const std::int64_t call = callNanos.load(std::memory_order_relaxed);
            wakeAfter = signal(*after, turn <= call + idleNanos ? called : standby);
        }
        std::atomic<std::uint32_t>& handed = next.word;
        handed.store(granted, std::memory_order_release);
        unlockQueue();
        wakeOneWaiting(handed); // only its address: the waiter may have gone on already
        if (wakeAfter != nullptr)
            wakeOneWaiting(*wakeAfter);
    }

    void unlockSlow() noexcept {
        const std::int64_t now = steadyNanos();
        const std::int64_t sinceRelease = now - releasedAt.load(std::memory_order_relaxed);
        const std::int64_t call = callNanos.load(std::memory_order_relaxed);
        if (sinceRelease > 0 && sinceRelease < longestCall)
            callNanos.store(call == 0 ? sinceRelease : (3 * call + sinceRelease) / 4,
                            std::memory_order_relaxed);
        releasedAt.store(now, std::memory_order_relaxed);
        lockQueue();
        if (chosen == nullptr && first != nullptr) {
            chosen = pick(now);
            lateSince = 0;
        }
        Waiter* const next = chosen;
        std::atomic<std::uint32_t>* toWake = nullptr;
        std::atomic<std::uint32_t>* toWakeToo = nullptr;
        if (next != nullptr) {
            const std::int64_t ends = turnEnds.load(std::memory_order_relaxed);
            const bool spinning =
                next->word.load(std::memory_order_relaxed) == called &&
                now - next->heartbeat.load(std::memory_order_relaxed) < freshNanos;
            if (next->urgent || (now >= ends && spinning)) {
                handOver(*next, now);
                return;
            }
            if (now >= ends) { // due, but it does not spin (yet)
                toWake = signal(*next, called);
                if (lateSince == 0) {
                    lateSince = now;
                } else if (now - lateSince >= lapseNanos) {
                    // One of normal priority waits for a CPU at most as long as the scheduler
                    // lets any thread wait, and spinning ones all the while would let the
                    // holder keep the lock: it gets the lock now. One of low priority may get no
                    // CPU for long: it is passed over.
                    if (!next->low) {
                        handOver(*next, now);
                        return;
                    }
                    toWake = passOver(*next, now);
                }
                // Nobody may release the lock again: the one after comes when the lapse is over.
                if (Waiter* after = pickAfter(*chosen, now);
                    after != nullptr && after->word.load(std::memory_order_relaxed) == asleep)
                    toWakeToo = signal(*after, backup);
            } else if (now + call >= ends && call < leadNanos) {
                toWake = signal(*next, called); // the turn's last call begins: wake ahead
            } else {
                toWake = signal(*next, standby);
            }
            // A called one that does not spin may sleep out its spin's pause: woken, in case
            // the lock stays free.
            if (toWake == nullptr && chosen != nullptr &&
                chosen->word.load(std::memory_order_relaxed) == called &&
                now - chosen->heartbeat.load(std::memory_order_relaxed) >= freshNanos)
                toWake = &chosen->word;
        }
        unlockQueue();
        // Woken while the lock is still held, so that they are still queued, and so that a
        // taker that comes back at once does not count the wake-ups as idle time.
        if (toWake != nullptr)
            wakeOneWaiting(*toWake);
        if (toWakeToo != nullptr)
            wakeOneWaiting(*toWakeToo);
        if (toWake != nullptr || toWakeToo != nullptr)
            releasedAt.store(steadyNanos(), std::memory_order_relaxed);
        state.fetch_sub(heldBit, std::memory_order_release);
    }

    // The chosen waiter did not run for a lapse: the next one is chosen and called for this
    // hand-over. The late one keeps its place and stays called, so that it spins when it runs,
    // and is chosen again at the next hand-over. Returns the word to wake.
    std::atomic<std::uint32_t>* passOver(Waiter& late, std::int64_t now) noexcept {
        Waiter* const next = pickAfter(late, now);
        if (next == nullptr)
            return nullptr; // nobody else may be chosen: it stays chosen
        chosen = next;
        lateSince = now;
        return signal(*next, called);
    }

    // The taker's bookkeeping when it took a free lock that waiters queue for: a lock left idle
    // ends the turn, and the following turns are hand-overs for a round.
    // A queued waiter that takes it after the turn's end begins a turn of its own.
    void tookFree(std::int64_t now, bool queued) noexcept {
        if (now - releasedAt.load(std::memory_order_relaxed) > idleNanos) {
            turnEnds.store(now, std::memory_order_relaxed);
            eagerLeft = state.load(std::memory_order_relaxed) / oneWaiter + 1;
        } else if (queued && now >= turnEnds.load(std::memory_order_relaxed)) {
            turnEnds.store(now + turnFor(state.load(std::memory_order_relaxed) / oneWaiter),
                           std::memory_order_relaxed);
        }
    }

    // Takes the lock if it is free; a queued waiter leaves the queue with it.
    bool takeIfFree(Waiter* self) noexcept {
        std::uint32_t seen = state.load(std::memory_order_relaxed);
        while ((seen & heldBit) == 0) {
            if (state.compare_exchange_weak(seen, seen | heldBit, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
                const std::int64_t now = steadyNanos();
                std::atomic<std::uint32_t>* toWake = nullptr;
                if (self != nullptr) {
                    lockQueue();
                    unlink(*self);
                    state.fetch_sub(oneWaiter, std::memory_order_relaxed);
                    tookFree(now, true);
                    if (eagerLeft > 0 && first != nullptr) { // the next then spins already
                        chosen = pick(now);
                        lateSince = 0;
                        toWake = signal(*chosen, called);
                    }
                    unlockQueue();
                } else if (seen != 0) {
                    tookFree(now, false);
                }
                if (toWake != nullptr)
                    wakeOneWaiting(*toWake);
                return true;
            }
        }
        return false;
    }

    void lockSlow(bool urgent) noexcept {
        if (takeIfFree(nullptr))
            return;
        Waiter self;
        self.urgent = urgent;
        self.low = !urgent && lowPriorityThread();
        self.arrived = steadyNanos();
        std::int64_t priorityRead = self.arrived;
        lockQueue();
        append(self);
        state.fetch_add(oneWaiter);
        if (urgent && chosen != &self) { // the chosen one before it sleeps again
            if (chosen != nullptr)
                chosen->word.store(asleep, std::memory_order_relaxed);
            chosen = &self;
            lateSince = 0;
        }
        unlockQueue();
        // Seen after it was counted, so a release either finds it or left the lock free.
        if (takeIfFree(&self))
            return;
        for (;;) {
            const std::uint32_t word = self.word.load(std::memory_order_acquire);
            if (word == granted)
                return;
            if (word == called) {
                if (spin(self))
                    return;
                continue;
            }
            const std::int64_t now = steadyNanos();
            if (self.low && now - priorityRead >= lowPollNanos) {
                priorityRead = now;
                const bool low = lowPriorityThread();
                lockQueue();
                self.low = low;
                unlockQueue();
            }
            std::int64_t deadline = 0;
            if (word == backup) {
                deadline = releasedAt.load(std::memory_order_relaxed) + lapseNanos;
                if (deadline <= now) {
                    if (takeIfFree(&self))
                        return;
                    lockQueue(); // taken meanwhile: back to sleep
                    if (self.word.load(std::memory_order_relaxed) == backup)
                        self.word.store(asleep, std::memory_order_relaxed);
                    unlockQueue();
                    continue;
                }
            } else if (word == standby) {
                // Short calls: the holder calls it as the turn's last call begins, and the timer
                // is for a holder that left the lock free and went. Long ones: shortly before the
                // hand-over that the holder's call in progress is expected to end in.
                const std::int64_t call = callNanos.load(std::memory_order_relaxed);
                const std::int64_t due =
                    std::max(turnEnds.load(std::memory_order_relaxed),
                             releasedAt.load(std::memory_order_relaxed) + call);
                deadline = call < leadNanos ? due + spinPause : due - leadNanos;
                if (deadline <= now) {
                    lockQueue();
                    if (self.word.load(std::memory_order_relaxed) == standby)
                        self.word.store(called, std::memory_order_relaxed);
                    unlockQueue();
                    continue;
                }
            }
            if (self.low && (deadline == 0 || deadline > priorityRead + lowPollNanos))
                deadline = priorityRead + lowPollNanos;
            if (deadline == 0)
                waitWhileEqual(self.word, word);
            else
                waitWhileEqualUntil(self.word, word, deadline);
        }
    }

    // Called: spins, with a heartbeat that shows the holder it runs, until it is granted the lock
    // or finds it free; false when it was sent back to sleep. It spins for about two calls at
    // most, then sleeps for a lapse (the holder wakes it when it hands the lock over) and spins
    // again: a thread that spins long uses up its share of the CPU, and one that the holder
    // waits for must get a CPU at once.
    bool spin(Waiter& self) noexcept {
        const std::int64_t began = steadyNanos();
        const std::int64_t budget = 2 * callNanos.load(std::memory_order_relaxed) + idleNanos;
        for (;;) {
            const std::uint32_t word = self.word.load(std::memory_order_acquire);
            if (word == granted)
                return true;
            if (word != called)
                return false;
            if (takeIfFree(&self))
                return true;
            const std::int64_t now = steadyNanos();
            if (now - began > budget && lapseNanos > 0) {
                waitWhileEqualUntil(self.word, called, now + std::min(lapseNanos, spinPause));
                return false; // looks again
            }
            self.heartbeat.store(now, std::memory_order_relaxed);
            for (int i = 0; i < 16; ++i)
                relax();
        }
    }

    // Bit 0: held; the rest: the number of queued waiters, in steps of `oneWaiter`.
    std::atomic<std::uint32_t> state{0};
    // The queue's guard: 0 free, 1 held, 2 held with sleepers.
    std::atomic<std::uint32_t> guard{0};
    // Steady clock, in nanoseconds: the end of the holder's turn.
    std::atomic<std::int64_t> turnEnds{0};
    const std::int64_t roundNanos;
    const std::int64_t lapseNanos;
    const std::int64_t lowDelayNanos;
    const std::int64_t lowPollNanos;
    // Written by the holder, read by waiters for their sleeps: when the lock was last released,
    // and one call's time.
    std::atomic<std::int64_t> releasedAt{0};
    std::atomic<std::int64_t> callNanos{0};
    // The holder's: hand-overs left to make at every release.
    std::uint32_t eagerLeft = 0;
    // Under the guard: the queue, the chosen waiter, since when it was due and did not spin.
    Waiter* first = nullptr;
    Waiter* last = nullptr;
    Waiter* chosen = nullptr;
    std::int64_t lateSince = 0;
};

} // namespace QxBench

#endif
