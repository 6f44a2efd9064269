// SPDX-License-Identifier: Apache-2.0
// A page of memory followed by one that cannot be touched: a read past the first page's end
// faults at once.
#ifndef QX_TEST_GUARD_PAGE_H
#define QX_TEST_GUARD_PAGE_H

#include <cstddef>

namespace QxTest {

class GuardedPage {
public:
    GuardedPage(); // throws std::runtime_error when the pages cannot be had
    ~GuardedPage();
    GuardedPage(const GuardedPage&) = delete;
    GuardedPage& operator=(const GuardedPage&) = delete;

    // The first byte of the inaccessible page; the `pageSize` bytes before it are usable.
    char* guard() const noexcept { return guard_; }
    std::size_t pageSize() const noexcept { return page_; }

private:
    void* area_ = nullptr;
    std::size_t page_ = 0;
    char* guard_ = nullptr;
};

} // namespace QxTest

#endif
