// SPDX-License-Identifier: Apache-2.0
// The thread's OpenSSL error queue belongs to the host: one call leaves it as it found it.
#ifndef QX_PLEMVAR_API_ERROR_QUEUE_H
#define QX_PLEMVAR_API_ERROR_QUEUE_H

#include <array>
#include <cstddef>

namespace Qx {
namespace PlemvarDecrypt {

// Keeps the queue over one scope. An empty queue is marked and popped back to the mark. A queue
// that holds entries has no room to spare (it keeps 15 and drops the oldest beyond that, and the
// OAEP check queues an entry even when it succeeds): its entries are taken out, and put back in
// order, with their data, when the scope ends. OpenSSL 3.0 cannot tell where the host's own
// marks (ERR_set_mark) stood, so those are not put back.
class ErrorQueueKeeper {
public:
    ErrorQueueKeeper() noexcept;
    ~ErrorQueueKeeper();
    ErrorQueueKeeper(const ErrorQueueKeeper&) = delete;
    ErrorQueueKeeper& operator=(const ErrorQueueKeeper&) = delete;

private:
    struct Entry {
        int library = 0;
        int reason = 0;
        char* file = nullptr; // our copies, as the queue keeps its own
        int line = 0;
        char* function = nullptr;
        char* data = nullptr; // ours (ERR_TXT_MALLOCED) or the host's own pointer
        int flags = 0;
    };

    // The queue's ring has 16 slots, one of them always free.
    static constexpr std::size_t slots = 16;
    std::array<Entry, slots> saved_{};
    std::size_t count_ = 0;
};

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
