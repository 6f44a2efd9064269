// SPDX-License-Identifier: Apache-2.0
// What the tools print of bytes from outside: what a terminal would obey or not show is
// written as \xNN, byte for byte, and everything else kept.
#include "explain/visibleText.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using Qx::PlemvarExplain::allVisible;
using Qx::PlemvarExplain::visible;

namespace {

TEST(Visible, EscapesWhatATerminalWouldObeyOrHide) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x1b]52;c;aGk=\x07", "\\x1b]52;c;aGk=\\x07"},
        {"\t\n\r\x7f", "\\x09\\x0a\\x0d\\x7f"},
        {"\x80\x9b\x9f", "\\x80\\x9b\\x9f"},                            // raw C1: not UTF-8 either
        {"\xc2\x80\xc2\x9b\xc2\x9f", "\\xc2\\x80\\xc2\\x9b\\xc2\\x9f"}, // C1 as UTF-8
        {"\xc2\xa0\xc2\xad", "\xc2\xa0\\xc2\\xad"},          // no-break space kept, soft hyphen not
        {"\xd8\x9c", "\\xd8\\x9c"},                          // U+061C
        {"\xe2\x80\x8a\xe2\x80\x8b\xe2\x80\x8f\xe2\x80\x90", // U+200A, U+200B-U+200F, U+2010
         "\xe2\x80\x8a\\xe2\\x80\\x8b\\xe2\\x80\\x8f\xe2\x80\x90"},
        {"\xe2\x80\xa7\xe2\x80\xa8\xe2\x80\xae\xe2\x80\xaf", // U+2027, U+2028-U+202E, U+202F
         "\xe2\x80\xa7\\xe2\\x80\\xa8\\xe2\\x80\\xae\xe2\x80\xaf"},
        {"\xe2\x81\xa0\xe2\x81\xa6\xe2\x81\xa9\xe2\x81\xaf", // U+2060, U+2066, U+2069, U+206F
         "\\xe2\\x81\\xa0\\xe2\\x81\\xa6\\xe2\\x81\\xa9\\xe2\\x81\\xaf"},
        {"\xef\xbb\xbf", "\\xef\\xbb\\xbf"},          // U+FEFF
        {"\xf3\xa0\x80\x81", "\\xf3\\xa0\\x80\\x81"}, // U+E0001, a tag
        // Not UTF-8: a lone continuation, an overlong "/", a surrogate, past U+10FFFF, cut short.
        {"\xbf", "\\xbf"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"\xe6\x97", "\\xe6\\x97"},
        {"\xe6\x97"
         "a",
         "\\xe6\\x97"
         "a"},
        // Kept: printable ASCII, a backslash, letters and symbols of any script.
        {"/srv/C:\\keys\\a b.pem", "/srv/C:\\keys\\a b.pem"},
        {"cl\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x94\x91",
         "cl\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x94\x91"},
    };
    for (const auto& [bytes, shown] : cases) {
        EXPECT_EQ(visible(bytes), shown) << testing::PrintToString(bytes);
        EXPECT_EQ(allVisible(bytes), bytes == shown) << testing::PrintToString(bytes);
        // What it prints is kept as it is when printed again.
        EXPECT_EQ(visible(visible(bytes)), visible(bytes));
    }
}

// Every byte value alone: what is left unescaped is printable ASCII.
TEST(Visible, LeavesNoSingleByteControl) {
    for (int value = 0; value < 256; ++value) {
        const std::string byte(1, static_cast<char>(value));
        EXPECT_EQ(visible(byte) == byte, value >= 0x20 && value < 0x7f) << value;
    }
}

} // namespace
