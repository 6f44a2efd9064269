// SPDX-License-Identifier: Apache-2.0
// What the library's life in a POSIX host needs of the system: the process's pid, a page that
// the kernel zeroes in every child that gets a copy of the memory, and a handler in a fork
// child. POSIX only (Windows has no fork); the page is Linux's (MADV_WIPEONFORK, 4.14).
#ifndef QX_PLEMVAR_PLATFORM_PROCESS_PAGE_H
#define QX_PLEMVAR_PLATFORM_PROCESS_PAGE_H

#include <cstddef>

namespace Qx {
namespace PlemvarDecrypt {

long processId() noexcept;

// A zeroed page of at least `size` bytes that a fork child finds zeroed again, or null where
// the system gives none (an older kernel, a seccomp filter, no memory). Leaves errno as it was.
void* makeWipedOnForkPage(std::size_t size) noexcept;
void releaseWipedOnForkPage(void* page, std::size_t size) noexcept;

// `handler` runs in every child forked with fork() from now on, on its only thread.
void runInForkChild(void (*handler)()) noexcept;

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
