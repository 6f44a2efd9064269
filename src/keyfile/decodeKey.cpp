// SPDX-License-Identifier: Apache-2.0
#include "keyfile/decodeKey.h"

#include <openssl/decoder.h>

namespace Qx {
namespace PlemvarDecrypt {

namespace {

// Nobody is there to ask for a passphrase.
int refusePassphrase(char*, std::size_t, std::size_t*, const OSSL_PARAM*, void* asked) {
    *static_cast<bool*>(asked) = true;
    // Returning 0 reports that no passphrase was supplied, so encrypted content fails to decode;
    // the flag set above lets the caller tell that failure from unreadable bytes.
    return 0;
}

} // namespace

PkeyPtr decodeKey(std::string_view bytes, const char* inputType, const char* keyType, int selection,
                  bool& askedForPassphrase, std::size_t* left) {
    OSSL_LIB_CTX* const context = keyContext();
    if (context == nullptr)
        return nullptr;
    EVP_PKEY* raw = nullptr;
    const Owned<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free> decoder(OSSL_DECODER_CTX_new_for_pkey(
        &raw, inputType, nullptr, keyType, selection, context, nullptr));
    if (!decoder)
        return nullptr;
    OSSL_DECODER_CTX_set_passphrase_cb(decoder.get(), refusePassphrase, &askedForPassphrase);
    // The decoder advances the pointer and lowers the count as it takes input, so both must be
    // locals rather than the view itself.
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t remaining = bytes.size();
    const int decoded = OSSL_DECODER_from_data(decoder.get(), &data, &remaining);
    // Taken over before the result is looked at, so a key left behind by a failed decode is still
    // freed. The early returns above leave the left count untouched, so callers initialise it
    // themselves.
    PkeyPtr pkey(raw);
    if (left != nullptr)
        *left = remaining;
    return decoded == 1 ? std::move(pkey) : nullptr;
}

} // namespace PlemvarDecrypt
} // namespace Qx
