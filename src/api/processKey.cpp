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

// RAND_seed names no library context: it seeds the calling thread's default one. While it runs,
// the key's context is the thread's default; the thread's own is put back after.
class KeyContextAsDefault {
public:
    KeyContextAsDefault() noexcept : previous_(OSSL_LIB_CTX_set0_default(nullptr)) {
        OSSL_LIB_CTX* const context = keyContext();
        swapped_ = previous_ != nullptr && context != nullptr && previous_ != context;
        if (swapped_)
            OSSL_LIB_CTX_set0_default(context);
    }
    ~KeyContextAsDefault() {
        if (swapped_)
            OSSL_LIB_CTX_set0_default(previous_);
    }
    KeyContextAsDefault(const KeyContextAsDefault&) = delete;
    KeyContextAsDefault& operator=(const KeyContextAsDefault&) = delete;

    // False where OpenSSL could not make it the default: RAND_seed would feed another context.
    bool active() const noexcept {
        const OSSL_LIB_CTX* const context = keyContext();
        return context != nullptr && OSSL_LIB_CTX_set0_default(nullptr) == context;
    }

private:
    OSSL_LIB_CTX* const previous_;
    bool swapped_ = false;
};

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
    {
        const KeyContextAsDefault seeding;
        if (seeding.active())
            RAND_seed(seedText, sizeof seedText);
    }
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
