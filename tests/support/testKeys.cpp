#include "testKeys.h"

#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <stdexcept>
#include <vector>

namespace QxTest {

namespace {

void require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

struct CtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

struct EncoderFree {
    void operator()(OSSL_ENCODER_CTX* ctx) const noexcept { OSSL_ENCODER_CTX_free(ctx); }
};

std::string encode(const EVP_PKEY* key, int selection, const char* type, const char* structure,
                   bool encrypted) {
    std::unique_ptr<OSSL_ENCODER_CTX, EncoderFree> ctx(
        OSSL_ENCODER_CTX_new_for_pkey(key, selection, type, structure, nullptr));
    require(ctx && OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) > 0, "encoder");
    if (encrypted) {
        const char pass[] = "test-only";
        require(OSSL_ENCODER_CTX_set_cipher(ctx.get(), "AES-128-CBC", nullptr) == 1, "cipher");
        require(OSSL_ENCODER_CTX_set_passphrase(
                    ctx.get(), reinterpret_cast<const unsigned char*>(pass), sizeof pass - 1) == 1,
                "passphrase");
    }
    unsigned char* data = nullptr;
    size_t length = 0;
    require(OSSL_ENCODER_to_data(ctx.get(), &data, &length) == 1, "encode");
    std::string out(reinterpret_cast<char*>(data), length);
    OPENSSL_free(data);
    return out;
}

const char* typeOf(KeyFormat format) {
    return format == KeyFormat::pemPkcs8 || format == KeyFormat::pemPkcs1 ? "PEM" : "DER";
}
const char* structureOf(KeyFormat format) {
    return format == KeyFormat::pemPkcs8 || format == KeyFormat::derPkcs8 ? "PrivateKeyInfo"
                                                                          : "type-specific";
}

} // namespace

PkeyPtr generateRsaKey(unsigned bits, unsigned primes, const char* algorithm) {
    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr));
    require(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1, "keygen init");
    require(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) == 1, "bits");
    require(EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), static_cast<int>(primes)) == 1, "primes");
    EVP_PKEY* key = nullptr;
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
    return encode(key, EVP_PKEY_PUBLIC_KEY, "PEM", "SubjectPublicKeyInfo", false);
}

std::string encodePublicKey(const EVP_PKEY* key, PublicKeyFormat format) {
    const bool pem = format == PublicKeyFormat::pemSpki || format == PublicKeyFormat::pemPkcs1;
    const bool spki = format == PublicKeyFormat::pemSpki || format == PublicKeyFormat::derSpki;
    return encode(key, EVP_PKEY_PUBLIC_KEY, pem ? "PEM" : "DER",
                  spki ? "SubjectPublicKeyInfo" : "type-specific", false);
}

PkeyPtr withAlteredComponent(const EVP_PKEY* key, const char* component) {
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                          OSSL_PARAM_BLD_free);
    std::vector<std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>> numbers;
    for (const char* name : names) {
        BIGNUM* bn = nullptr;
        require(EVP_PKEY_get_bn_param(key, name, &bn) == 1, name);
        numbers.emplace_back(bn, BN_clear_free);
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

std::string encryptOaep(const EVP_PKEY* key, const std::string& plain) {
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(key), nullptr));
    require(ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1, "encrypt init");
    require(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1, "padding");
    require(EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), "SHA1", nullptr) == 1, "oaep md");
    require(EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), "SHA1", nullptr) == 1, "mgf1 md");
    const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
    size_t length = 0;
    require(EVP_PKEY_encrypt(ctx.get(), nullptr, &length, in, plain.size()) == 1, "size");
    std::string out(length, '\0');
    require(EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, in,
                             plain.size()) == 1,
            "encrypt");
    out.resize(length);
    return out;
}

std::string toBase64(const std::string& bytes, bool padded) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(length));
    if (!padded)
        text.erase(text.find_last_not_of('=') + 1);
    return text;
}

} // namespace QxTest
