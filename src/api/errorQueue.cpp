// SPDX-License-Identifier: Apache-2.0
#include "api/errorQueue.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

namespace Qx {
namespace PlemvarDecrypt {

ErrorQueueKeeper::ErrorQueueKeeper() noexcept {
    // An entry's file is never null, even when its code is 0; an empty queue leaves it alone.
    const char* file = nullptr;
    ERR_peek_error_all(&file, nullptr, nullptr, nullptr, nullptr);
    if (file == nullptr) {
        ERR_set_mark();
        return;
    }
    // Popping leaves an entry's file, function and data in its slot until the slot is reused:
    // the pointers are taken first and copied only once all are out, before the call queues
    // anything. What cannot be copied is dropped.
    std::array<const char*, slots> files{}, functions{}, data{};
    while (count_ < saved_.size()) {
        Entry& entry = saved_[count_];
        file = nullptr;
        const unsigned long code =
            ERR_get_error_all(&file, &entry.line, &functions[count_], &data[count_], &entry.flags);
        if (file == nullptr)
            break;
        entry.library = ERR_GET_LIB(code);
        entry.reason = ERR_GET_REASON(code);
        files[count_] = file;
        ++count_;
    }
    for (std::size_t i = 0; i < count_; ++i) {
        Entry& entry = saved_[i];
        entry.file = OPENSSL_strdup(files[i]);
        entry.function = OPENSSL_strdup(functions[i]);
        if (entry.flags == 0 || data[i] == nullptr) {
            entry.flags = 0;
        } else if ((entry.flags & ERR_TXT_MALLOCED) != 0) {
            entry.data = OPENSSL_strdup(data[i]);
            if (entry.data == nullptr)
                entry.flags = 0;
        } else {
            entry.data = const_cast<char*>(data[i]);
        }
    }
}

ErrorQueueKeeper::~ErrorQueueKeeper() {
    if (count_ == 0) {
        ERR_pop_to_mark();
        return;
    }
    ERR_clear_error();
    for (std::size_t i = 0; i < count_; ++i) {
        const Entry& entry = saved_[i];
        ERR_new();
        ERR_set_debug(entry.file, entry.line, entry.function);
        ERR_set_error(entry.library, entry.reason, nullptr);
        if (entry.data != nullptr)
            ERR_set_error_data(entry.data, entry.flags); // the queue owns our copy now
        OPENSSL_free(entry.file);
        OPENSSL_free(entry.function);
    }
}

} // namespace PlemvarDecrypt
} // namespace Qx
