// SPDX-License-Identifier: Apache-2.0
// Which process this is, for the call state to name the one process that may use it. A pid
// cannot tell: a child made in a new PID namespace may have its parent's (PID 1 of each), and a
// later process may get a pid back that an earlier one had. Each process is instead given a
// number of its own when it first asks, kept in a page that the kernel zeroes in every child
// that gets a copy of the memory (MADV_WIPEONFORK, Linux 4.14): fork, _Fork, clone without
// CLONE_VM, whether or not a fork handler runs. The numbers only grow along a line of descent, so
// a process's number is none that its memory can hold from an ancestor.
//
// Where the page cannot be had (madvise refused, as by an older kernel or a seccomp filter, or
// no memory for it), the pid stands in, with what it cannot tell. The page is made once in a
// process tree, on the first call, and kept for the process's life: it is not unmapped when the
// library is unloaded, since the exit hook that could do it cannot tell an unload from the
// process's end, when other threads may still be reading it. A library loaded again makes a page
// of its own, so each unload after a call leaves one page mapped.
#ifndef QX_PLEMVAR_API_PROCESS_IDENTITY_H
#define QX_PLEMVAR_API_PROCESS_IDENTITY_H

namespace Qx {
namespace PlemvarDecrypt {

// This process's number, positive, never 0. Makes the page on the first call in a process tree
// (a few threads racing there each make one, and all but one unmap theirs), and numbers a process
// that has none yet. Leaves errno as it was.
long identifyProcess() noexcept;

// In a fork child, on its only thread, from a fork handler: a new number for the child, without
// making anything. Only after identifyProcess has run in an ancestor or in this process.
long identifyForkChild() noexcept;

// This process's number from the words alone, or 0 where it has none yet (a new process that
// has not asked): for the exit hook, which may run in any child.
long currentProcess() noexcept;

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
