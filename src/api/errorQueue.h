// SPDX-License-Identifier: Apache-2.0
// The thread's OpenSSL error queue belongs to the host: one call leaves it as it found it.
#ifndef QX_PLEMVAR_API_ERROR_QUEUE_H
#define QX_PLEMVAR_API_ERROR_QUEUE_H

#include <openssl/opensslv.h>
#include <openssl/types.h>

#include <array>
#include <cstddef>

namespace Qx {
namespace PlemvarDecrypt {

// Keeps the queue over one scope. The call works on an empty queue: one that holds entries has
// no room to spare (it keeps 15 and drops the oldest beyond that, and the OAEP check queues an
// entry even when it succeeds). The host's entries are set aside whole, marks and all, and come
// back by restore() or when the scope ends; what the call queued is dropped. Nothing peeks at
// the host's queue first: a peek drops the entries flagged as cleared, and their marks.
//
// OpenSSL 3.2 and later set them aside with their own calls (OSSL_ERR_STATE_save_to_mark), one
// part per mark, and copy them back part by part (OSSL_ERR_STATE_restore, which keeps no marks:
// they are set again; nor entries flagged as cleared: their marks go on the entry below). Each
// part is copied once as it is set aside too, so that its newest entry is read from the copy,
// to be checked when it is back, and not by a peek at the host's queue. Under
// OpenSSL 3.0, which has no such calls, its thread state, a public struct there, is set aside
// as it is and put back; nothing is copied or allocated then. A build against 3.0's headers
// takes that way only on a 3.0 libcrypto, and looks the 3.2 calls up in a later one.
class ErrorQueueKeeper {
public:
    ErrorQueueKeeper() noexcept;
    ~ErrorQueueKeeper();
    ErrorQueueKeeper(const ErrorQueueKeeper&) = delete;
    ErrorQueueKeeper& operator=(const ErrorQueueKeeper&) = delete;

    // False when the host's entries could not be set aside (memory ran out, or this OpenSSL
    // offers no way): they are as the host left them, and the call must do nothing more.
    bool kept() const noexcept { return kept_; }

    // Puts the entries back now; false where OpenSSL could not copy the newest entry of a part
    // whole (memory ran out), the one it copies last and the only one checked. Once only; the
    // scope's end then does nothing.
    bool restore() noexcept;

private:
    // The host's entries up to a mark, set aside by OpenSSL, and the newest of them that is not
    // flagged as cleared, read from a copy of the part, to check it once it is back. Its
    // strings are the copy's own.
    struct Part {
        ERR_STATE* state = nullptr;
        ERR_STATE* copy = nullptr;
        int marks = 0; // on the newest entry
        unsigned long code = 0;
        const char* file = nullptr;
        int line = 0;
        const char* function = nullptr;
        const char* data = nullptr;
        int flags = 0;
    };

    void setAside() noexcept;
    bool putBack(bool check) noexcept;

    // Newest first; a queue of 15 entries has at most 15 parts.
    std::array<Part, 16> parts_{};
    std::size_t count_ = 0;
    // Empty until the end, when the call's entries are moved there and freed with it.
    ERR_STATE* callsEntries_ = nullptr;
#if OPENSSL_VERSION_NUMBER < 0x30200000L
    // The host's thread state, set aside whole (OpenSSL 3.0's ERR_STATE, 900 bytes or so).
    alignas(8) std::array<unsigned char, 1024> setAside_{};
    bool swapped_ = false;
#endif
    bool kept_ = true;
    bool restored_ = false;
};

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
