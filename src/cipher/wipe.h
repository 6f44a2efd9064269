// SPDX-License-Identifier: Apache-2.0
// Wiping secrets before their memory is released.
#ifndef QX_PLEMVAR_CIPHER_WIPE_H
#define QX_PLEMVAR_CIPHER_WIPE_H

#include <openssl/crypto.h>

#include <string>

namespace Qx {
namespace PlemvarDecrypt {

// Overwrites the bytes a string holds; key material and plaintexts pass through here before
// their memory goes back to the allocator.
inline void wipe(std::string& bytes) noexcept {
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Wipes a string when the scope ends, whichever way it ends.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& bytes) noexcept : bytes_(bytes) {}
    ~WipeOnExit() { wipe(bytes_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& bytes_;
};

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
