// SPDX-License-Identifier: Apache-2.0
// The exported call, through the shared library as a host links it.
#include "Qx/PlemvarDecrypt.h"

#include "deployedKey.h"

#include <boost/archive/iterators/dataflow_exception.hpp>
#include <gtest/gtest.h>

#include <functional>

using boost::archive::iterators::dataflow_exception;
using Qx::PlemvarDecrypt::decrypt;
using namespace std::string_literals;

namespace {

// Runs a table of base64 texts through decrypt and checks which of three ways each call ends: true
// with a plaintext, false, or a dataflow_exception. A row carries a function that makes its text;
// the parameterised test calls it, presets the output string, then checks both the result and that
// string. Many rows start from a valid ciphertext and damage, cut or lengthen it. Two separate
// tests cover block lengths: 171 characters for a full block and 170 for one sent without its
// leading zero byte.
enum class Outcome { plaintext, fails, throws };

struct CallCase {
    const char* name;
    // Called in the test body, so the encryption runs as part of the test that uses it and not
    // while the table is being built.
    std::function<std::string()> cipherText;
    Outcome outcome;
    // Rows that fail or throw leave this empty, and it is not compared for them.
    std::string plain = {}; // what comes back for Outcome::plaintext
};

// GoogleTest prints a parameter through this operator, so a failure shows the row's name and not
// the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const CallCase& c) {
    return out << c.name;
}

std::string flipBit(std::string bytes, size_t at) {
    // Flips the lowest bit and keeps the length, so a damaged block still has its 128 bytes. The
    // index must lie inside the string.
    bytes[at] ^= 1;
    return bytes;
}

class DecryptCall : public testing::TestWithParam<CallCase> {};

TEST_P(DecryptCall, HasItsOutcome) {
    const CallCase& c = GetParam();
    const std::string text = c.cipherText();
    // A marker that must survive a false return and an exception, and must be replaced on success,
    // even by an empty plaintext.
    std::string plain = "previous content";
    switch (c.outcome) {
    case Outcome::plaintext:
        EXPECT_TRUE(decrypt(text, plain));
        EXPECT_EQ(plain, c.plain);
        break;
    case Outcome::fails:
        EXPECT_FALSE(decrypt(text, plain));
        EXPECT_EQ(plain, "previous content");
        break;
    case Outcome::throws:
        try {
            decrypt(text, plain);
            // Reached only if the call returns. The failure is not fatal, so the marker is still
            // checked below.
            ADD_FAILURE() << "no decoding failure";
        } catch (const dataflow_exception& error) {
            EXPECT_EQ(error.code, dataflow_exception::invalid_base64_character);
            EXPECT_STREQ(error.what(), "attempt to decode a value not in base64 char set");
        }
        EXPECT_EQ(plain, "previous content");
        break;
    }
}

using QxTest::cipherTextFor;

// The longest message OAEP fits into a 128-byte block with a 20-byte hash: 128 - 2 * 20 - 2 = 86.
std::string maxPlain() {
    return std::string(86, 'm');
}

// Text length matters in the rows: 4m + 1 characters throw, as with 169 = 4 * 42 + 1, while 172
// valid characters decode to 129 bytes and merely fail. The last argument makes test names from
// the row names, which must therefore be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, DecryptCall,
    testing::Values(
        CallCase{"Text", [] { return cipherTextFor("hello, host"); }, Outcome::plaintext,
                 "hello, host"},
        CallCase{"OneByte", [] { return cipherTextFor("x"); }, Outcome::plaintext, "x"},
        CallCase{"LongestPlaintext", [] { return cipherTextFor(maxPlain()); }, Outcome::plaintext,
                 maxPlain()},
        CallCase{"EveryNonZeroByte",
                 [] {
                     std::string all;
                     // Gives the 86 different bytes 161 to 246, all with the high bit set and none
                     // zero, so nothing is cut off.
                     for (int b = 1; b <= 86; ++b)
                         all += static_cast<char>(b + 160);
                     return cipherTextFor(all);
                 },
                 Outcome::plaintext,
                 [] {
                     // Must build the same bytes as the loop above; change both together.
                     std::string all;
                     for (int b = 1; b <= 86; ++b)
                         all += static_cast<char>(b + 160);
                     return all;
                 }()},
        // The plaintext is handed back up to its first zero byte.
        CallCase{"ZeroInPlaintext", [] { return cipherTextFor("ab\0cd"s); }, Outcome::plaintext,
                 "ab"},
        CallCase{"PlaintextStartsWithZero", [] { return cipherTextFor("\0abc"s); },
                 Outcome::plaintext, ""},
        // The text is read up to its first zero byte.
        CallCase{"ZeroAfterText", [] { return cipherTextFor("cut") + "\0 junk!"s; },
                 Outcome::plaintext, "cut"},
        CallCase{"ZeroFirst", [] { return "\0"s + cipherTextFor("never"); }, Outcome::fails},
        CallCase{"Empty", [] { return ""s; }, Outcome::fails},
        CallCase{"EmptyPlaintext", [] { return cipherTextFor(""); }, Outcome::fails},
        // "=" decodes as zero bits: the padded text is one byte too long for a block.
        CallCase{
            "PaddedText",
            [] { return QxTest::toBase64(QxTest::encryptOaep(QxTest::deployedKey(), "p"), true); },
            Outcome::fails},
        CallCase{"AlteredFirstByte",
                 [] {
                     return QxTest::toBase64(
                         flipBit(QxTest::encryptOaep(QxTest::deployedKey(), "p"), 0));
                 },
                 Outcome::fails},
        CallCase{"AlteredLastByte",
                 [] {
                     return QxTest::toBase64(
                         flipBit(QxTest::encryptOaep(QxTest::deployedKey(), "p"), 127));
                 },
                 Outcome::fails},
        CallCase{"OtherKey",
                 [] { return QxTest::toBase64(QxTest::encryptOaep(QxTest::otherKey(), "p")); },
                 Outcome::fails},
        CallCase{"NotBelowModulus", [] { return QxTest::toBase64(std::string(128, '\xff')); },
                 Outcome::fails},
        CallCase{"ShortBlock", [] { return "AAAA"s; }, Outcome::fails},
        CallCase{"TwoBlocks",
                 [] {
                     // Joined before encoding: 256 bytes make 342 characters, a length that
                     // decodes, so the row fails without throwing.
                     return QxTest::toBase64(QxTest::encryptOaep(QxTest::deployedKey(), "a") +
                                             QxTest::encryptOaep(QxTest::deployedKey(), "b"));
                 },
                 Outcome::fails},
        CallCase{"Space", [] { return cipherTextFor("p").insert(8, " "); }, Outcome::throws},
        CallCase{"TrailingNewline", [] { return cipherTextFor("p") + "\n"; }, Outcome::throws},
        CallCase{"LineBreakInside", [] { return cipherTextFor("p").insert(64, "\r\n"); },
                 Outcome::throws},
        CallCase{"UrlSafeAlphabet",
                 [] {
                     std::string text = cipherTextFor("p");
                     // Replacing characters keeps the length at 171, so only the alphabet can
                     // cause the exception.
                     text[5] = '-';
                     text[9] = '_';
                     return text;
                 },
                 Outcome::throws},
        CallCase{"HighByte", [] { return cipherTextFor("p").insert(4, "\xc3\xa9"); },
                 Outcome::throws},
        CallCase{"LengthFourMPlusOne", [] { return cipherTextFor("p").substr(0, 169); },
                 Outcome::throws},
        // Longer than any block's text: refused undecoded, but failing where decoding would.
        CallCase{"OneCharacterTooLong", [] { return cipherTextFor("p") + "A"; }, Outcome::fails},
        CallCase{"OverLong", [] { return std::string(1 << 20, 'A'); }, Outcome::fails},
        CallCase{"OverLongWithSpaceAtTheEnd", [] { return std::string((1 << 20) - 1, 'A') + " "; },
                 Outcome::throws},
        CallCase{"OverLongWithHighByteFirst", [] { return "\xff" + std::string(1 << 20, 'A'); },
                 Outcome::throws},
        CallCase{"OverLongFourMPlusOne", [] { return std::string(4 * 1000 + 1, 'A'); },
                 Outcome::throws},
        CallCase{"OverLongOnlyBehindTheZero",
                 [] { return cipherTextFor("cut") + "\0"s + std::string(1 << 20, '!'); },
                 Outcome::plaintext, "cut"}),
    [](const auto& info) { return std::string(info.param.name); });

// When the ciphertext's value is below 2^1016 its leading zero byte may be left off.
TEST(DecryptCall, AcceptsABlockWithoutItsLeadingZero) {
    std::string block;
    // OAEP is randomised, so each pass gives a different block; the loop ends once one happens to
    // start with a zero byte.
    do
        block = QxTest::encryptOaep(QxTest::deployedKey(), "short block");
    while (block[0] != '\0');
    // The remaining 127 bytes are 1016 bits, which take 170 characters of six bits.
    const std::string text = QxTest::toBase64(block.substr(1));
    ASSERT_EQ(text.size(), 170u);
    std::string plain;
    EXPECT_TRUE(decrypt(text, plain));
    EXPECT_EQ(plain, "short block");
}

// 128 bytes are 1024 bits: 170 full groups of six and four bits left over, hence 171 characters
// without padding. Rows that cut at 169 or append one character rely on this.
TEST(DecryptCall, TheFullBlockIs171Characters) {
    EXPECT_EQ(QxTest::cipherTextFor("x").size(), 171u);
}

} // namespace
