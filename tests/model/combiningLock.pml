/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The call lock's protocol (src/api/CombiningLock.h, with the hand-over to a request that cannot
 * run on its server) for Spin: three callers, one request each. The first two may be of low
 * priority; the third is of normal priority, or the exit hook with its urgent, closing request
 * (each choice made at the start, so that every case is checked). Each atomic sequence
 * makes one access to a shared word, as one C++ atomic does (a load, a store, a compare-and-swap
 * or an exchange of `head`, `urgent` or a request's word); the rest of it is the caller's own:
 * its locals, or requests it alone holds (reversing a stack it took, choosing an heir, writing
 * its own `next` before publishing it or another's `batch` before telling it). Time is left
 * out: whether a low caller defers, when its deadline passes, whether an heir is due (any waiter
 * of the batch may be chosen) and whether run() can run a request not the server's own are free
 * choices, so every interleaving of every choice is explored. A request is its caller's number,
 * 1 to 3, 0 the null pointer; `head` is number * 4 | urgentBit | serverBit.
 *
 * Two steps are here that the checks showed the protocol needs (each undone by a seeded fault
 * below): a server ends its service before the release, not after it; and a server that hands
 * the role to a request it cannot run, its own request not run yet, waits for it as any waiter.
 *
 * The properties, and what checks each:
 *  - Each request runs exactly once: assert in runRequest (not run before), at each caller's
 *    return (its own has run), and in init once all have returned.
 *  - Never two runs at once: `running` is held over a run, which takes two steps.
 *  - No lost wake-up, every caller returns: no invalid end state (pan's default check). No end
 *    label marks a caller's state as an end state: a caller blocked anywhere, its futex wait
 *    above all, is a fault. The futex is the kernel's: a wait parks only while the word holds
 *    `sleeping`, checked and parked in one step (a wait on a stale value returns at once); only
 *    a wake, or a deadline's passing for a deferring low caller, unparks it (spurious returns,
 *    which only loop back, are left out). init then asserts the lock left free.
 *  - The urgent request runs before any request published after it was flagged: assert in
 *    runRequest.
 *  - Once the closing request's owner is told done (or has returned), no endService does a
 *    server's OpenSSL work (putting back its error queue, set aside when it ran a call before the
 *    closing one; a call after it touches no OpenSSL): assert at the start and end of endService.
 *  - Every run ends, whatever the schedule: the non-progress check (-DNP, pan -l) with no
 *    progress label reports any cycle; there is none.
 *
 * Seeded faults, each of which the check finds:
 *  -DFAULT_PLAIN_RELEASE      the role let go by a plain store of 0, not the CAS from serverBit
 *                             alone: a request published meanwhile is lost, its owner asleep.
 *  -DFAULT_END_AFTER_RELEASE  endService after the release: the exit hook may have taken the
 *                             role, closed and returned by then.
 *  -DFAULT_LATE_END           no endService before the closing request's owner is told done.
 *  -DFAULT_RETURN_UNRUN       a server that hands the role to a request it cannot run returns
 *                             though its own request, handed on with the rest, has not run.
 */

#define NIL 0
#define SERVER 1
#define URGENT 2
#define FLAGS 3
#define stackOf(h) ((h) / 4)

#define WAITING 0
#define SLEEPING 1
#define DONE 2
#define HANDED 3

byte head = 0;     /* the newest published request, and the flags */
byte urgent = NIL; /* the exit hook's request */
byte word[4];      /* per request */
byte next[4];
byte batch[4];
bool parked[4];    /* its owner parked in the futex wait on its word */

/* For the assertions only. */
byte hook = NIL;        /* the closing request, if there is one */
bool flagged;           /* the urgent request was put in `urgent` */
bool publishedAfter[4]; /* published after that */
byte ran[4];
bool running;
bool closed;            /* the closing request ran: later runs touch no OpenSSL */
bool holds[4];          /* that server's call has OpenSSL work for endService */
bool closingDone;       /* the closing request's owner was told done, or has returned */
bool gone[4];           /* the caller returned: its request is no more */

/* Call::endService() on the server's own call: its OpenSSL work, if any, takes two steps. */
inline endService(s) {
  if
  :: holds[s] ->
     assert(!closingDone);
     holds[s] = false;
     assert(!closingDone)
  :: else
  fi
}

/* tell() is the exchange of the request's word, then a futex-wake if it was `sleeping`, in two
   steps: the owner may be gone by the wake, which touches only the address then. */
inline exchangeWord(to_, what_, old_) {
  assert(!gone[to_]);
  old_ = word[to_];
  word[to_] = what_;
  if
  :: to_ == hook && what_ == DONE -> closingDone = true
  :: else
  fi
}

inline wake(to_, old_) {
  atomic {
    if
    :: old_ == SLEEPING -> parked[to_] = false
    :: else
    fi;
    old_ = 0
  }
}

/* The futex wait on word[s] while it holds `sleeping`; with a deadline, it may time out. */
inline futexWait(s, deadline_, expired_) {
  atomic {
    if
    :: word[s] == SLEEPING -> parked[s] = true
    :: else
    fi
  }
  if
  :: !parked[s]
  :: deadline_ && parked[s] -> parked[s] = false; expired_ = true
  fi
}

/* sleep(): waiting -> sleeping by a CAS, then the wait while sleeping. With a deadline, once it
   has passed, sleeping -> waiting by a CAS, and `waiting` is the result. */
inline sleep(s, deadline_, w_, expired_) {
  atomic {
    expired_ = false;
    w_ = word[s];
    if
    :: w_ == WAITING -> word[s] = SLEEPING; w_ = SLEEPING
    :: else
    fi
  }
  do
  :: w_ != SLEEPING -> break
  :: else ->
     w_ = word[s];
     if
     :: w_ != SLEEPING -> break
     :: else
     fi;
     if
     :: deadline_ && expired_ ->
        atomic {
          w_ = word[s];
          if
          :: w_ == SLEEPING -> word[s] = WAITING; w_ = WAITING
          :: else
          fi
        }
     :: else -> futexWait(s, deadline_, expired_)
     fi
  od;
  expired_ = false
}

/* The stack taken (newest first, by next) in arrival order, into `order`; `stack` ends null. */
inline inArrivalOrder(stack, order, t) {
  order = NIL;
  do
  :: stack != NIL -> t = next[stack]; next[stack] = order; order = stack; stack = t
  :: else -> break
  od
}

/* next.call.run(self.call), in two steps; false, for a request not the server's own, is
   "cannot run here". */
inline runRequest(s, r, ok) {
  atomic {
    assert(!gone[r] && word[r] != DONE && ran[r] == 0);
    assert(!running);
    running = true;
    if
    :: ok = true
    :: r != s -> ok = false
    fi
  }
  atomic {
    if
    :: ok ->
       assert(!(publishedAfter[r] && ran[hook] == 0));
       ran[r]++;
       if
       :: r == hook -> closed = true
       :: else -> holds[s] = holds[s] || !closed
       fi
    :: else
    fi;
    running = false
  }
}

proctype Caller(byte self) {
  bool urgently = (self == hook), published, defers, free, ok, ownRan, fromUrgent;
  bool deadline, expired;
  byte seen, stack, list, r, to, w, t;

  atomic {
    if /* callers 1 and 2 of low priority, or not; the third's is normal */
    :: self != 3 -> defers = true
    :: defers = false
    fi;
    if
    :: urgently -> urgent = self; flagged = true
    :: else
    fi
  }

  /* serve(self, urgently) */
again:
  atomic {
    seen = head;
    free = (seen & SERVER) == 0;
    if
    :: free && defers -> /* normal requests ran within lowDefer, or not */
       if
       :: ok = false
       :: ok = true
       fi
    :: else -> ok = free
    fi
  }
  if
  :: ok -> /* free, and it does not defer */
     atomic {
       ok = false;
       if
       :: head == seen ->
          head = SERVER;
          stack = stackOf(seen);
          seen = 0;
          free = false;
          if
          :: !published && !urgently -> /* it came after those it found */
             publishedAfter[self] = flagged;
             next[self] = stack;
             stack = self
          :: else
          fi;
          inArrivalOrder(stack, list, t)
       :: else -> goto again
       fi
     }
     goto serveFrom
  :: else
  fi;
  if
  :: !published ->
     atomic { /* its next is its own till the CAS publishes it */
       if
       :: urgently -> next[self] = NIL
       :: else -> next[self] = stackOf(seen)
       fi;
       if
       :: head == seen ->
          if
          :: urgently -> head = seen | URGENT
          :: else -> head = self * 4 | (seen & FLAGS); publishedAfter[self] = flagged
          fi;
          published = true;
          seen = 0
       :: else -> goto again
       fi
     }
  :: else -> seen = 0
  fi;
  deadline = free;
  free = false;
await:
  sleep(self, deadline, w, expired);
  deadline = false;
  if
  :: w == DONE -> w = 0; goto returned
  :: w == HANDED -> w = 0; list = batch[self]; goto serveFrom
  :: else
  fi;
  w = 0;
  defers = false; /* waited out its delay: serves itself if nobody does */
  goto again;

  /* serveFrom(list, self) */
serveFrom:
  ownRan = word[self] == DONE;
  do
  :: t = urgent;
     if
     :: t != NIL -> atomic { t = NIL; r = urgent; urgent = NIL; fromUrgent = true }
     :: else
     fi;
     if
     :: r == NIL && list == NIL ->
        atomic { /* also clears the urgent bit */
          seen = head;
          head = SERVER;
          stack = stackOf(seen);
          seen = 0;
          inArrivalOrder(stack, list, t)
        }
        if
        :: list == NIL && urgent == NIL ->
#ifndef FAULT_END_AFTER_RELEASE
           /* Ended before the role is let go: once it is, the exit hook may take it and return.
              Should the release fail, the next run sets the OpenSSL state aside anew. */
           endService(self);
#endif
#ifdef FAULT_PLAIN_RELEASE
           head = 0;
           break
#else
           atomic {
             if
             :: head == SERVER -> head = 0; break
             :: else
             fi
           }
#endif
        :: else
        fi
     :: else ->
        if
        :: r == NIL ->
           /* An heir, once due: any waiter of the batch (the ranks decide which in the C++). */
           atomic {
             if
             :: ownRan ->
                t = list;
                do
                :: t == NIL -> break
                :: t != NIL -> to = t; t = NIL; break
                :: t != NIL -> t = next[t]
                od
             :: else
             fi;
             if
             :: to == NIL -> r = list; list = next[r]
             :: else
             fi
           }
           if
           :: to != NIL ->
              endService(self);
              atomic { batch[to] = list; list = NIL; exchangeWord(to, HANDED, w) };
              wake(to, w);
              goto returned
           :: else
           fi
        :: else
        fi;
        runRequest(self, r, ok);
        if
        :: !ok -> /* its owner serves it, with the rest */
           if
           :: fromUrgent -> urgent = r
           :: else -> list = r
           fi;
           fromUrgent = false;
           endService(self);
#ifndef FAULT_RETURN_UNRUN
           /* Its own request, among the rest, is then run by the next server: it waits for that
              as any waiter, from `waiting` (it may have been handed the role itself), set while
              it still serves, since the next server may tell it at once. */
           if
           :: !ownRan ->
              atomic {
                batch[r] = list;
                list = NIL;
                word[self] = WAITING;
                exchangeWord(r, HANDED, w)
              };
              wake(r, w);
              r = NIL;
              goto await
           :: else
           fi;
#endif
           atomic { batch[r] = list; list = NIL; exchangeWord(r, HANDED, w) };
           wake(r, w);
           r = NIL;
           goto returned
        :: else
        fi;
#ifndef FAULT_LATE_END
        if
        :: r == hook && r != self -> endService(self)
        :: else
        fi;
#endif
        atomic {
          ownRan = ownRan || r == self;
          fromUrgent = false;
          exchangeWord(r, DONE, w);
          ok = false
        };
        wake(r, w);
        r = NIL
     fi
  od;
  assert(ownRan);
  endService(self);

returned:
  atomic {
    assert(ran[self] == 1);
    gone[self] = true;
    if
    :: self == hook -> closingDone = true
    :: else
    fi
  }
}

init {
  byte i;
  if /* the third caller is the exit hook, or a caller like the others */
  :: hook = 3
  :: hook = NIL
  fi;
  atomic {
    run Caller(1);
    run Caller(2);
    run Caller(3)
  }
  _nr_pr == 1;
  /* All returned: the lock is free, every request ran once, none is parked. */
  assert(head == 0 && urgent == NIL && !running);
  i = 1;
  do
  :: i <= 3 -> assert(ran[i] == 1 && !parked[i] && !holds[i]); i++
  :: else -> break
  od
}
