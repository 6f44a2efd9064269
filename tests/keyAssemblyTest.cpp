// SPDX-License-Identifier: Apache-2.0
#include "keyfile/keyAssembly.h"
#include "cipher/KeyHolder.h"
#include "keyfile/keyFile.h"

#include "support/files.h"
#include "support/testKeys.h"

#include <boost/archive/iterators/dataflow_exception.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <array>

using namespace Qx::PlemvarDecrypt;

namespace {

std::array<std::string*, 8> parts(KeyComponents& c) {
    return {&c.n, &c.e, &c.d, &c.p, &c.q, &c.dP, &c.dQ, &c.qInv};
}

class KeyAssembly : public testing::Test {
protected:
    static void SetUpTestSuite() {
        key_ = QxTest::generateRsaKey().release();
        const QxTest::TempDir dir;
        const std::string path = QxTest::writeFile(
            dir.file("key.pem"), QxTest::encodePrivateKey(key_, QxTest::KeyFormat::pemPkcs1));
        ASSERT_TRUE(readKeyFile(path, components_).ok());
    }
    static void TearDownTestSuite() { EVP_PKEY_free(key_); }

    // A copy of the test key's components with `change` applied to component `index`.
    static void copyComponents(KeyComponents& into, int index = -1,
                               void (*change)(std::string&) = nullptr) {
        const auto from = parts(components_);
        const auto to = parts(into);
        for (size_t i = 0; i < from.size(); ++i) {
            *to[i] = *from[i];
            if (static_cast<int>(i) == index)
                change(*to[i]);
        }
    }

    static std::string decryptWith(RSA* rsa, const std::string& plain) {
        const KeyHolder holder{rsa, EVP_PKEY_get_size(key_)};
        return holder.decryptBlock(QxTest::toBase64(QxTest::encryptOaep(key_, plain)));
    }

    static inline EVP_PKEY* key_ = nullptr;
    static inline KeyComponents components_;
};

QX_OPENSSL_DEPRECATED_BEGIN
void expectSameNumbers(const RSA* a, const RSA* b) {
    const BIGNUM* numbers[2][8] = {};
    const RSA* keys[2] = {a, b};
    for (int k = 0; k < 2; ++k) {
        RSA_get0_key(keys[k], &numbers[k][0], &numbers[k][1], &numbers[k][2]);
        RSA_get0_factors(keys[k], &numbers[k][3], &numbers[k][4]);
        RSA_get0_crt_params(keys[k], &numbers[k][5], &numbers[k][6], &numbers[k][7]);
    }
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(BN_cmp(numbers[0][i], numbers[1][i]), 0) << "component " << i;
}
QX_OPENSSL_DEPRECATED_END

TEST_F(KeyAssembly, LeadingZeroBytesDoNotChangeTheKey) {
    KeyComponents plain, padded;
    copyComponents(plain);
    copyComponents(padded);
    for (std::string* part : parts(padded))
        part->insert(0, 1, '\0');

    const RsaPtr a = assembleKey(plain);
    const RsaPtr b = assembleKey(padded);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    expectSameNumbers(a.get(), b.get());
    EXPECT_TRUE(componentsAgree(a.get()));
    EXPECT_TRUE(componentsAgree(b.get()));
    EXPECT_EQ(decryptWith(a.get(), "same key"), "same key");
    EXPECT_EQ(decryptWith(b.get(), "same key"), "same key");
}

class ChangedComponent : public KeyAssembly, public testing::WithParamInterface<int> {};

TEST_P(ChangedComponent, IsFoundOut) {
    KeyComponents changed;
    copyComponents(changed, GetParam(), [](std::string& part) { part.back() ^= 2; });
    const RsaPtr rsa = assembleKey(changed);
    ASSERT_NE(rsa, nullptr);
    EXPECT_FALSE(componentsAgree(rsa.get()));
}

// In the order of parts().
std::string componentName(const testing::TestParamInfo<int>& info) {
    const char* const names[] = {"Modulus",           "PublicExponent", "PrivateExponent",
                                 "FirstPrime",        "SecondPrime",    "FirstCrtExponent",
                                 "SecondCrtExponent", "CrtCoefficient"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(EachOfTheEight, ChangedComponent, testing::Range(0, 8), componentName);

TEST_F(KeyAssembly, SwappedPrimesAreFoundOut) {
    KeyComponents swapped;
    copyComponents(swapped);
    std::swap(swapped.p, swapped.q);
    const RsaPtr rsa = assembleKey(swapped);
    ASSERT_NE(rsa, nullptr);
    EXPECT_FALSE(componentsAgree(rsa.get()));
}

// A ciphertext longer than the block never reaches OpenSSL, which would queue an error for it.
TEST_F(KeyAssembly, OverlongCiphertextIsRefusedBeforeOpenSsl) {
    KeyComponents copy;
    copyComponents(copy);
    const RsaPtr rsa = assembleKey(copy);
    const KeyHolder holder{rsa.get(), EVP_PKEY_get_size(key_)};
    const std::string block = QxTest::encryptOaep(key_, "x");
    ERR_clear_error();

    EXPECT_EQ(holder.decryptBlock(QxTest::toBase64(block + "A")), "");
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_EQ(holder.decryptBlock(QxTest::toBase64(block, true)), ""); // "=" adds a byte
    EXPECT_EQ(ERR_peek_error(), 0u);

    // A block that does reach it shows that the probe works.
    EXPECT_EQ(holder.decryptBlock(QxTest::toBase64(std::string(block.size(), '\xff'))), "");
    EXPECT_NE(ERR_peek_error(), 0u);
    ERR_clear_error();
}

TEST_F(KeyAssembly, AHolderWithoutKeyDecryptsNothingButStillRejectsBadText) {
    const KeyHolder holder{};
    EXPECT_EQ(holder.decryptBlock(QxTest::toBase64(QxTest::encryptOaep(key_, "x"))), "");
    EXPECT_THROW(holder.decryptBlock("not base64"), boost::archive::iterators::dataflow_exception);
}

} // namespace
