// SPDX-License-Identifier: Apache-2.0
// The key the calls decrypt with, and the decryption of one block.
#ifndef QX_PLEMVAR_CIPHER_KEY_HOLDER_H
#define QX_PLEMVAR_CIPHER_KEY_HOLDER_H

#include <openssl/types.h>

#include <cstdint>
#include <string>

namespace Qx {
namespace PlemvarDecrypt {

// A private key and its block size. `rsa` belongs to the exit hook's `releaseKey`
// (api/processKey.h), not to this struct, so the holder stays trivially destructible and the
// hook can still reach it at exit.
struct KeyHolder {
    RSA* rsa = nullptr;         // none when the key setting was refused
    std::int64_t blockSize = 0; // modulus length in bytes; 0 without a key

    // The plaintext bytes of one base64 ciphertext text; empty when it does not decrypt.
    // Throws the decoding failure for malformed base64.
    std::string decryptBlock(const std::string& text) const;
};

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
