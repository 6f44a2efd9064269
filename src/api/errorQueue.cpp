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
    while (count_ < saved_.size()) {
        Entry& entry = saved_[count_];
        const char* data = nullptr;
        file = nullptr;
        const unsigned long code =
            ERR_get_error_all(&file, &entry.line, &entry.function, &data, &entry.flags);
        if (file == nullptr)
            break;
        entry.library = ERR_GET_LIB(code);
        entry.reason = ERR_GET_REASON(code);
        entry.file = file;
        entry.data = const_cast<char*>(data);
        ++count_;
    }
    // Popping leaves each entry's data in its slot until the slot is reused, so the copies are
    // made only now, before the call queues anything. A text that cannot be copied is dropped.
    for (std::size_t i = 0; i < count_; ++i) {
        Entry& entry = saved_[i];
        if (entry.flags == 0 || entry.data == nullptr) {
            entry.data = nullptr;
        } else if ((entry.flags & ERR_TXT_MALLOCED) != 0) {
            entry.data = OPENSSL_strdup(entry.data);
            if (entry.data == nullptr)
                entry.flags = 0;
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
            ERR_set_error_data(entry.data, entry.flags);
    }
}

} // namespace PlemvarDecrypt
} // namespace Qx
