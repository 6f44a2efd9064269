// SPDX-License-Identifier: Apache-2.0
#include "keyfile/keyAssembly.h"

namespace Qx {
namespace PlemvarDecrypt {

namespace {

// Builds an OpenSSL RSA object from big-endian component strings and tests whether its numbers
// belong together. assembleKey converts the strings, then hands the numbers to the object in three
// groups, returning null if a step fails. componentsAgree borrows the numbers back from a
// finished, non-null object and checks the arithmetic that ties them.
BnPtr toBn(const std::string& bytes) {
    return BnPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                           static_cast<int>(bytes.size()), nullptr));
}

} // namespace

QX_OPENSSL_DEPRECATED_BEGIN

RsaPtr assembleKey(const KeyComponents& components) {
    RsaPtr rsa(RSA_new());
    if (!rsa)
        return nullptr;

    BnPtr n = toBn(components.n);
    BnPtr e = toBn(components.e);
    BnPtr d = toBn(components.d);
    BnPtr p = toBn(components.p);
    BnPtr q = toBn(components.q);
    BnPtr dP = toBn(components.dP);
    BnPtr dQ = toBn(components.dQ);
    BnPtr qInv = toBn(components.qInv);
    if (!n || !e || !d || !p || !q || !dP || !dQ || !qInv)
        return nullptr;

    // Each set0 call takes its numbers only when it succeeds; until then they stay ours to free.
    if (RSA_set0_key(rsa.get(), n.get(), e.get(), d.get()) != 1)
        return nullptr;
    // RSA_free now frees these along with `rsa`; leaving them in their BnPtrs as well would free
    // them twice.
    static_cast<void>(n.release());
    static_cast<void>(e.release());
    static_cast<void>(d.release());
    if (RSA_set0_factors(rsa.get(), p.get(), q.get()) != 1)
        return nullptr;
    static_cast<void>(p.release());
    static_cast<void>(q.release());
    if (RSA_set0_crt_params(rsa.get(), dP.get(), dQ.get(), qInv.get()) != 1)
        return nullptr;
    static_cast<void>(dP.release());
    static_cast<void>(dQ.release());
    static_cast<void>(qInv.release());
    return rsa;
}

bool componentsAgree(const RSA* rsa) {
    const BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
    const BIGNUM *p = nullptr, *q = nullptr;
    const BIGNUM *dP = nullptr, *dQ = nullptr, *qInv = nullptr;
    RSA_get0_key(rsa, &n, &e, &d);
    RSA_get0_factors(rsa, &p, &q);
    RSA_get0_crt_params(rsa, &dP, &dQ, &qInv);
    if (!n || !e || !d || !p || !q || !dP || !dQ || !qInv)
        return false;
    // With both factors above 1, p - 1 and q - 1 are at least 1 and can serve as moduli below.
    if (BN_cmp(e, BN_value_one()) <= 0 || BN_cmp(p, BN_value_one()) <= 0 ||
        BN_cmp(q, BN_value_one()) <= 0 || BN_cmp(p, q) == 0)
        return false;

    const Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
    const BnPtr product(BN_new()), pMinus1(BN_dup(p)), qMinus1(BN_dup(q)), value(BN_new());
    if (!ctx || !product || !pMinus1 || !qMinus1 || !value)
        return false;
    if (BN_mul(product.get(), p, q, ctx.get()) != 1 || BN_cmp(product.get(), n) != 0)
        return false;
    if (BN_sub_word(pMinus1.get(), 1) != 1 || BN_sub_word(qMinus1.get(), 1) != 1)
        return false;

    const auto modIs = [&](const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, const BIGNUM* want) {
        return BN_mod_mul(value.get(), a, b, m, ctx.get()) == 1 && BN_cmp(value.get(), want) == 0;
    };
    const BIGNUM* one = BN_value_one();
    // For p = 5, q = 11, e = 3, d = 27: 81 leaves 1 modulo both 4 and 10, dP is 27 mod 4 = 3, dQ
    // is 27 mod 10 = 7, and qInv = 1 since 11 mod 5 = 1. Testing p - 1 and q - 1 separately also
    // accepts the shorter d = 7. Multiplying by one merely reduces d.
    return modIs(e, d, pMinus1.get(), one) && modIs(e, d, qMinus1.get(), one) &&
           modIs(d, one, pMinus1.get(), dP) && modIs(d, one, qMinus1.get(), dQ) &&
           modIs(q, qInv, p, one);
}

QX_OPENSSL_DEPRECATED_END

} // namespace PlemvarDecrypt
} // namespace Qx
