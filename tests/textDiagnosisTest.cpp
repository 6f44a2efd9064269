// SPDX-License-Identifier: Apache-2.0
// The recognition of a wrapped text by its pieces' lengths alone, for key sizes the tool tests
// have no keys of: a text all of whose pieces are full (3072 bits at 64 a line) is only known
// whole when the next line comes, and must not be taken whole too early (4096 bits).
#include "textDiagnosis.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Qx::PlemvarTools::WrappedText;

// Feeds lines of `width` 'A's, then one of `last` (none for 0), as texts 1, 2, ...; returns how
// many were taken before one was not.
std::size_t feed(WrappedText& wrapped, std::size_t width, std::size_t full, std::size_t last) {
    std::size_t position = 1;
    for (; position <= full + (last ? 1 : 0); ++position) {
        const std::string line(position <= full ? width : last, 'A');
        if (!wrapped.continues(position, line))
            break;
        wrapped.add(position, line);
    }
    return position - 1;
}

TEST(WrappedText, FullPiecesMakeATextOnceTheyStop) {
    WrappedText wrapped(1024);
    EXPECT_EQ(feed(wrapped, 64, 8, 0), 8u); // 512 characters: a 3072-bit text
    EXPECT_FALSE(wrapped.closed());
    EXPECT_TRUE(wrapped.complete());
    EXPECT_NE(wrapped.describe(false).find("texts 1 to 8 are one text wrapped at 64 characters"),
              std::string::npos);
    EXPECT_NE(wrapped.describe(false).find("512 characters: a text for a key of 3072 bits"),
              std::string::npos);
}

TEST(WrappedText, ALongerTextIsNotTakenWholeOnTheWay) {
    WrappedText wrapped(1024);
    EXPECT_EQ(feed(wrapped, 64, 10, 43), 11u); // 683 characters: a 4096-bit text
    EXPECT_TRUE(wrapped.closed());
    EXPECT_TRUE(wrapped.complete());
    EXPECT_NE(wrapped.describe(false).find("texts 1 to 11 "), std::string::npos);
    EXPECT_FALSE(wrapped.continues(12, std::string(64, 'A'))) << "after its short last piece";
}

TEST(WrappedText, HoldsNoMoreThanTheLongestText) {
    WrappedText wrapped(1024);
    const std::size_t taken = feed(wrapped, 64, 1000, 0);
    EXPECT_LT(taken, 1000u);
    EXPECT_LE(wrapped.joined().size(), 2731u + 2);
}

TEST(WrappedText, OnlyBase64OfOneWidthInOrder) {
    WrappedText wrapped(1024);
    EXPECT_FALSE(wrapped.continues(1, std::string(63, 'A'))) << "no whole quads";
    EXPECT_FALSE(wrapped.continues(1, std::string(60, 'A') + "A-AA")) << "not base64";
    EXPECT_FALSE(wrapped.continues(1, std::string(62, 'A') + "==")) << "padded";
    wrapped.add(1, std::string(64, 'A'));
    EXPECT_FALSE(wrapped.continues(3, std::string(64, 'A'))) << "not the next text";
    EXPECT_FALSE(wrapped.continues(2, std::string(68, 'A'))) << "wider";
    EXPECT_TRUE(wrapped.continues(2, std::string(40, 'A') + "="));
}

} // namespace
