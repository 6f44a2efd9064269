// SPDX-License-Identifier: Apache-2.0
// The one point that serialises the calls, by combining. A caller publishes its request on its
// stack and sleeps; one that finds nobody serving serves: it runs the published requests one at a
// time, in the order they came, and wakes each owner. Nobody spins on a CPU another may need.
// `role` after its own request, a server hands the role, with what is left, to the first waiter
// of normal priority (to a low one, SCHED_IDLE or nice 10 or more, only after `lowDefer` with no
// other), at once to a next waiter that outranks it (real-time; any, for a low server). A low
// caller finding nobody serving while normal requests ran within `lowDefer` leaves them its
// request meanwhile: preempted in a request, it would hold all up.
// Invariants (asserted in the lock's tests):
//  1. `head`'s server bit is set while a thread serves, and through a hand-over of the role.
//  2. A published request not yet run is in `head`'s stack or in the server's batch, not both.
//  3. Only the server runs requests: one at a time, each once, the urgent one before the rest.
//  4. The role is let go only with stack, batch and urgent slot empty, by a compare-and-swap of
//     `head` from the server bit alone, which a request published meanwhile makes fail.
//  5. A request's word turns done (release) once it ran; its owner reads its results after it
//     (acquire), and the server touches it no more but to wake its address.
//  6. A server stops only once its own request has run.
#ifndef QX_PLEMVAR_API_COMBINING_LOCK_H
#define QX_PLEMVAR_API_COMBINING_LOCK_H

#include "platform/addressWait.h"
#include "platform/threadPriority.h"

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <utility>

namespace Qx {
namespace PlemvarDecrypt {

// Call::run(Call& server) runs on the serving thread, whose own call is `server`; endService()
// on a server's own call when it stops serving. Both noexcept.
template <class Call> class CombiningLock {
public:
    struct Request { // the caller's, on its stack
        explicit Request(Call& what) noexcept : call(what) {}
        Call& call;
        std::atomic<std::uint32_t> word{waiting};
        Request* next = nullptr;  // published: the one before; in a batch: the one after
        Request* batch = nullptr; // handed the role: what is left to serve, this one among them
        int rank = normal;        // of its thread's priority
    };

    constexpr explicit CombiningLock(
        std::chrono::nanoseconds role = std::chrono::milliseconds(2),
        std::chrono::nanoseconds lowDefer = std::chrono::milliseconds(20))
        : roleNanos(role.count()), lowDeferNanos(lowDefer.count()) {}

    void serve(Request& self, bool urgently = false) noexcept {
        self.rank = urgently ? normal : threadRank();
        if (urgently)
            urgent.store(&self);
        bool defers = self.rank == low, published = false;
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

    int published() const noexcept { // not yet taken, the urgent one too: for tests
        int count = urgent.load() != nullptr;
        for (const Request* r = stackOf(head.load()); r != nullptr; r = r->next)
            ++count;
        return count;
    }

private:
    static constexpr std::uint32_t waiting = 0, sleeping = 1, done = 2, handed = 3;
    static constexpr std::uintptr_t serverBit = 1, urgentBit = 2, flags = 3;
    static constexpr int low = 0, normal = 1, realTime = 2;

    static int threadRank() noexcept { return static_cast<int>(currentThreadRank()); }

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

    // The waiter to hand the role to, if any: the next one at once if it outranks the server
    // (its request then runs at its own priority); else, once due, one of normal priority or more.
    Request* heir(Request* batch, int rank, std::int64_t served) const noexcept {
        if (batch->rank > rank)
            return batch;
        if (rank != low && served < roleNanos)
            return nullptr;
        for (Request* r = batch; r != nullptr; r = r->next)
            if (r->rank != low)
                return r;
        return rank != low && served >= lowDeferNanos ? batch : nullptr;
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
            if (next == nullptr) {
                Request* to =
                    ownRanAt != 0 ? heir(batch, self.rank, steadyNanos() - ownRanAt) : nullptr;
                if (to != nullptr) {
                    to->batch = batch;
                    self.call.endService();
                    return tell(*to, handed);
                }
                next = std::exchange(batch, batch->next);
            }
            assert(next->word.load() != done && !running.exchange(true)); // 3
            next->call.run(self.call);
            assert(running.exchange(false));
            const std::int64_t now = steadyNanos();
            if (next->rank != low)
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
    const std::int64_t roleNanos, lowDeferNanos;
    std::atomic<bool> running{false}; // for the asserts
};

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
