// SPDX-License-Identifier: Apache-2.0
#include "testKeys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace QxTest {

namespace {

// Turns a failed OpenSSL step into a runtime_error that names it. The smart pointers free what was
// built so far, and the key makers that loop rely on this exception to try other primes.
void require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

using Qx::PlemvarDecrypt::Owned;
using CtxPtr = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

// The one way to the encoder for the public functions below: selection picks the parts of the key,
// type is the outer form (PEM or DER) and structure the layout inside.
std::string encode(const EVP_PKEY* key, int selection, const char* type, const char* structure,
                   bool encrypted) {
    Owned<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free> ctx(
        OSSL_ENCODER_CTX_new_for_pkey(key, selection, type, structure, nullptr));
    // A context is also returned when nothing can write this combination of type and structure, so
    // the number of encoders is checked as well.
    require(ctx && OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) > 0, "encoder");
    if (encrypted) {
        const char pass[] = "test-only";
        require(OSSL_ENCODER_CTX_set_cipher(ctx.get(), "AES-128-CBC", nullptr) == 1, "cipher");
        // sizeof counts the literal's final zero, so 1 is taken off and the passphrase is its 9
        // visible characters.
        require(OSSL_ENCODER_CTX_set_passphrase(
                    ctx.get(), reinterpret_cast<const unsigned char*>(pass), sizeof pass - 1) == 1,
                "passphrase");
    }
    unsigned char* data = nullptr;
    size_t length = 0;
    // With data null on entry OpenSSL allocates the buffer and the caller has to free it.
    require(OSSL_ENCODER_to_data(ctx.get(), &data, &length) == 1, "encode");
    // Copied with its length, since DER may hold zero bytes.
    std::string out(reinterpret_cast<char*>(data), length);
    OPENSSL_free(data);
    return out;
}

const char* typeOf(KeyFormat format) {
    return format == KeyFormat::pemPkcs8 || format == KeyFormat::pemPkcs1 ? "PEM" : "DER";
}
// For an RSA key "type-specific" is the PKCS#1 layout, so the two PKCS#8 formats get
// PrivateKeyInfo and the others fall through to it.
const char* structureOf(KeyFormat format) {
    return format == KeyFormat::pemPkcs8 || format == KeyFormat::derPkcs8 ? "PrivateKeyInfo"
                                                                          : "type-specific";
}

} // namespace

PkeyPtr generateRsaKey(unsigned bits, unsigned primes, const char* algorithm) {
    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr));
    // The init call comes first: the settings below are accepted only by a context that is already
    // set up for key generation.
    require(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1, "keygen init");
    require(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) == 1, "bits");
    require(EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), static_cast<int>(primes)) == 1, "primes");
    EVP_PKEY* key = nullptr;
    // A null key asks OpenSSL to make a new one, which the caller owns through the returned
    // PkeyPtr.
    require(EVP_PKEY_generate(ctx.get(), &key) == 1, "keygen");
    return PkeyPtr(key);
}

PkeyPtr generateEcKey() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    require(key != nullptr, "EC keygen");
    return PkeyPtr(key);
}

std::string encodePrivateKey(const EVP_PKEY* key, KeyFormat format) {
    return encode(key, EVP_PKEY_KEYPAIR, typeOf(format), structureOf(format), false);
}

std::string encodeEncryptedPrivateKey(const EVP_PKEY* key, KeyFormat format) {
    return encode(key, EVP_PKEY_KEYPAIR, typeOf(format), structureOf(format), true);
}

std::string encodePublicKeyPem(const EVP_PKEY* key) {
    // The selection leaves the private parts out, even when key holds them.
    return encode(key, EVP_PKEY_PUBLIC_KEY, "PEM", "SubjectPublicKeyInfo", false);
}

std::string encodePublicKey(const EVP_PKEY* key, PublicKeyFormat format) {
    // The format is two independent choices, armour and layout: derPkcs1 makes both flags false
    // and so gives "DER" with "type-specific".
    const bool pem = format == PublicKeyFormat::pemSpki || format == PublicKeyFormat::pemPkcs1;
    const bool spki = format == PublicKeyFormat::pemSpki || format == PublicKeyFormat::derSpki;
    return encode(key, EVP_PKEY_PUBLIC_KEY, pem ? "PEM" : "DER",
                  spki ? "SubjectPublicKeyInfo" : "type-specific", false);
}

// Rebuilds the key from its eight numbers with one of them raised by 2, so that it no longer fits
// the rest; the given key is untouched. A component that matches none of the names gives a plain
// copy. A key of more than two primes would lose the others.
PkeyPtr withAlteredComponent(const EVP_PKEY* key, const char* component) {
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                          OSSL_PARAM_BLD_free);
    // The builder keeps only pointers to the numbers until OSSL_PARAM_BLD_to_param copies them, so
    // they have to live beyond the loop.
    std::vector<std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>> numbers;
    for (const char* name : names) {
        BIGNUM* bn = nullptr;
        require(EVP_PKEY_get_bn_param(key, name, &bn) == 1, name);
        numbers.emplace_back(bn, BN_clear_free);
        // Altered before the push, which already measures the number. Adding 2 keeps it odd or
        // even as it was (65537 becomes 65539), so the change does not show in the parity.
        if (std::string(name) == component)
            require(BN_add_word(bn, 2) == 1, "alter");
        require(OSSL_PARAM_BLD_push_BN(build.get(), name, bn) == 1, "push");
    }
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
        OSSL_PARAM_BLD_to_param(build.get()), OSSL_PARAM_free);
    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    require(ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1, "fromdata init");
    EVP_PKEY* altered = nullptr;
    require(EVP_PKEY_fromdata(ctx.get(), &altered, EVP_PKEY_KEYPAIR, params.get()) == 1,
            "fromdata");
    return PkeyPtr(altered);
}

// Derives a whole two-prime key from p and q, which stay the caller's. They are not tested for
// primality, which compositePrimeRsaKey depends on. With p = 5 and q = 11: n = 55, phi = 40, d =
// 33 (65537 is 17 modulo 40, and 17 * 33 = 561 = 14 * 40 + 1), dP = 33 mod 4 = 1, dQ = 33 mod 10 =
// 3, qInv = 1.
PkeyPtr rsaKeyFromPrimes(const BIGNUM* p, const BIGNUM* q) {
    using Bn = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
    const auto make = [] {
        return Bn(BN_new(), BN_clear_free);
    };
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bnCtx(BN_CTX_new(), BN_CTX_free);
    Bn n = make(), e = make(), d = make(), p1 = make(), q1 = make(), phi = make(), dP = make(),
       dQ = make(), qInv = make();
    BN_CTX* c = bnCtx.get();
    // The chain runs left to right and each step uses earlier results, so the order matters.
    // BN_mod_inverse returns null when there is no inverse, as when 65537 divides phi or when p
    // equals q; require then throws.
    require(BN_set_word(e.get(), 65537) == 1 && BN_mul(n.get(), p, q, c) == 1 &&
                BN_sub(p1.get(), p, BN_value_one()) == 1 &&
                BN_sub(q1.get(), q, BN_value_one()) == 1 &&
                BN_mul(phi.get(), p1.get(), q1.get(), c) == 1 &&
                BN_mod_inverse(d.get(), e.get(), phi.get(), c) != nullptr &&
                BN_mod(dP.get(), d.get(), p1.get(), c) == 1 &&
                BN_mod(dQ.get(), d.get(), q1.get(), c) == 1 &&
                BN_mod_inverse(qInv.get(), q, p, c) != nullptr,
            "derive the components");
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                          OSSL_PARAM_BLD_free);
    // Only borrows the numbers; their owners above last until the function returns, past the copy
    // that OSSL_PARAM_BLD_to_param makes.
    const std::pair<const char*, const BIGNUM*> parts[] = {
        {OSSL_PKEY_PARAM_RSA_N, n.get()},          {OSSL_PKEY_PARAM_RSA_E, e.get()},
        {OSSL_PKEY_PARAM_RSA_D, d.get()},          {OSSL_PKEY_PARAM_RSA_FACTOR1, p},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, q},          {OSSL_PKEY_PARAM_RSA_EXPONENT1, dP.get()},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, dQ.get()}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qInv.get()}};
    for (const auto& [name, bn] : parts)
        require(OSSL_PARAM_BLD_push_BN(build.get(), name, bn) == 1, "push");
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
        OSSL_PARAM_BLD_to_param(build.get()), OSSL_PARAM_free);
    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    require(ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1, "fromdata init");
    EVP_PKEY* key = nullptr;
    require(EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) == 1, "fromdata");
    return PkeyPtr(key);
}

namespace {

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// The 0 asks for an ordinary prime, with no condition on (p - 1) / 2.
BnPtr prime(int bits) {
    BnPtr p(BN_new(), BN_free);
    require(p && BN_generate_prime_ex(p.get(), bits, 0, nullptr, nullptr, nullptr) == 1, "prime");
    return p;
}

// The bytes belong to the BIO, so they are copied out before the caller frees it; the explicit
// length keeps zero bytes.
std::string bioBytes(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

} // namespace

PkeyPtr smallRsaKey(int primeBits) {
    for (;;) {
        const BnPtr p = prime(primeBits), q = prime(primeBits);
        // Short primes are few, so drawing the same one twice is a real chance; q would then have
        // no inverse modulo p.
        if (BN_cmp(p.get(), q.get()) == 0)
            continue;
        try {
            return rsaKeyFromPrimes(p.get(), q.get());
        } catch (const std::runtime_error&) { // e shares a factor with phi: other primes
        }
    }
}

// Makes a key whose p is the product of two primes. All the derived numbers agree with each other,
// because they are computed as if p were prime, so comparing them shows nothing: it takes a
// primality test of p.
PkeyPtr compositePrimeRsaKey() {
    for (;;) {
        // q is longer than a and b, so it equals neither and always has an inverse modulo their
        // product; no check for equal primes is needed here.
        const BnPtr a = prime(256), b = prime(256), q = prime(512);
        BnPtr p(BN_new(), BN_free);
        std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> c(BN_CTX_new(), BN_CTX_free);
        require(p && BN_mul(p.get(), a.get(), b.get(), c.get()) == 1, "composite");
        try {
            return rsaKeyFromPrimes(p.get(), q.get());
        } catch (const std::runtime_error&) {
        }
    }
}

std::string encodeMsBlob(const EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // The result is the number of bytes written, or negative on failure, hence the comparison with
    // 0.
    require(bio && i2b_PrivateKey_bio(bio.get(), key) > 0, "MSBLOB");
    return bioBytes(bio.get());
}

// Encrypting a PVK needs RC4, which only the legacy provider has: the encrypted form is the
// plain one with its flag and salt length set and a salt inserted, which is all a reader looks
// at before it asks for the passphrase.
std::string encodePvk(const EVP_PKEY* key, bool encrypted) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // Level 0 writes the key without encryption, so no passphrase callback is needed.
    require(bio && i2b_PVK_bio(bio.get(), key, 0, nullptr, nullptr) > 0, "PVK");
    std::string pvk = bioBytes(bio.get());
    if (encrypted) {
        // The header is 24 bytes long; the check keeps the two stores and the insertion below
        // within the string.
        require(pvk.size() > 24, "PVK header");
        // The fields are 32-bit little-endian and zero in the plain form, so setting the lowest
        // byte sets the whole value.
        pvk[12] = 1;  // encrypted
        pvk[16] = 16; // salt length
        // The salt goes between the header and the key, and its 16 bytes must match the length
        // stored just above.
        pvk.insert(24, std::string(16, 's'));
    }
    return pvk;
}

// OAEP adds 2 * 20 + 2 bytes with SHA-1, so a 1024-bit key (128 bytes) takes at most 86 bytes of
// plaintext; more makes the encryption throw. The padding is random, so equal plaintexts give
// different results.
std::string encryptOaep(const EVP_PKEY* key, const std::string& plain) {
    // The cast only satisfies the signature: the context takes a reference to the key and does not
    // alter its numbers.
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(key), nullptr));
    require(ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1, "encrypt init");
    require(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1, "padding");
    // The label digest and the mask digest are separate settings, and a decrypting side has to use
    // the same pair.
    require(EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), "SHA1", nullptr) == 1, "oaep md");
    require(EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), "SHA1", nullptr) == 1, "mgf1 md");
    const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
    size_t length = 0;
    // Without an output buffer the call only reports the size needed, 128 bytes for a 1024-bit
    // key.
    require(EVP_PKEY_encrypt(ctx.get(), nullptr, &length, in, plain.size()) == 1, "size");
    std::string out(length, '\0');
    require(EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, in,
                             plain.size()) == 1,
            "encrypt");
    // The second call sets length to what it really wrote.
    out.resize(length);
    return out;
}

std::string toBase64(const std::string& bytes, bool padded) {
    // Four characters for each started group of three bytes, and one for the zero that
    // EVP_EncodeBlock writes at the end: 128 bytes need 4 * 43 + 1 = 173. The returned length
    // leaves that zero out, so the text is cut to 172.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(length));
    // "QQ==" becomes "QQ". For empty text find_last_not_of gives npos, and npos + 1 wraps to 0, so
    // nothing goes wrong.
    if (!padded)
        text.erase(text.find_last_not_of('=') + 1);
    return text;
}

std::string wrappedInPkcs8(const std::string& der) {
    // One DER element: tag, length, content. Only tags of a single byte fit.
    const auto element = [](char tag, const std::string& content) {
        std::string length;
        // Putting each lower byte in first and the higher ones before it gives big-endian order:
        // 300 becomes 01 2c.
        for (std::size_t rest = content.size(); rest > 0; rest >>= 8)
            length.insert(length.begin(), static_cast<char>(rest & 0xff));
        // Below 128 the length is a single byte that replaces the loop's result, also for empty
        // content. From 128 on a byte with the top bit and the count of length bytes goes in
        // front, so 300 is written 82 01 2c.
        if (content.size() < 0x80)
            length = std::string(1, static_cast<char>(content.size()));
        else
            length.insert(length.begin(), static_cast<char>(0x80 | length.size()));
        return tag + length + content;
    };
    // The length is given because the literal holds zero bytes; without it the string would end at
    // the first, after two bytes.
    const std::string head(
        "\x02\x01\x00\x30\x0d\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01\x05\x00", 18);
    // Built from the inside out, as the outer length covers the inner header too: a der of 609
    // bytes makes an inner element of 613, and the outer length is 18 + 613 = 631.
    return element(0x30, head + element(0x04, der));
}

} // namespace QxTest
