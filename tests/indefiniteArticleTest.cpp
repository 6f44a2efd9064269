// SPDX-License-Identifier: Apache-2.0
// "a" or "an" as the word after it is said: OpenSSL's key type names, numbers of bits, words.
#include "explain/indefiniteArticle.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using Qx::PlemvarExplain::withArticle;

namespace {

TEST(WithArticle, FollowsHowTheWordIsSaid) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // Key types as OpenSSL 3.0 to 3.5 name them: capitals said letter by letter.
        {"RSA", "an RSA"},
        {"RSA-PSS", "an RSA-PSS"},
        {"EC", "an EC"},
        {"SM2", "an SM2"},
        {"X25519", "an X25519"},
        {"ED448", "an ED448"},
        {"HMAC", "an HMAC"},
        {"ML-DSA-65", "an ML-DSA-65"},
        {"SLH-DSA-SHA2-128s", "an SLH-DSA-SHA2-128s"},
        {"DSA", "a DSA"},
        {"DH", "a DH"},
        {"DHX", "a DHX"},
        {"CMAC", "a CMAC"},
        {"POLY1305", "a POLY1305"},
        {"TLS1-PRF", "a TLS1-PRF"},
        // Longer runs of capitals are read as words.
        {"SCRYPT", "a SCRYPT"},
        {"SIPHASH", "a SIPHASH"},
        // Numbers as they are said.
        {"1024-bit", "a 1024-bit"},
        {"2048-bit", "a 2048-bit"},
        {"8-bit", "an 8-bit"},
        {"80-bit", "an 80-bit"},
        {"848-bit", "an 848-bit"},
        {"8192-bit", "an 8192-bit"},
        {"11-bit", "an 11-bit"},
        {"18-bit", "an 18-bit"},
        {"110-bit", "a 110-bit"},
        {"1100-bit", "a 1100-bit"},
        {"18432-bit", "an 18432-bit"},
        {"184-bit", "a 184-bit"},
        {"1-bit", "a 1-bit"},
        // Words by their first letter.
        {"non-RSA", "a non-RSA"},
        {"encrypted", "an encrypted"},
        {"Ed25519", "an Ed25519"},
        {"key", "a key"},
    };
    for (const auto& [word, said] : cases)
        EXPECT_EQ(withArticle(word), said) << word;
}

} // namespace
