// SPDX-License-Identifier: Apache-2.0
// Test-only keys and ciphertexts, made fresh by the tests with OpenSSL's EVP interface.
#ifndef QX_TEST_TEST_KEYS_H
#define QX_TEST_TEST_KEYS_H

#include "cipher/openssl.h"

#include <openssl/evp.h>

#include <string>

namespace QxTest {

using Qx::PlemvarDecrypt::PkeyPtr;

// `algorithm` "RSA-PSS" makes a key restricted to signatures.
PkeyPtr generateRsaKey(unsigned bits = 1024, unsigned primes = 2, const char* algorithm = "RSA");
PkeyPtr generateEcKey(); // P-256

enum class KeyFormat { pemPkcs8, pemPkcs1, derPkcs8, derPkcs1 };
std::string encodePrivateKey(const EVP_PKEY* key, KeyFormat format);
std::string encodeEncryptedPrivateKey(const EVP_PKEY* key, KeyFormat format);
std::string encodePublicKeyPem(const EVP_PKEY* key);

enum class PublicKeyFormat { pemSpki, pemPkcs1, derSpki, derPkcs1 };
std::string encodePublicKey(const EVP_PKEY* key, PublicKeyFormat format);

// The key with one RSA component (an OSSL_PKEY_PARAM_RSA_* name) raised by two.
PkeyPtr withAlteredComponent(const EVP_PKEY* key, const char* component);

// A two-prime RSA key (e = 65537) made from `p` and `q` with every other component derived, as
// a key tool does; the "primes" are not checked, so one may be composite.
PkeyPtr rsaKeyFromPrimes(const BIGNUM* p, const BIGNUM* q);
// Sizes OpenSSL's generator refuses: p and q of `primeBits` bits each.
PkeyPtr smallRsaKey(int primeBits);
// A key whose p is the product of two primes: every algebra check passes, nothing decrypts.
PkeyPtr compositePrimeRsaKey();

// Microsoft's private key blob, and its PVK file, unencrypted or (with `encrypted`) as one
// with a passphrase looks.
std::string encodeMsBlob(const EVP_PKEY* key);
std::string encodePvk(const EVP_PKEY* key, bool encrypted);

// RSA-OAEP with SHA-1, MGF1-SHA1 and an empty label: raw ciphertext bytes.
std::string encryptOaep(const EVP_PKEY* key, const std::string& plain);

// Standard base64, "=" padding stripped unless `padded`.
std::string toBase64(const std::string& bytes, bool padded = false);

// `der` in one more PKCS #8 wrapper: PrivateKeyInfo { 0, rsaEncryption, OCTET STRING { der } }.
std::string wrappedInPkcs8(const std::string& der);

} // namespace QxTest

#endif
