// SPDX-License-Identifier: Apache-2.0
#include "senderBlock.h"

#include "cipher/openssl.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace Qx {
namespace PlemvarTools {

namespace {

// Encrypts a text with an RSA key by OAEP and returns it as base64 without padding.
// encryptAsSender sets up the context, asks for the output size, encrypts and then encodes; when
// an OpenSSL call up to the encryption fails, it stops there and returns an empty text with the
// step that failed.
SenderBlock failedAt(SenderStep step) {
    return SenderBlock{{}, step};
}

} // namespace

SenderBlock encryptAsSender(EVP_PKEY* key, std::string_view plain) {
    const PlemvarDecrypt::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // The order matters: the settings apply to an operation that has been initialised, and the
    // OAEP digest is accepted only once the padding is OAEP. The chain stops at the first failure.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), "SHA1", nullptr) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), "SHA1", nullptr) != 1)
        return failedAt(SenderStep::setUp);
    const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
    std::size_t length = 0;
    // With a null output this only reports how much room the block may need; the second call sets
    // `length` to what it wrote, hence the resize after it.
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &length, in, plain.size()) != 1)
        return failedAt(SenderStep::size);
    std::string block(length, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(block.data()), &length, in,
                         plain.size()) != 1)
        return failedAt(SenderStep::encrypt);
    block.resize(length);

    // One more than the base64 length, for the NUL that EVP_EncodeBlock adds: 256 bytes make 4 *
    // 86 = 344 characters, so 345.
    std::string text(4 * ((block.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                        reinterpret_cast<const unsigned char*>(block.data()),
                                        static_cast<int>(block.size()));
    text.resize(static_cast<std::size_t>(written));
    // Strips the padding: the 344 characters of a 256-byte block end in "==", which leaves 342.
    text.erase(text.find_last_not_of('=') + 1);
    return SenderBlock{std::move(text), SenderStep::none};
}

} // namespace PlemvarTools
} // namespace Qx
