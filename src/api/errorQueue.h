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
// OAEP check queues an entry even when it succeeds). Under OpenSSL 3.0, whose thread state is a
// public struct, the host's state is set aside as it is, marks and all, and the call works on an
// empty one: nothing is copied or allocated either way. Other versions take the entries out,
// copy them, and put them back in order, with their data; the host's marks (ERR_set_mark) are
// not seen then, so not put back. Either way by restore() or when the scope ends.
class ErrorQueueKeeper {
public:
    ErrorQueueKeeper() noexcept;
    ~ErrorQueueKeeper();
    ErrorQueueKeeper(const ErrorQueueKeeper&) = delete;
    ErrorQueueKeeper& operator=(const ErrorQueueKeeper&) = delete;

    // False when the entries could not all be copied (memory ran out): they were put straight
    // back then, and the call must do nothing more.
    bool kept() const noexcept { return kept_; }

    // Puts the entries back now; false where OpenSSL could not take one of them whole (it copies
    // an entry's file and function, and that copy may fail). Once only; the scope's end then
    // does nothing.
    bool restore() noexcept;

private:
    struct Entry {
        int library = 0;
        int reason = 0;
        const char* file = nullptr; // in names_, or allocated (see ownsNames)
        int line = 0;
        const char* function = nullptr;
        char* data = nullptr; // ours (ERR_TXT_MALLOCED) or the host's own pointer
        int flags = 0;
        bool ownsNames = false;
    };

    const char* copyName(const char* name, bool& allocated) noexcept;
    bool putBack(bool fromSlots) noexcept;

    // The queue's ring has 16 slots, one of them always free.
    static constexpr std::size_t slots = 16;
    std::array<Entry, slots> saved_{};
    // What the popped entries hold in their slots, valid until something is queued.
    std::array<const char*, slots> slotFiles_{}, slotFunctions_{}, slotData_{};
    std::size_t count_ = 0;
    // Files and functions are copied here, so that keeping them needs no memory of OpenSSL's.
    std::array<char, 4096> names_{};
    std::size_t namesUsed_ = 0;
    // The host's thread state, set aside whole (OpenSSL 3.0's ERR_STATE, 900 bytes or so).
    alignas(8) std::array<unsigned char, 1024> setAside_{};
    bool swapped_ = false;
    bool marked_ = false;
    bool kept_ = true;
    bool restored_ = false;
};

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
