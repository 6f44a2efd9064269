// SPDX-License-Identifier: Apache-2.0
#include "api/processKey.h"

#include "cipher/openssl.h"
#include "keyfile/keyFile.h"
#include "keyfile/keySetting.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace Qx {
namespace PlemvarDecrypt {

namespace {

// Mixed into the generator once per process, before the key exists; 66 characters and the zero.
constexpr char seedText[] = "QxPlemvarDecrypt10: key holder seeding, once per process, v1.0....";
static_assert(sizeof seedText == 67, "66 characters and the terminating zero");

} // namespace

QX_OPENSSL_DEPRECATED_BEGIN

KeyHolder& keyHolder() {
    static KeyHolder holder = [] {
        KeyHolder built;
        built.rsa = buildKey();
        // A refused key has no size to ask for; every call then finds no key and fails.
        built.blockSize = built.rsa ? RSA_size(built.rsa) : 0;
        return built;
    }();
    return holder;
}

RSA* buildKey() {
    RAND_seed(seedText, sizeof seedText);
    return loadKey(configuredKeyPath()).rsa.release();
}

void releaseKey() {
    KeyHolder& holder = keyHolder();
    RSA* const rsa = holder.rsa;
    holder.rsa = nullptr;
    if (OPENSSL_init_crypto(0, nullptr) == 1)
        RSA_free(rsa);
}

QX_OPENSSL_DEPRECATED_END

} // namespace PlemvarDecrypt
} // namespace Qx
