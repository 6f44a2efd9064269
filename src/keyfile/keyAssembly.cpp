// SPDX-License-Identifier: Apache-2.0
#include "keyfile/keyAssembly.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <utility>

namespace Qx {
namespace PlemvarDecrypt {

namespace {

// Null when OpenSSL cannot allocate. Leading zero bytes do not change the value, and an empty
// string becomes the number zero.
BnPtr toBn(const std::string& bytes) {
    return BnPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                           static_cast<int>(bytes.size()), nullptr));
}

// OpenSSL's parameters take unsigned integers in the machine's byte order.
bool toNative(const std::string& bigEndian, std::string& native) {
    const BnPtr bn = toBn(bigEndian);
    if (!bn)
        return false;
    // Sized from the number and not from the input, so leading zeros drop out: the bytes 00 01 02
    // need two bytes here, stored as 02 01 on a little-endian machine.
    native.assign(static_cast<std::size_t>(BN_num_bytes(bn.get())), '\0');
    const int size = static_cast<int>(native.size());
    // The call returns the width it was given, or -1 on error, so equality with that width is the
    // success test.
    return BN_bn2nativepad(bn.get(), reinterpret_cast<unsigned char*>(native.data()), size) == size;
}

// The parameter holds a pointer into the string and no copy. The string must stay alive and must
// not be resized until OpenSSL has read the parameter.
OSSL_PARAM parameter(const char* name, std::string& native) {
    return OSSL_PARAM_construct_BN(name, reinterpret_cast<unsigned char*>(native.data()),
                                   native.size());
}

} // namespace

QX_OPENSSL_DEPRECATED_BEGIN

RsaPtr assembleKey(const KeyComponents& components) {
    OSSL_LIB_CTX* const context = keyContext();
    if (context == nullptr)
        return nullptr;

    // The parameters point into buffers of ours, wiped at the end: OSSL_PARAM_BLD would free its
    // copy of them unwiped.
    KeyComponents native;
    const std::pair<const std::string*, std::string*> parts[] = {
        {&components.n, &native.n},   {&components.e, &native.e},      {&components.d, &native.d},
        {&components.p, &native.p},   {&components.q, &native.q},      {&components.dP, &native.dP},
        {&components.dQ, &native.dQ}, {&components.qInv, &native.qInv}};
    // Every conversion has to finish before the parameter array is built, because assigning a
    // string may move its buffer. On an early return the destructor of the native components still
    // wipes those already converted.
    for (const auto& [from, to] : parts)
        if (!toNative(*from, *to))
            return nullptr;
    OSSL_PARAM parameters[] = {parameter(OSSL_PKEY_PARAM_RSA_N, native.n),
                               parameter(OSSL_PKEY_PARAM_RSA_E, native.e),
                               parameter(OSSL_PKEY_PARAM_RSA_D, native.d),
                               parameter(OSSL_PKEY_PARAM_RSA_FACTOR1, native.p),
                               parameter(OSSL_PKEY_PARAM_RSA_FACTOR2, native.q),
                               parameter(OSSL_PKEY_PARAM_RSA_EXPONENT1, native.dP),
                               parameter(OSSL_PKEY_PARAM_RSA_EXPONENT2, native.dQ),
                               parameter(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, native.qInv),
                               OSSL_PARAM_construct_end()};

    const PkeyCtxPtr maker(EVP_PKEY_CTX_new_from_name(context, "RSA", nullptr));
    if (!maker || EVP_PKEY_fromdata_init(maker.get()) != 1)
        return nullptr;
    // Stays null unless OpenSSL creates a key, in which case the call below stores its address
    // here.
    EVP_PKEY* raw = nullptr;
    const int made = EVP_PKEY_fromdata(maker.get(), &raw, EVP_PKEY_KEYPAIR, parameters);
    // Owns the key before the result is tested, so no exit leaks it. The RSA object returned at
    // the end carries a reference of its own and outlives this handle.
    const PkeyPtr pkey(raw);
    if (made != 1)
        return nullptr;
    // RSA_new would make a key of no context, whose blinding draws its random numbers from the
    // default of whichever thread serves a call. This one keeps the key's context.
    return RsaPtr(EVP_PKEY_get1_RSA(pkey.get()));
}

bool componentsAgree(const RSA* rsa) {
    // The getters below lend pointers into the RSA object: nothing here may free or change them,
    // and they are valid only as long as that object is.
    const BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
    const BIGNUM *p = nullptr, *q = nullptr;
    const BIGNUM *dP = nullptr, *dQ = nullptr, *qInv = nullptr;
    RSA_get0_key(rsa, &n, &e, &d);
    RSA_get0_factors(rsa, &p, &q);
    RSA_get0_crt_params(rsa, &dP, &dQ, &qInv);
    if (!n || !e || !d || !p || !q || !dP || !dQ || !qInv)
        return false;
    // With p and q above one, p - 1 and q - 1 cannot be zero, which no reduction below could use
    // as a modulus. Equal primes are refused because q would then have no inverse modulo p.
    if (BN_cmp(e, BN_value_one()) <= 0 || BN_cmp(p, BN_value_one()) <= 0 ||
        BN_cmp(q, BN_value_one()) <= 0 || BN_cmp(p, q) == 0)
        return false;

    const Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
    // p and q are duplicated because the subtraction below works in place and would otherwise
    // alter the key itself.
    const BnPtr product(BN_new()), pMinus1(BN_dup(p)), qMinus1(BN_dup(q)), value(BN_new());
    if (!ctx || !product || !pMinus1 || !qMinus1 || !value)
        return false;
    if (BN_mul(product.get(), p, q, ctx.get()) != 1 || BN_cmp(product.get(), n) != 0)
        return false;
    if (BN_sub_word(pMinus1.get(), 1) != 1 || BN_sub_word(qMinus1.get(), 1) != 1)
        return false;

    // Tests a * b mod m against the wanted value, which must already be reduced: a dP of p - 1 or
    // more fails even if it is congruent. Each call overwrites the shared scratch number, and an
    // arithmetic failure counts as disagreement.
    const auto modIs = [&](const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, const BIGNUM* want) {
        return BN_mod_mul(value.get(), a, b, m, ctx.get()) == 1 && BN_cmp(value.get(), want) == 0;
    };
    const BIGNUM* one = BN_value_one();
    // Multiplying by one simply reduces d. With p = 11, q = 3, e = 3 and d = 7, e d = 21 leaves 1
    // modulo 10 and modulo 2, dP is 7, dQ is 1, and qInv = 4 passes as 3 * 4 = 12 leaves 1 modulo
    // 11. Testing p - 1 and q - 1 separately also accepts d = 17, which is no inverse of e modulo
    // 20 but decrypts the same.
    return modIs(e, d, pMinus1.get(), one) && modIs(e, d, qMinus1.get(), one) &&
           modIs(d, one, pMinus1.get(), dP) && modIs(d, one, qMinus1.get(), dQ) &&
           modIs(q, qInv, p, one);
}

QX_OPENSSL_DEPRECATED_END

} // namespace PlemvarDecrypt
} // namespace Qx
