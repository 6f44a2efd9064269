// The exported call: one lock, the block size from the key holder, a zero-filled buffer that
// the block's plaintext is decrypted into, and the plaintext handed back as text.
#include "Qx/PlemvarDecrypt.h"

#include "api/FairLock.h"
#include "cipher/KeyHolder.h"
#include "cipher/wipe.h"

#include <openssl/err.h>

#include <cstdint>
#include <cstring>
#include <mutex> // std::lock_guard

// Checked constant initialisation, so that loading runs nothing.
#if defined(__cpp_constinit)
#define QX_CONSTINIT constinit
#else
#define QX_CONSTINIT
#endif

namespace Qx {
namespace PlemvarDecrypt {

namespace {

QX_CONSTINIT FairLock decryptLock;

// OpenSSL's error queue belongs to the host's thread: whatever the call queues is popped again,
// and what was there before stays.
class ErrorQueueMark {
public:
    ErrorQueueMark() noexcept { ERR_set_mark(); }
    ~ErrorQueueMark() { ERR_pop_to_mark(); }
    ErrorQueueMark(const ErrorQueueMark&) = delete;
    ErrorQueueMark& operator=(const ErrorQueueMark&) = delete;
};

// With no buffer: the block size. With one (of at least that size): the plaintext of `text`
// copied to its start, and its length, or -1 when there is none.
std::int64_t decryptToBuffer(const char* text, char* buffer) {
    const KeyHolder& holder = keyHolder();
    if (buffer == nullptr)
        return holder.blockSize;

    std::string plain = holder.decryptBlock(std::string(text));
    const WipeOnExit wipePlain(plain);
    if (plain.empty())
        return -1;
    std::memcpy(buffer, plain.data(), plain.size());
    return static_cast<std::int64_t>(plain.size());
}

} // namespace

bool decrypt(const std::string& cipherText, std::string& plainText) {
    const std::lock_guard<FairLock> guard(decryptLock);
    const ErrorQueueMark mark;

    const char* text = cipherText.c_str();
    const std::int64_t size = decryptToBuffer(text, nullptr);
    std::string buffer(static_cast<std::size_t>(size), '\0');
    const WipeOnExit wipeBuffer(buffer);
    if (decryptToBuffer(text, buffer.data()) == -1)
        return false;
    plainText.assign(buffer.c_str());
    return true;
}

} // namespace PlemvarDecrypt
} // namespace Qx
