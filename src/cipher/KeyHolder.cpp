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
    // RSA_private_decrypt's own OAEP check would fetch its SHA-1 from the default context of the
    // thread that serves the call: the block is decrypted bare, then checked with SHA-1 fetched
    // from the key's context.
    OSSL_LIB_CTX* const context = keyContext();
    const MdPtr sha1(context != nullptr ? EVP_MD_fetch(context, "SHA1", nullptr) : nullptr);
    if (!sha1)
        return {};

    const auto size = static_cast<std::size_t>(blockSize);
    std::string block(size, '\0');
    const WipeOnExit wipeBlock(block);
    const int decrypted = RSA_private_decrypt(
        static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
        reinterpret_cast<unsigned char*>(block.data()), rsa, RSA_NO_PADDING);
    if (decrypted < 0)
        return {};

    std::string output(size, '\0');
    const int count = RSA_padding_check_PKCS1_OAEP_mgf1(
        reinterpret_cast<unsigned char*>(output.data()), static_cast<int>(size),
        reinterpret_cast<const unsigned char*>(block.data()), decrypted, static_cast<int>(size),
        nullptr, 0, sha1.get(), sha1.get());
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
