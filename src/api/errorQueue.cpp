// SPDX-License-Identifier: Apache-2.0
#include "api/errorQueue.h"

// The thread state's struct and ERR_get_state are deprecated in OpenSSL 3.0, and still its
// only way to keep a queue without copying it.
#define OSSL_FORCE_ERR_STATE
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstring>

#if defined(_MSC_VER)
#define QX_ERR_STATE_BEGIN __pragma(warning(push)) __pragma(warning(disable : 4996))
#define QX_ERR_STATE_END __pragma(warning(pop))
#else
#define QX_ERR_STATE_BEGIN                                                                         \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"")
#define QX_ERR_STATE_END _Pragma("GCC diagnostic pop")
#endif

namespace Qx {
namespace PlemvarDecrypt {

namespace {

QX_ERR_STATE_BEGIN
// The layout in the header is the one of the 3.0 series only.
ERR_STATE* swappableState() noexcept {
    if ((OpenSSL_version_num() & 0xfff00000UL) != 0x30000000UL)
        return nullptr;
    return ERR_get_state();
}
QX_ERR_STATE_END

// Frees what the call left in the thread's state: every slot owns its file, function and, where
// marked so, its data.
void releaseSlots(ERR_STATE& state) noexcept {
    for (int i = 0; i < ERR_NUM_ERRORS; ++i) {
        if ((state.err_data_flags[i] & ERR_TXT_MALLOCED) != 0)
            OPENSSL_free(state.err_data[i]);
        OPENSSL_free(state.err_file[i]);
        OPENSSL_free(state.err_func[i]);
    }
}

} // namespace

const char* ErrorQueueKeeper::copyName(const char* name, bool& allocated) noexcept {
    const std::size_t size = std::strlen(name) + 1;
    if (size <= names_.size() - namesUsed_) {
        char* copy = names_.data() + namesUsed_;
        std::memcpy(copy, name, size);
        namesUsed_ += size;
        return copy;
    }
    allocated = true;
    return OPENSSL_strdup(name);
}

ErrorQueueKeeper::ErrorQueueKeeper() noexcept {
    // An entry's file is never null, even when its code is 0; an empty queue leaves it alone.
    const char* file = nullptr;
    ERR_peek_error_all(&file, nullptr, nullptr, nullptr, nullptr);
    if (file == nullptr) {
        ERR_set_mark();
        marked_ = true;
        return;
    }
    static_assert(sizeof(ERR_STATE) <= sizeof setAside_, "room for the thread's error state");
    if (ERR_STATE* const state = swappableState()) {
        std::memcpy(setAside_.data(), state, sizeof *state);
        std::memset(static_cast<void*>(state), 0, sizeof *state);
        swapped_ = true;
        return;
    }
    // Popping leaves an entry's file, function and data in its slot until the slot is reused:
    // the pointers are taken first and copied only once all are out, before the call queues
    // anything.
    std::array<const char*, slots>& files = slotFiles_;
    std::array<const char*, slots>& functions = slotFunctions_;
    while (count_ < saved_.size()) {
        Entry& entry = saved_[count_];
        file = nullptr;
        const unsigned long code = ERR_get_error_all(&file, &entry.line, &functions[count_],
                                                     &slotData_[count_], &entry.flags);
        if (file == nullptr)
            break;
        entry.library = ERR_GET_LIB(code);
        entry.reason = ERR_GET_REASON(code);
        files[count_] = file;
        ++count_;
    }
    for (std::size_t i = 0; i < count_; ++i) {
        Entry& entry = saved_[i];
        bool allocated = false;
        entry.file = copyName(files[i], allocated);
        entry.function = copyName(functions[i] != nullptr ? functions[i] : "", allocated);
        entry.ownsNames = allocated;
        if (entry.file == nullptr || entry.function == nullptr)
            kept_ = false;
        if (entry.flags == 0 || slotData_[i] == nullptr) {
            entry.flags = 0;
        } else if ((entry.flags & ERR_TXT_MALLOCED) != 0) {
            entry.data = OPENSSL_strdup(slotData_[i]);
            if (entry.data == nullptr)
                kept_ = false;
        } else {
            entry.data = const_cast<char*>(slotData_[i]);
        }
    }
    // Nothing was queued since: the slots still hold what was popped, and the entries go back
    // from there, in order (each new slot is one whose entry went back already).
    if (!kept_) {
        putBack(true);
        restored_ = true;
    }
}

bool ErrorQueueKeeper::putBack(bool fromSlots) noexcept {
    const auto inNames = [&](const char* name) {
        return name >= names_.data() && name < names_.data() + names_.size();
    };
    bool whole = true;
    for (std::size_t i = 0; i < count_; ++i) {
        Entry& entry = saved_[i];
        // A name that could not be copied is still in its slot when going back from there.
        const char* file = entry.file != nullptr ? entry.file : fromSlots ? slotFiles_[i] : "";
        const char* function = entry.function != nullptr                   ? entry.function
                               : fromSlots && slotFunctions_[i] != nullptr ? slotFunctions_[i]
                                                                           : "";
        ERR_new();
        ERR_set_debug(file, entry.line, function);
        if (fromSlots && entry.data == nullptr && entry.flags != 0) {
            // The copy failed: OpenSSL formats the slot's text into its own buffer instead.
            ERR_set_error(entry.library, entry.reason, "%s", slotData_[i]);
        } else {
            ERR_set_error(entry.library, entry.reason, nullptr);
            if (entry.data != nullptr)
                ERR_set_error_data(entry.data, entry.flags); // the queue owns our copy now
        }
        entry.data = nullptr;
        // OpenSSL copies the file and the function, and that copy is the one that may fail.
        const char *queuedFile = nullptr, *queuedFunction = nullptr;
        ERR_peek_last_error_all(&queuedFile, nullptr, &queuedFunction, nullptr, nullptr);
        if (queuedFile == nullptr || queuedFunction == nullptr ||
            std::strcmp(queuedFile, file) != 0 || std::strcmp(queuedFunction, function) != 0)
            whole = false;
        if (entry.ownsNames) {
            if (entry.file != nullptr && !inNames(entry.file))
                OPENSSL_free(const_cast<char*>(entry.file));
            if (entry.function != nullptr && !inNames(entry.function))
                OPENSSL_free(const_cast<char*>(entry.function));
        }
    }
    return whole;
}

bool ErrorQueueKeeper::restore() noexcept {
    if (restored_)
        return kept_;
    restored_ = true;
    if (marked_) {
        ERR_pop_to_mark();
        return true;
    }
    if (swapped_) {
        if (ERR_STATE* const state = swappableState()) {
            releaseSlots(*state);
            std::memcpy(static_cast<void*>(state), setAside_.data(), sizeof *state);
        }
        return true;
    }
    ERR_clear_error();
    return putBack(false);
}

ErrorQueueKeeper::~ErrorQueueKeeper() {
    restore();
}

} // namespace PlemvarDecrypt
} // namespace Qx
