// SPDX-License-Identifier: Apache-2.0
// The low-level RSA interface that the key holder is built on. OpenSSL 3 marks it deprecated;
// the warning is silenced only around the code that calls it.
#ifndef QX_PLEMVAR_CIPHER_LOW_LEVEL_RSA_H
#define QX_PLEMVAR_CIPHER_LOW_LEVEL_RSA_H

#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <memory>

#if defined(_MSC_VER)
#define QX_LOW_LEVEL_RSA_BEGIN __pragma(warning(push)) __pragma(warning(disable : 4996))
#define QX_LOW_LEVEL_RSA_END __pragma(warning(pop))
#else
#define QX_LOW_LEVEL_RSA_BEGIN                                                                     \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"")
#define QX_LOW_LEVEL_RSA_END _Pragma("GCC diagnostic pop")
#endif

namespace Qx {
namespace PlemvarDecrypt {

QX_LOW_LEVEL_RSA_BEGIN
struct RsaFree {
    void operator()(RSA* rsa) const noexcept { RSA_free(rsa); }
};
QX_LOW_LEVEL_RSA_END

using RsaPtr = std::unique_ptr<RSA, RsaFree>;

// Big numbers here may be private components: cleared before they are freed.
struct BnClearFree {
    void operator()(BIGNUM* bn) const noexcept { BN_clear_free(bn); }
};

using BnPtr = std::unique_ptr<BIGNUM, BnClearFree>;

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
