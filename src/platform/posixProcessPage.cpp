// SPDX-License-Identifier: Apache-2.0
#include "platform/processPage.h"

#include <cerrno>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace Qx {
namespace PlemvarDecrypt {

namespace {

std::size_t pageLength(std::size_t size) noexcept {
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t unit = page > 0 ? static_cast<std::size_t>(page) : 4096;
    return (size + unit - 1) / unit * unit;
}

} // namespace

long processId() noexcept {
    return static_cast<long>(getpid());
}

void* makeWipedOnForkPage(std::size_t size) noexcept {
#if defined(MADV_WIPEONFORK)
    const int saved = errno;
    const std::size_t length = pageLength(size);
    void* memory =
        mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        memory = nullptr;
    } else if (madvise(memory, length, MADV_WIPEONFORK) != 0) {
        munmap(memory, length);
        memory = nullptr;
    }
    errno = saved;
    return memory;
#else
    (void)size;
    return nullptr;
#endif
}

void releaseWipedOnForkPage(void* page, std::size_t size) noexcept {
    const int saved = errno;
    munmap(page, pageLength(size));
    errno = saved;
}

void runInForkChild(void (*handler)()) noexcept {
    pthread_atfork(nullptr, nullptr, handler);
}

} // namespace PlemvarDecrypt
} // namespace Qx
