// SPDX-License-Identifier: Apache-2.0
// Before OpenSSL 3.2 the thread state's struct and ERR_get_state, deprecated in 3.0, are its
// only way to keep a queue without copying it.
#define OSSL_FORCE_ERR_STATE
#include "api/errorQueue.h"

#include "cipher/openssl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstring>

#if OPENSSL_VERSION_NUMBER < 0x30200000L
#if defined(_WIN32)
#include "platform/windowsApi.h"
#else
#include <dlfcn.h>
#endif
#endif

namespace Qx {
namespace PlemvarDecrypt {

namespace {

// OpenSSL 3.2's calls that set a thread's entries aside and copy them back.
struct StateCalls {
    ERR_STATE* (*create)();
    void (*save)(ERR_STATE*);
    void (*saveToMark)(ERR_STATE*);
    void (*restore)(const ERR_STATE*);
    void (*release)(ERR_STATE*);
    int (*countToMark)();
};

#if OPENSSL_VERSION_NUMBER >= 0x30200000L

const StateCalls* stateCalls() noexcept {
    static constexpr StateCalls calls{OSSL_ERR_STATE_new,          OSSL_ERR_STATE_save,
                                      OSSL_ERR_STATE_save_to_mark, OSSL_ERR_STATE_restore,
                                      OSSL_ERR_STATE_free,         ERR_count_to_mark};
    return &calls;
}

#else

using AnyCall = void (*)();

// A call of the libcrypto loaded, found by a string of its own; null where it has none.
AnyCall libcryptoCall(const char* name) noexcept {
    const char* const own = OpenSSL_version(OPENSSL_VERSION);
#if defined(_WIN32)
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            own, &module))
        return nullptr;
    return reinterpret_cast<AnyCall>(GetProcAddress(module, name));
#else
    Dl_info info{};
    if (dladdr(own, &info) == 0 || info.dli_fname == nullptr)
        return nullptr;
    void* const handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr)
        return nullptr;
    void* const call = dlsym(handle, name);
    dlclose(handle); // the reference that dlopen took; the library's own link keeps it loaded
    return reinterpret_cast<AnyCall>(call);
#endif
}

// Built against headers older than 3.2 and run on a later libcrypto: its calls, looked up once.
// Null on a libcrypto without them (3.1).
const StateCalls* stateCalls() noexcept {
    static const StateCalls calls{
        reinterpret_cast<ERR_STATE* (*)()>(libcryptoCall("OSSL_ERR_STATE_new")),
        reinterpret_cast<void (*)(ERR_STATE*)>(libcryptoCall("OSSL_ERR_STATE_save")),
        reinterpret_cast<void (*)(ERR_STATE*)>(libcryptoCall("OSSL_ERR_STATE_save_to_mark")),
        reinterpret_cast<void (*)(const ERR_STATE*)>(libcryptoCall("OSSL_ERR_STATE_restore")),
        reinterpret_cast<void (*)(ERR_STATE*)>(libcryptoCall("OSSL_ERR_STATE_free")),
        reinterpret_cast<int (*)()>(libcryptoCall("ERR_count_to_mark"))};
    const bool all = calls.create != nullptr && calls.save != nullptr &&
                     calls.saveToMark != nullptr && calls.restore != nullptr &&
                     calls.release != nullptr && calls.countToMark != nullptr;
    return all ? &calls : nullptr;
}

QX_OPENSSL_DEPRECATED_BEGIN
// The layout in these headers is the one of the 3.0 series: used on a 3.0 libcrypto only.
ERR_STATE* swappableState() noexcept {
    return openssl30Loaded() ? ERR_get_state() : nullptr;
}
QX_OPENSSL_DEPRECATED_END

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

#endif

// Whether the queue holds an entry, one flagged as cleared included. A peek would not do: it
// drops cleared entries from both ends first, and their marks with them.
bool holdsEntries() noexcept {
    if (ERR_set_mark() != 1)
        return false;
    ERR_clear_last_mark(); // the one just set, on the newest entry
    return true;
}

} // namespace

ErrorQueueKeeper::ErrorQueueKeeper() noexcept {
#if OPENSSL_VERSION_NUMBER < 0x30200000L
    // Empty or not: the host's slots come back as they were, what the call queued is freed.
    static_assert(sizeof(ERR_STATE) <= sizeof setAside_, "room for the thread's error state");
    if (ERR_STATE* const state = swappableState()) {
        std::memcpy(setAside_.data(), state, sizeof *state);
        std::memset(static_cast<void*>(state), 0, sizeof *state);
        swapped_ = true;
        return;
    }
#endif
    if (holdsEntries())
        setAside(); // else nothing of the host's: the end just drops what the call queued
}

void ErrorQueueKeeper::setAside() noexcept {
    const StateCalls* const calls = stateCalls();
    // Where the call's entries go at the end, so that the host's come back into empty slots.
    if (calls != nullptr)
        callsEntries_ = calls->create();
    if (callsEntries_ == nullptr) {
        kept_ = false; // nothing was touched
        restored_ = true;
        return;
    }
    // Part by part from the newest: the newest entry's marks are taken off, so that the part up
    // to the next mark takes it along. They are set again once it is back.
    while (count_ < parts_.size() && holdsEntries()) {
        Part& part = parts_[count_];
        while (calls->countToMark() == 0 && ERR_clear_last_mark() == 1)
            ++part.marks;
        part.state = calls->create();
        part.copy = part.state != nullptr ? calls->create() : nullptr;
        if (part.copy == nullptr) {
            if (part.state != nullptr)
                calls->release(part.state);
            part.state = nullptr;
            for (; part.marks > 0; --part.marks)
                ERR_set_mark();
            kept_ = false;
            putBack(false);
            calls->release(callsEntries_);
            callsEntries_ = nullptr;
            restored_ = true;
            return;
        }
        calls->saveToMark(part.state);
        // Its newest entry is read from a copy, on top of the next part's marked one. A peek at
        // the part itself would drop its cleared entries from the top and, where all of them are,
        // go on through the marked entries below that are cleared too, and take their marks.
        calls->restore(part.state);
        if (calls->countToMark() > 0) // none where every entry of the part is cleared
            part.code = ERR_peek_last_error_all(&part.file, &part.line, &part.function, &part.data,
                                                &part.flags);
        calls->saveToMark(part.copy); // takes the copy's strings over: the pointers stay valid
        ++count_;
    }
}

// Oldest part first, each on top of the ones before, its newest entry's marks set again (on the
// entry below where the newest was one flagged as cleared). With `check`, the newest entry
// that a part brings back is compared with its copy; the queue holds no cleared entry then,
// which a peek would drop.
bool ErrorQueueKeeper::putBack(bool check) noexcept {
    const StateCalls& calls = *stateCalls();
    bool whole = true;
    while (count_ > 0) {
        Part& part = parts_[--count_];
        calls.restore(part.state);
        // OpenSSL copies the texts, and leaves out those it cannot allocate. When memory runs
        // out, the last copied, the newest entry's, are among them.
        if (check && part.file != nullptr) {
            const char *file = nullptr, *function = nullptr, *data = nullptr;
            int line = 0, flags = 0;
            const unsigned long code =
                ERR_peek_last_error_all(&file, &line, &function, &data, &flags);
            const bool hasText = (part.flags & ERR_TXT_STRING) != 0;
            if (file == nullptr || code != part.code || line != part.line ||
                std::strcmp(file, part.file) != 0 || std::strcmp(function, part.function) != 0 ||
                hasText != ((flags & ERR_TXT_STRING) != 0) ||
                (hasText && std::strcmp(data, part.data) != 0))
                whole = false;
        }
        for (; part.marks > 0; --part.marks)
            ERR_set_mark();
        calls.release(part.state);
        calls.release(part.copy);
        part = Part{};
    }
    return whole;
}

bool ErrorQueueKeeper::restore() noexcept {
    if (restored_)
        return kept_;
    restored_ = true;
#if OPENSSL_VERSION_NUMBER < 0x30200000L
    if (swapped_) {
        if (ERR_STATE* const state = swappableState()) {
            releaseSlots(*state);
            std::memcpy(static_cast<void*>(state), setAside_.data(), sizeof *state);
        }
        return true;
    }
#endif
    if (callsEntries_ == nullptr) {
        ERR_clear_error();
        return true;
    }
    // Cleared, the call's slots would keep their data buffers, and an entry of the host's
    // without data that lands on one would come back flagged ERR_TXT_MALLOCED.
    const StateCalls& calls = *stateCalls();
    calls.save(callsEntries_);
    calls.release(callsEntries_);
    callsEntries_ = nullptr;
    return count_ == 0 || putBack(true);
}

ErrorQueueKeeper::~ErrorQueueKeeper() {
    restore();
}

} // namespace PlemvarDecrypt
} // namespace Qx
