// SPDX-License-Identifier: Apache-2.0
// The one point that serialises the calls, by combining. A caller publishes its request on its
// stack and sleeps; one that finds nobody serving serves: it runs the published requests one at a
// time, in the order they came, and wakes each owner. Nobody spins on a CPU another may need.
// `role` after its own request, a server hands the role, with what is left, to the first waiter
// of normal priority; to one of low priority (SCHED_IDLE, nice 10 or more) only when no normal one
// waits and it has served others for `lowDefer`. A low server hands it on right after its own
// request; a low caller that finds nobody serving while normal requests ran within `lowDefer`
// leaves it to the next normal caller, serving itself only when that is over (one preempted in
// a request holds everyone up). An urgent request (the exit hook) runs first.
// Invariants (asserted in the lock's tests):
//  1. `head`'s server bit is set while a thread serves, and through a hand-over of the role.
//  2. A published request not yet run is in `head`'s stack or in the server's batch, not both.
//  3. Only the server runs requests: one at a time, each once.
//  4. The role is let go only with stack, batch and urgent slot empty, by a compare-and-swap of
//     `head` from the server bit alone, which a request published meanwhile makes fail.
//  5. A request's word turns done (release) after it ran, and its owner reads its results after
//     reading done (acquire); the server then touches it no more but to wake its address.
//  6. A server stops only once its own request has run.
#ifndef QX_PLEMVAR_API_COMBINING_LOCK_H
#define QX_PLEMVAR_API_COMBINING_LOCK_H

#include "api/addressWait.h"

#if defined(__linux__)
#include <sched.h>
#include <sys/resource.h>
#endif

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <utility>

namespace Qx {
namespace PlemvarDecrypt {

// Call::run(Call& server) runs on the serving thread, whose own call is `server`;
// Call::endService() on a server's own call when it stops serving. Both noexcept.
template <class Call> class CombiningLock {
public:
    struct Request { // the caller's, on its stack
        explicit Request(Call& what) noexcept : call(what) {}
        Call& call;
        std::atomic<std::uint32_t> word{waiting};
        Request* next = nullptr;  // published: the one before; in a batch: the one after
        Request* batch = nullptr; // handed the role: what is left to serve, this one among them
        bool low = false;
    };

    constexpr explicit CombiningLock(
        std::chrono::nanoseconds role = std::chrono::milliseconds(2),
        std::chrono::nanoseconds lowDefer = std::chrono::milliseconds(20))
        : roleNanos(role.count()), lowDeferNanos(lowDefer.count()) {}

    // Returns once `self.call` has run, on this thread or another.
    void serve(Request& self, bool urgently = false) noexcept {
        self.low = !urgently && lowPriorityThread();
        if (urgently)
            urgent.store(&self);
        bool defers = self.low, published = false;
        for (;;) {
            std::uintptr_t seen = head.load();
            const bool free = (seen & serverBit) == 0;
            if (free && !(defers && steadyNanos() - normalRanAt.load() < lowDeferNanos)) {
                if (!head.compare_exchange_weak(seen, serverBit))
                    continue;
                Request* stack = stackOf(seen);
                if (!published && !urgently) { // it came after those it found
                    self.next = stack;
                    stack = &self;
                }
                return serveFrom(inArrivalOrder(stack), self);
            }
            if (!published) {
                self.next = urgently ? nullptr : stackOf(seen);
                const std::uintptr_t mine =
                    urgently ? seen | urgentBit
                             : reinterpret_cast<std::uintptr_t>(&self) | (seen & flags);
                if (!head.compare_exchange_weak(seen, mine))
                    continue;
                published = true;
            }
            const std::uint32_t word = sleep(self, free ? steadyNanos() + lowDeferNanos : 0);
            if (word == done)
                return;
            if (word == handed)
                return serveFrom(self.batch, self);
            defers = false; // waited out its delay: serves itself if nobody does
        }
    }

    // For a fork child, on its only thread: none of the parent's callers is here.
    void resetInChild() noexcept {
        urgent.store(nullptr);
        head.store(0);
        running.store(false);
    }

    // Requests published and not yet taken, the urgent one too: for tests that hold the server.
    int published() const noexcept {
        int count = urgent.load() != nullptr;
        for (const Request* r = stackOf(head.load()); r != nullptr; r = r->next)
            ++count;
        return count;
    }

private:
    static constexpr std::uint32_t waiting = 0, sleeping = 1, done = 2, handed = 3;
    static constexpr std::uintptr_t serverBit = 1, urgentBit = 2, flags = 3;

    // SCHED_IDLE or nice 10 or more on Linux (nice is per thread there); the idle priority on
    // Windows. errno may change (a failing getpriority() gives -1: normal).
    static bool lowPriorityThread() noexcept {
#if defined(_WIN32)
        return GetThreadPriority(GetCurrentThread()) == THREAD_PRIORITY_IDLE;
#else
        return sched_getscheduler(0) == SCHED_IDLE || getpriority(PRIO_PROCESS, 0) >= 10;
#endif
    }

    static Request* stackOf(std::uintptr_t word) noexcept {
        return reinterpret_cast<Request*>(word & ~flags);
    }

    static Request* inArrivalOrder(Request* stack) noexcept {
        Request* order = nullptr;
        while (stack != nullptr)
            order = std::exchange(stack, std::exchange(stack->next, order));
        return order;
    }

    // Wakes the owner if it sleeps: only the address, the owner may be gone.
    static void tell(Request& r, std::uint32_t word) noexcept {
        if (r.word.exchange(word, std::memory_order_acq_rel) == sleeping)
            wakeOneWaiting(r.word);
    }

    // Until the request has run or its owner is handed the role, or until `deadline` (0: none).
    static std::uint32_t sleep(Request& self, std::int64_t deadline) noexcept {
        std::uint32_t word = waiting;
        if (!self.word.compare_exchange_strong(word, sleeping, std::memory_order_acquire))
            return word;
        while ((word = self.word.load(std::memory_order_acquire)) == sleeping) {
            if (deadline == 0)
                waitWhileEqual(self.word, sleeping);
            else if (steadyNanos() < deadline)
                waitWhileEqualUntil(self.word, sleeping, deadline);
            else if (self.word.compare_exchange_strong(word, waiting))
                return waiting;
        }
        return word;
    }

    // The waiter that may be handed the role, if any.
    Request* heir(Request* batch, bool lowServer, std::int64_t served) const noexcept {
        for (Request* r = batch; r != nullptr; r = r->next)
            if (!r->low)
                return r;
        return !lowServer && served >= lowDeferNanos ? batch : nullptr;
    }

    void serveFrom(Request* batch, Request& self) noexcept {
        std::int64_t ownRanAt =
            self.word.load(std::memory_order_acquire) == done ? steadyNanos() : 0;
        for (;;) {
            Request* next = urgent.load() != nullptr ? urgent.exchange(nullptr) : nullptr;
            if (next == nullptr && batch == nullptr) {
                batch = inArrivalOrder(stackOf(head.exchange(serverBit)));
                std::uintptr_t alone = serverBit;
                if (batch == nullptr && urgent.load() == nullptr &&
                    head.compare_exchange_strong(alone, 0))
                    break; // 4
                continue;
            }
            const std::int64_t served = steadyNanos() - ownRanAt;
            if (next == nullptr && ownRanAt != 0 && (self.low || served >= roleNanos)) {
                if (Request* to = heir(batch, self.low, served)) {
                    to->batch = batch;
                    self.call.endService();
                    return tell(*to, handed);
                }
            }
            if (next == nullptr)
                next = std::exchange(batch, batch->next);
            assert(next->word.load() != done && !running.exchange(true)); // 3
            next->call.run(self.call);
            assert(running.exchange(false));
            const std::int64_t now = steadyNanos();
            if (!next->low)
                normalRanAt.store(now, std::memory_order_relaxed);
            if (next == &self)
                ownRanAt = now;
            tell(*next, done);
        }
        assert(ownRanAt != 0); // 6
        self.call.endService();
    }

    std::atomic<std::uintptr_t> head{0}; // the newest published request, and the flags
    std::atomic<Request*> urgent{nullptr};
    std::atomic<std::int64_t> normalRanAt{0}; // steady clock
    const std::int64_t roleNanos;
    const std::int64_t lowDeferNanos;
    std::atomic<bool> running{false}; // for the asserts
};

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
