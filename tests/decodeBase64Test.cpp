// SPDX-License-Identifier: Apache-2.0
#include "cipher/decodeBase64.h"

#include "support/guardPage.h"
#include "support/namedBytes.h"
#include "support/testKeys.h"

#include <boost/archive/iterators/dataflow_exception.hpp>
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <string>

using boost::archive::iterators::dataflow_exception;
using Qx::PlemvarDecrypt::decodeBase64;

namespace {

// Pins down what decodeBase64 returns and what it refuses, with tables of fixed texts, a sweep
// over byte values, round trips of random bytes, and texts that end where readable memory ends.
// Expected refusals go through expectDecodingFailure, which wants one exception type, one code and
// one message, so the tests differ only in the texts they feed in. The last test runs checkBase64
// and decodeBase64 on the same texts through decodingFails and wants the same outcome from both.
// The tests share no changing state, only this message, which both helpers compare with what().
constexpr const char* decodingFailure = "attempt to decode a value not in base64 char set";

// Takes a view, so callers can pass text with zero bytes inside or with no terminator. An
// exception of another type is not caught here and fails the calling test.
void expectDecodingFailure(std::string_view text) {
    try {
        decodeBase64(text);
        // Records the failure without leaving the function, so a loop over many values goes on and
        // reports each one that decodes.
        ADD_FAILURE() << "no failure for \"" << text << "\"";
    } catch (const dataflow_exception& error) {
        EXPECT_EQ(error.code, dataflow_exception::invalid_base64_character);
        EXPECT_STREQ(error.what(), decodingFailure);
    }
}

struct Decoding {
    const char* name;
    const char* text;
    // A std::string because expected bytes may hold zeros; the table's "s" literals keep them,
    // where a plain literal would be cut at the first one.
    std::string bytes;
};

std::ostream& operator<<(std::ostream& out, const Decoding& d) {
    return out << '"' << d.text << '"';
}

class DecodesTo : public testing::TestWithParam<Decoding> {};

TEST_P(DecodesTo, Bytes) {
    EXPECT_EQ(decodeBase64(GetParam().text), GetParam().bytes);
}

using namespace std::string_literals;

// Each character gives six bits, and whole bytes are taken from the front. "QUI" is 16, 20, 8, or
// 010000 010100 001000: two bytes, 0x41 and 0x42, with two bits left over. "=QUJ" is 0, 16, 20, 9,
// which regroups to 0x01, 0x05, 0x09.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodesTo,
    testing::Values(Decoding{"Empty", "", ""}, Decoding{"OneGroup", "QUJD", "ABC"},
                    Decoding{"TwoBytesUnpadded", "QUI", "AB"},
                    Decoding{"OneByteUnpadded", "QQ", "A"},
                    // the bits that do not fill a byte are dropped unchecked
                    Decoding{"SpareBitsAfterOneByte", "QR", "A"},
                    Decoding{"SpareBitsAfterTwoBytes", "QUJ", "AB"},
                    // "=" is six zero bits wherever it stands
                    Decoding{"PaddingAtTheEnd", "QQ==", "A\0\0"s},
                    Decoding{"PaddingInside", "QQ==QUJD", "A\0\0ABC"s},
                    Decoding{"PaddingFirst", "=QUJ", "\x01\x05\x09"s},
                    Decoding{"PlusAndSlash", "+/+/", "\xfb\xff\xbf"},
                    Decoding{"AllZeroBits", "AAAA", "\0\0\0"s},
                    Decoding{"AllOneBits", "////", "\xff\xff\xff"},
                    Decoding{"EndsOfEachRange", "AZaz09+/", "\x01\x96\xb3\xd3\xdf\xbf"}),
    [](const auto& info) { return std::string(info.param.name); });

using Failing = QxTest::NamedBytes;

class FailsToDecode : public testing::TestWithParam<Failing> {};

TEST_P(FailsToDecode, WithTheDecodingFailure) {
    expectDecodingFailure(GetParam().bytes);
}

// The first three texts have 1, 5 and 9 characters: a last group of one character has six bits,
// too few for a byte. The four-character texts have a valid length, so only their foreign byte can
// make them fail. Byte values are written in octal because a hex escape would take the following
// "D" as one more digit.
INSTANTIATE_TEST_SUITE_P(
    Table, FailsToDecode,
    testing::Values(Failing{"OneCharacter", "Q"}, Failing{"OneCharacterAfterAGroup", "QUJDQ"},
                    Failing{"OneCharacterAfterTwoGroups", "QUJDQUJDQ"}, Failing{"Space", "QU JD"},
                    Failing{"LineFeedAtTheEnd", "QUJD\n"}, Failing{"LineFeed", "QU\nD"},
                    Failing{"CarriageReturn", "QUJ\r"}, Failing{"Tab", "QU\tD"},
                    Failing{"UrlSafeMinus", "QU-D"}, Failing{"UrlSafeUnderscore", "QU_D"},
                    Failing{"Dot", "QU.D"}, Failing{"Asterisk", "QU*D"},
                    Failing{"Byte80", "QU\200D"}, Failing{"ByteFF", "QU\377D"},
                    Failing{"Delete", "QU\177D"}, Failing{"ZeroByte", "QU\0D"s},
                    Failing{"ZeroByteAtTheEnd", "QUJ\0"s}),
    [](const auto& info) { return std::string(info.param.name); });

// Every byte value outside the alphabet and "=" is refused, inside a text of valid length.
TEST(DecodeBase64, RefusesEveryByteOutsideTheAlphabet) {
    const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
    // An int counter, since a char could never reach 256 and the loop would not end.
    for (int value = 0; value < 256; ++value) {
        const char c = static_cast<char>(value);
        if (alphabet.find(c) != std::string::npos)
            continue;
        expectDecodingFailure(std::string("QU") + c + "D");
    }
}

// Agrees with OpenSSL's encoder for every length, padded or not.
TEST(DecodeBase64, InvertsAnIndependentEncoder) {
    for (size_t length = 0; length <= 200; ++length) {
        std::string bytes(length, '\0');
        // Stops the test if no random bytes come, since the round trips would then compare only
        // zeros.
        ASSERT_EQ(
            RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(length)),
            1);
        EXPECT_EQ(decodeBase64(QxTest::toBase64(bytes)), bytes) << length;
        // Padding becomes one or two extra zero bytes.
        const size_t extra = (3 - length % 3) % 3;
        // Length 4 gives 3 - 1 = 2 extra bytes and length 5 gives 1; for length 6 the outer
        // remainder turns 3 into 0.
        EXPECT_EQ(decodeBase64(QxTest::toBase64(bytes, true)), bytes + std::string(extra, '\0'));
    }
}

// Texts placed right before an inaccessible page: a read past the end would crash.
TEST(DecodeBase64, ReadsNothingPastTheText) {
    const QxTest::GuardedPage pages;
    char* guard = pages.guard();

    for (const std::string text : {"Q", "QUJDQ", "QUJDQUJDQ", "QQ", "QUI", "QUJD"}) {
        // The last character lies directly before the guard and no terminator is written: "QUI"
        // fills guard - 3 to guard - 1.
        char* start = guard - text.size();
        std::memcpy(start, text.data(), text.size());
        if (text.size() % 4 == 1)
            expectDecodingFailure(std::string_view(start, text.size()));
        else
            EXPECT_EQ(decodeBase64(std::string_view(start, text.size())),
                      decodeBase64(std::string(text)));
    }
}

// The same on the heap, where AddressSanitizer watches the byte after the text.
TEST(DecodeBase64, ReadsNothingPastAnUnterminatedHeapBuffer) {
    for (const std::string text : {"Q", "QUJDQ", "QUJDQUJDQ", "QQ", "QUI", "QUJD", "QUJDQUI"}) {
        // Sized to the text alone, without room for a terminator.
        const std::unique_ptr<char[]> buffer(new char[text.size()]);
        std::memcpy(buffer.get(), text.data(), text.size());
        const std::string_view unterminated(buffer.get(), text.size());
        if (text.size() % 4 == 1)
            expectDecodingFailure(unterminated);
        else
            EXPECT_EQ(decodeBase64(unterminated), decodeBase64(std::string(text)));
    }
}

} // namespace

namespace {

// Reports the outcome instead of expecting one, so two decoders can be compared. A failure must
// still carry the same code and message.
bool decodingFails(void (*decoder)(std::string_view), std::string_view text) {
    try {
        decoder(text);
        return false;
    } catch (const dataflow_exception& error) {
        EXPECT_EQ(error.code, dataflow_exception::invalid_base64_character);
        EXPECT_STREQ(error.what(), decodingFailure);
        return true;
    }
}

// The check that stands in for decoding an over-long text fails exactly where decoding does:
// every byte value at each place of a group, and every length of a text.
TEST(CheckBase64, FailsExactlyWhereDecodingFails) {
    // Drops the decoded bytes, which gives both calls one signature; lambdas without captures
    // convert to the function pointer that decodingFails takes.
    const auto decode = [](std::string_view text) {
        decodeBase64(text);
    };
    const auto check = [](std::string_view text) {
        Qx::PlemvarDecrypt::checkBase64(text);
    };
    for (int value = 0; value < 256; ++value) {
        for (std::size_t at = 0; at < 8; ++at) {
            // Eight characters are two whole groups, so length is never the cause of a failure
            // here and each place is tried in a first and in a last group.
            std::string text(8, 'Q');
            text[at] = static_cast<char>(value);
            EXPECT_EQ(decodingFails(check, text), decodingFails(decode, text))
                << "byte " << value << " at " << at;
        }
    }
    // "=" is accepted at any place, so only the length decides: 1, 5, 9 and 13 leave a single
    // character over.
    for (std::size_t length = 0; length <= 13; ++length) {
        const std::string text(length, '=');
        EXPECT_EQ(decodingFails(check, text), decodingFails(decode, text)) << "length " << length;
    }
}

} // namespace
