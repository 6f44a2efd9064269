// SPDX-License-Identifier: Apache-2.0
// The version field of the RSAPrivateKey in a key file, which OpenSSL's decoders accept whatever
// its value and then drop.
#ifndef QX_PLEMVAR_KEYFILE_KEY_VERSION_H
#define QX_PLEMVAR_KEYFILE_KEY_VERSION_H

#include <string_view>

namespace Qx {
namespace PlemvarDecrypt {

// A PKCS #8 wrapper holds the RSAPrivateKey itself: one wrapper is all a key file has.
constexpr int maxKeyWrappers = 1;

struct KeyVersion {
    int version = -1;     // -1 where there is none to read
    bool tooDeep = false; // more PKCS #8 wrappers than maxKeyWrappers, one inside another
};

// The RSAPrivateKey's version (0: two primes, 1: more) in `content`, PEM or DER, PKCS #1 or
// PKCS #8 (of the first private key block in PEM).
KeyVersion rsaKeyVersion(std::string_view content, bool pem);

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
