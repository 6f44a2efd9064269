// SPDX-License-Identifier: Apache-2.0
#include "api/processIdentity.h"

#include "api/constinit.h"
#include "platform/processPage.h"

#include <atomic>
#include <new>

namespace Qx {
namespace PlemvarDecrypt {

namespace {

// What the page holds: zero bytes, as the kernel leaves it in a child, read as 0.
struct Mark {
    std::atomic<long> self{0};
};

static_assert(std::atomic<long>::is_always_lock_free, "a fork handler writes it");

// Stands for the page where it cannot be had: the pid is used instead.
QX_CONSTINIT Mark noPage;

// Null until the first call in the process tree has made the page, or found it cannot.
QX_CONSTINIT std::atomic<Mark*> page{nullptr};

// The last number given out here or in an ancestor, copied into each child with the memory.
QX_CONSTINIT std::atomic<long> lastNumber{0};

// No thread waits for another here, so a fork in the middle leaves nothing to wait for: each
// thread that finds no page makes one, and the first to publish its own wins.
Mark* thePage() noexcept {
    Mark* seen = page.load();
    if (seen != nullptr)
        return seen;
    void* const memory = makeWipedOnForkPage(sizeof(Mark));
    Mark* const made = memory != nullptr ? new (memory) Mark : &noPage;
    if (page.compare_exchange_strong(seen, made))
        seen = made;
    else if (made != &noPage)
        releaseWipedOnForkPage(made, sizeof(Mark));
    return seen;
}

long nextNumber() noexcept {
    return lastNumber.fetch_add(1) + 1;
}

} // namespace

long identifyProcess() noexcept {
    Mark* const mark = thePage();
    if (mark == &noPage)
        return processId();
    long self = mark->self.load();
    if (self != 0)
        return self;
    const long fresh = nextNumber();
    // Another thread of this new process may have numbered it first.
    return mark->self.compare_exchange_strong(self, fresh) ? fresh : self;
}

long identifyForkChild() noexcept {
    Mark* const mark = page.load();
    if (mark == nullptr || mark == &noPage)
        return processId();
    const long fresh = nextNumber();
    mark->self.store(fresh);
    return fresh;
}

long currentProcess() noexcept {
    Mark* const mark = page.load();
    if (mark == nullptr)
        return 0;
    if (mark == &noPage)
        return processId();
    return mark->self.load();
}

} // namespace PlemvarDecrypt
} // namespace Qx
