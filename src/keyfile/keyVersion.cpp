// SPDX-License-Identifier: Apache-2.0
#include "keyfile/keyVersion.h"

#include "cipher/openssl.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <cstring>

namespace Qx {
namespace PlemvarDecrypt {

namespace {

constexpr unsigned char integerTag = 0x02, octetStringTag = 0x04, sequenceTag = 0x30;

// Takes one DER element of `tag` off the front of `der`; its content, or false.
bool take(std::string_view& der, unsigned char tag, std::string_view& content) {
    if (der.size() < 2 || static_cast<unsigned char>(der[0]) != tag)
        return false;
    std::size_t length = static_cast<unsigned char>(der[1]);
    std::size_t header = 2;
    if (length & 0x80) {
        const std::size_t bytes = length & 0x7f;
        if (bytes == 0 || bytes > 4 || der.size() < 2 + bytes)
            return false;
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i)
            length = length << 8 | static_cast<unsigned char>(der[2 + i]);
        header += bytes;
    }
    if (der.size() - header < length)
        return false;
    content = der.substr(header, length);
    der.remove_prefix(header + length);
    return true;
}

// A small non-negative INTEGER, or -1.
int smallInteger(std::string_view& der) {
    std::string_view value;
    if (!take(der, integerTag, value) || value.size() != 1 || (value[0] & 0x80))
        return -1;
    return static_cast<unsigned char>(value[0]);
}

// A loop, not recursion: a file of wrappers nested thousands deep must not run the host
// thread's stack out; past maxKeyWrappers it is refused.
KeyVersion versionInDer(std::string_view der) {
    for (int wrappers = 0;; ++wrappers) {
        std::string_view body;
        if (!take(der, sequenceTag, body))
            return {};
        const int version = smallInteger(body);
        // PKCS #8: version, algorithm, then the RSAPrivateKey in an OCTET STRING.
        std::string_view algorithm, key;
        if (version != 0 || !take(body, sequenceTag, algorithm) || !take(body, octetStringTag, key))
            return {version, false};
        if (wrappers == maxKeyWrappers)
            return {-1, true};
        der = key;
    }
}

} // namespace

KeyVersion rsaKeyVersion(std::string_view content, bool pem) {
    if (!pem)
        return versionInDer(content);
    const Owned<BIO, BIO_free> bio(
        BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    if (!bio)
        return {};
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1)
            return {};
        const bool key =
            std::strcmp(name, "RSA PRIVATE KEY") == 0 || std::strcmp(name, "PRIVATE KEY") == 0;
        const KeyVersion version =
            key ? versionInDer(std::string_view(reinterpret_cast<const char*>(data),
                                                static_cast<std::size_t>(length)))
                : KeyVersion{};
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_clear_free(data, static_cast<std::size_t>(length));
        if (key)
            return version;
    }
}

} // namespace PlemvarDecrypt
} // namespace Qx
