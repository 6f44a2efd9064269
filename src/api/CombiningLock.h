// SPDX-License-Identifier: Apache-2.0
// The one point that serialises the calls, by combining. A caller publishes its request on its
// stack and sleeps; one that finds nobody serving serves: it runs the published requests one at a
// time, in the order they came, and wakes each owner. Nobody spins on a CPU another may need.
//
// Ranks are relative (platform/threadPriority.h): `role` after its own request, a server hands
// the role, with what is left, to the first waiter of its own rank or above (a normal or
// real-time server to a low one only after `lowDefer` with no other), and at once to a next waiter
// that outranks it, so callers of equal rank share the role alike whatever their rank. A low
// caller finding nobody serving while normal requests ran within `lowDefer` leaves them its
// request meanwhile; a low server runs at normal priority while it serves, where the system lets
// it: preempted in a request, it would hold all up. A server whose wakes preempt nobody
// (SCHED_BATCH, SCHED_IDLE) yields once after telling others, lest it serve itself anew while
// they wait for a CPU. A request that cannot run on the serving thread (Call::run says so) is
// handed the role, to run on its own.
//
// Invariants, and the test of tests/combiningLockTest.cpp (CombiningLock.*) that checks each
// (the Promela model in tests/model/ checks them all in every interleaving of three callers):
//  1. `head`'s server bit is set while a thread serves, and through a hand-over of the role
//     (RunsOneRequestAtATimeEachOnceUnderEveryBound: no two runs overlap).
//  2. A published request not yet run is in `head`'s stack, in the server's batch or in the
//     urgent slot, in one only (RunsOneRequestAtATimeEachOnceUnderEveryBound: each runs once).
//  3. Only the server runs requests: one at a time, each once, the urgent one before the rest
//     (the asserts in serveFrom; RunsTheUrgentOneFirstThenTheOthersInTheOrderTheyCame).
//  4. The role is let go only with stack, batch and urgent slot empty, by a compare-and-swap of
//     `head` from the server bit alone. A request published meanwhile makes it fail, and so does
//     an urgent one flagged meanwhile: the urgent bit, set in `head` when the urgent slot is
//     filled, is there for that (EveryRoundOfLastCallsAndTheUrgentOneEnds: a lost wake-up hangs).
//  5. A request's word turns done (release) once it ran; its owner reads its results after it
//     (acquire), and the server touches it no more but to wake its address. The server ends its
//     own service before it tells the urgent request's owner, who may go on to end the process,
//     and before it lets the role go, after which an urgent caller may take it, close and return
//     (EndsItsServiceBeforeTellingTheUrgentOwner).
//  6. A caller returns only once its own request has run: a server that hands the role to a
//     request that must run on its own thread before its own ran waits again, as any waiter
//     (the assert at the end of serveFrom; EndsEachServiceOnTheServersOwnCall,
//     AServerThatHandsTheRoleAwayWaitsForItsOwnRequest).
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

// Call::run(Call& server) runs on the serving thread, whose own call is `server`, and returns
// false, having done nothing, where the request must run on its own thread instead;
// endService() on a server's own call before it lets the role go, hands it on, or tells the
// owner of an urgent request (it may come more than once in a service: a later run sets aside
// anew). All noexcept.
template <class Call> class CombiningLock {
public:
    struct Request { // the caller's, on its stack
        explicit Request(Call& what) noexcept : call(what) {}
        Call& call;
        std::atomic<std::uint32_t> word{waiting};
        Request* next = nullptr;  // published: the one before; in a batch: the one after
        Request* batch = nullptr; // handed the role: what is left to serve, this one among them
        int rank = normal;        // of its thread's priority
        bool urgent = false;
    };
    static_assert(alignof(Request) >= 4, "a request's address leaves two bits for the flags");

    constexpr explicit CombiningLock(
        std::chrono::nanoseconds role = std::chrono::milliseconds(2),
        std::chrono::nanoseconds lowDefer = std::chrono::milliseconds(20))
        : roleNanos(role.count()), lowDeferNanos(lowDefer.count()) {}

    void serve(Request& self, bool urgently = false) noexcept {
        self.rank = urgently ? normal : threadRank();
        self.urgent = urgently;
        if (urgently) {
            waitingCount.fetch_add(1, std::memory_order_relaxed);
            urgent.store(&self);
        }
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
                    waitingCount.fetch_add(1, std::memory_order_relaxed); // taken next
                }
                return serveUntilOwnRan(inArrivalOrder(stack), self);
            }
            if (!published) {
                self.next = urgently ? nullptr : stackOf(seen);
                const std::uintptr_t mine =
                    urgently ? seen | urgentBit
                             : reinterpret_cast<std::uintptr_t>(&self) | (seen & flags);
                if (!head.compare_exchange_weak(seen, mine))
                    continue;
                if (!urgently)
                    waitingCount.fetch_add(1, std::memory_order_relaxed);
                published = true;
            }
            const std::uint32_t word = sleep(self, free ? steadyNanos() + lowDeferNanos : 0);
            if (word == done)
                return;
            if (word == handed)
                return serveUntilOwnRan(self.batch, self);
            defers = false; // waited out its delay: serves itself if nobody does
        }
    }

    // For a fork child, on its only thread: none of the parent's callers is here.
    void resetInChild() noexcept {
        urgent.store(nullptr);
        head.store(0);
        waitingCount.store(0);
        running.store(false);
    }

    // Requests published, the urgent one too, not yet taken by a server: for tests.
    int published() const noexcept { return waitingCount.load(); }

private:
    static constexpr std::uint32_t waiting = 0, sleeping = 1, done = 2, handed = 3;
    static constexpr std::uintptr_t serverBit = 1, urgentBit = 2, flags = 3;
    static constexpr int low = static_cast<int>(ThreadRank::low),
                         normal = static_cast<int>(ThreadRank::normal);

    static int threadRank() noexcept { return static_cast<int>(currentThreadRank()); }

    static Request* stackOf(std::uintptr_t word) noexcept {
        return reinterpret_cast<Request*>(word & ~flags);
    }

    Request* inArrivalOrder(Request* stack) noexcept {
        Request* order = nullptr;
        int taken = 0;
        for (; stack != nullptr; ++taken)
            order = std::exchange(stack, std::exchange(stack->next, order));
        if (taken != 0)
            waitingCount.fetch_sub(taken, std::memory_order_relaxed);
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
    // (its request then runs at its own priority); else, once due, the first of the server's rank
    // or above (of normal rank or above for a real-time server), a low one only after `lowDefer`.
    Request* heir(Request* batch, int rank, std::int64_t served) const noexcept {
        if (batch->rank > rank)
            return batch;
        if (served < roleNanos)
            return nullptr;
        const int least = rank < normal ? rank : normal;
        for (Request* r = batch; r != nullptr; r = r->next)
            if (r->rank >= least)
                return r;
        return served >= lowDeferNanos ? batch : nullptr;
    }

    // Hands the role, with the batch, to `to`, whose own request is the batch's first or the
    // urgent one. A server whose own request has not run waits for it again, as any waiter:
    // its word is reset before the tell, after which another server may run it.
    void handOver(Request& to, Request* batch, Request& self, bool ownRan) noexcept {
        to.batch = batch;
        self.call.endService();
        if (!ownRan)
            self.word.store(waiting, std::memory_order_relaxed);
        tell(to, handed);
    }

    // A server whose wakes take nobody's CPU lets the owners it told run before it calls again:
    // it would serve itself anew while they wait for the end of its slice.
    void serveUntilOwnRan(Request* batch, Request& self) noexcept {
        bool toldOthers = false;
        while (!serveFrom(batch, self, toldOthers)) {
            if (sleep(self, 0) == done)
                break;
            batch = self.batch; // handed the role again
        }
        if (toldOthers && !wakingPreemptsThisThread())
            giveWayToTheWoken();
    }

    // False: the role went to a request that must run on its own thread before this server's
    // own request ran.
    bool serveFrom(Request* batch, Request& self, bool& toldOthers) noexcept {
        const RaisedToNormal raised(self.rank == low);
        std::int64_t ownRanAt =
            self.word.load(std::memory_order_acquire) == done ? steadyNanos() : 0;
        for (;;) {
            Request* next = urgent.load() != nullptr ? urgent.exchange(nullptr) : nullptr;
            if (next != nullptr)
                waitingCount.fetch_sub(1, std::memory_order_relaxed);
            if (next == nullptr && batch == nullptr) {
                batch = inArrivalOrder(stackOf(head.exchange(serverBit)));
                if (batch != nullptr || urgent.load() != nullptr)
                    continue;
                // Before the release: once it is let go, an exit hook may take the role, close
                // and return, and nothing of this service may touch OpenSSL after that.
                self.call.endService();
                std::uintptr_t alone = serverBit;
                if (head.compare_exchange_strong(alone, 0))
                    break; // 4
                continue;
            }
            if (next == nullptr) {
                Request* to =
                    ownRanAt != 0 ? heir(batch, self.rank, steadyNanos() - ownRanAt) : nullptr;
                if (to != nullptr) {
                    handOver(*to, batch, self, true);
                    return true;
                }
                next = std::exchange(batch, batch->next);
            }
            assert(next->word.load() != done); // 3
            [[maybe_unused]] const bool overlapping = running.exchange(true);
            assert(!overlapping); // 3
            const bool ran = next->call.run(self.call);
            running.store(false);
            if (!ran) { // to run on its own thread, first, with the rest
                assert(next != &self);
                if (next->urgent) {
                    waitingCount.fetch_add(1, std::memory_order_relaxed);
                    urgent.store(next);
                } else {
                    next->next = batch;
                    batch = next;
                }
                handOver(*next, batch, self, ownRanAt != 0);
                return ownRanAt != 0;
            }
            const std::int64_t now = steadyNanos();
            if (next->rank != low)
                normalRanAt.store(now, std::memory_order_relaxed);
            if (next == &self)
                ownRanAt = now;
            else if (next->urgent)
                self.call.endService(); // 5: before its owner may end the process
            toldOthers = toldOthers || next != &self;
            tell(*next, done);
        }
        assert(ownRanAt != 0); // 6
        return true;
    }

    std::atomic<std::uintptr_t> head{0}; // the newest published request, and the flags
    std::atomic<Request*> urgent{nullptr};
    std::atomic<std::int64_t> normalRanAt{-(std::int64_t{1} << 62)}; // steady clock; never yet
    std::atomic<int> waitingCount{0};                                // published, not yet taken
    const std::int64_t roleNanos, lowDeferNanos;
    std::atomic<bool> running{false}; // for the asserts
};

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
