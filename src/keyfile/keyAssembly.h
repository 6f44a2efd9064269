// SPDX-License-Identifier: Apache-2.0
// The RSA key object built from a key file's components, and the check that they agree.
#ifndef QX_PLEMVAR_KEYFILE_KEY_ASSEMBLY_H
#define QX_PLEMVAR_KEYFILE_KEY_ASSEMBLY_H

#include "cipher/openssl.h"
#include "keyfile/KeyComponents.h"

namespace Qx {
namespace PlemvarDecrypt {

// Builds the RSA key object from the eight components, in keyContext(): OpenSSL's RSA key
// management makes the key from them, unchecked, and hands it over as the low-level RSA object,
// which keeps that context. Null when OpenSSL refuses any step; no big number leaks then.
RsaPtr assembleKey(const KeyComponents& components);

// True when the components of an assembled key fit together: n = p q, e d = 1 modulo p - 1 and
// q - 1, the CRT values derived from d, p and q. Primality is not tested: that costs far more
// than the whole first call and guards against no mistake a key tool makes.
bool componentsAgree(const RSA* rsa);

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
