// SPDX-License-Identifier: Apache-2.0
#ifndef QX_PLEMVAR_CIPHER_KEY_HOLDER_H
#define QX_PLEMVAR_CIPHER_KEY_HOLDER_H

#include <openssl/types.h>

#include <cstdint>
#include <string>

namespace Qx {
namespace PlemvarDecrypt {

// The process's private key. `rsa` belongs to the exit hook's `releaseKey`, not to this struct,
// so the holder stays trivially destructible and the hook can still reach it at exit.
struct KeyHolder {
    RSA* rsa = nullptr;         // none when the key setting was refused
    std::int64_t blockSize = 0; // modulus length in bytes; 0 without a key

    // The plaintext bytes of one base64 ciphertext text; empty when it does not decrypt.
    // Throws the decoding failure for malformed base64.
    std::string decryptBlock(const std::string& text) const;
};

// The process's holder, built on the first call. It registers no hooks: the call interface
// does, since its exit hook must take the call lock.
KeyHolder& keyHolder();

// Seeds the random generator, then loads the configured key file. Null when it was refused.
RSA* buildKey();

// For the exit hook: frees the holder's key, unless OpenSSL has already stopped (its cleanup
// took what freeing the key would touch).
void releaseKey();

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
