// SPDX-License-Identifier: Apache-2.0
// What every file that uses OpenSSL shares: handles owned with RAII, the scope in which its
// deprecated calls may be made (the low-level RSA interface that the key holder is built on),
// the library context, and the version gate.
#ifndef QX_PLEMVAR_CIPHER_OPENSSL_H
#define QX_PLEMVAR_CIPHER_OPENSSL_H

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

// OpenSSL 3 marks the low-level RSA interface deprecated: the warning is silenced only around
// the code that calls it.
#if defined(_MSC_VER)
#define QX_OPENSSL_DEPRECATED_BEGIN __pragma(warning(push)) __pragma(warning(disable : 4996))
#define QX_OPENSSL_DEPRECATED_END __pragma(warning(pop))
#else
#define QX_OPENSSL_DEPRECATED_BEGIN                                                                \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"")
#define QX_OPENSSL_DEPRECATED_END _Pragma("GCC diagnostic pop")
#endif

namespace Qx {
namespace PlemvarDecrypt {

// Frees a handle with OpenSSL's function for it.
template <auto release> struct FreeWith {
    template <typename T> void operator()(T* handle) const noexcept { release(handle); }
};

// A handle of type T, owned, and freed with `release`: Owned<BIO, BIO_free>.
template <typename T, auto release> using Owned = std::unique_ptr<T, FreeWith<release>>;

// OPENSSL_free is a macro.
inline void opensslFree(void* memory) noexcept {
    OPENSSL_free(memory);
}

// The compilers would warn wherever the deleter is instantiated.
QX_OPENSSL_DEPRECATED_BEGIN
inline void rsaFree(RSA* rsa) noexcept {
    RSA_free(rsa);
}
QX_OPENSSL_DEPRECATED_END

using RsaPtr = Owned<RSA, rsaFree>;

// Big numbers here may be private components: cleared before they are freed.
using BnPtr = Owned<BIGNUM, BN_clear_free>;

using PkeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdPtr = Owned<EVP_MD, EVP_MD_free>;

// The library context of everything the library asks of OpenSSL: the process's default, which
// OPENSSL_CONF configures. A call runs on whichever thread serves it, so a thread's own default
// (OSSL_LIB_CTX_set0_default) must never be the one: every fetch names this context, and none
// is left to the thread. Null only when OpenSSL cannot start.
inline OSSL_LIB_CTX* keyContext() noexcept {
    return OSSL_LIB_CTX_get0_global_default();
}

// Whether the libcrypto loaded, not the headers built against, is of the 3.0 series: a build
// may run on a later one.
inline bool openssl30Loaded() noexcept {
    return (OpenSSL_version_num() & 0xfff00000UL) == 0x30000000UL;
}

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
