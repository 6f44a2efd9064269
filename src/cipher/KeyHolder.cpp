// SPDX-License-Identifier: Apache-2.0
#include "cipher/KeyHolder.h"

#include "cipher/decodeBase64.h"
#include "cipher/openssl.h"
#include "cipher/wipe.h"

#include <openssl/crypto.h>

namespace Qx {
namespace PlemvarDecrypt {

QX_OPENSSL_DEPRECATED_BEGIN

std::string KeyHolder::decryptBlock(const std::string& text) const {
    const std::string bytes = decodeBase64(text);
    // Longer than a block cannot decrypt, and must not be cut down to one that does.
    if (bytes.empty() || rsa == nullptr || static_cast<std::int64_t>(bytes.size()) > blockSize)
        return {};

    std::string output(static_cast<std::size_t>(blockSize), '\0');
    const int count = RSA_private_decrypt(
        static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
        reinterpret_cast<unsigned char*>(output.data()), rsa, RSA_PKCS1_OAEP_PADDING);
    if (count < 0) {
        wipe(output);
        return {};
    }
    // The padding check works on the whole block in constant time and may leave message bytes
    // behind the plaintext.
    OPENSSL_cleanse(output.data() + count, output.size() - static_cast<std::size_t>(count));
    output.resize(static_cast<std::size_t>(count));
    return output;
}

QX_OPENSSL_DEPRECATED_END

} // namespace PlemvarDecrypt
} // namespace Qx
