// SPDX-License-Identifier: Apache-2.0
#include "guardPage.h"

#include <stdexcept>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace QxTest {

#if defined(_WIN32)

GuardedPage::GuardedPage() {
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    page_ = system.dwPageSize;
    // One allocation for both pages, so that they are adjacent; with pages of 4096 bytes guard_ is
    // area_ + 4096.
    area_ = VirtualAlloc(nullptr, 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (area_ == nullptr)
        throw std::runtime_error("VirtualAlloc failed");
    guard_ = static_cast<char*>(area_) + page_;
    DWORD old = 0;
    if (!VirtualProtect(guard_, page_, PAGE_NOACCESS, &old)) {
        // A destructor does not run for an object whose constructor throws, so the pages are
        // released here.
        VirtualFree(area_, 0, MEM_RELEASE);
        throw std::runtime_error("VirtualProtect failed");
    }
}

GuardedPage::~GuardedPage() {
    // MEM_RELEASE demands the base address and a size of 0, and gives back the whole reservation.
    VirtualFree(area_, 0, MEM_RELEASE);
}

#else

GuardedPage::GuardedPage() {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    area_ = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not a null pointer.
    if (area_ == MAP_FAILED)
        throw std::runtime_error("mmap failed");
    guard_ = static_cast<char*>(area_) + page_;
    if (mprotect(guard_, page_, PROT_NONE) != 0) {
        // Unmapped by hand because the destructor will not run after the throw.
        munmap(area_, 2 * page_);
        throw std::runtime_error("mprotect failed");
    }
}

GuardedPage::~GuardedPage() {
    munmap(area_, 2 * page_);
}

#endif

} // namespace QxTest
