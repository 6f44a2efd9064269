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
        {"\xc2\xa0\xc2\xad", "\\xc2\\xa0\\xc2\\xad"},        // no-break space, soft hyphen
        {"\xd8\x9c", "\\xd8\\x9c"},                          // U+061C
        {"\xe2\x80\x8a\xe2\x80\x8b\xe2\x80\x8f\xe2\x80\x90", // U+200A, U+200B-U+200F, U+2010
         "\\xe2\\x80\\x8a\\xe2\\x80\\x8b\\xe2\\x80\\x8f\xe2\x80\x90"},
        {"\xe2\x80\xa7\xe2\x80\xa8\xe2\x80\xae\xe2\x80\xaf", // U+2027, U+2028-U+202E, U+202F
         "\xe2\x80\xa7\\xe2\\x80\\xa8\\xe2\\x80\\xae\\xe2\\x80\\xaf"},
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

// UTF-8 of one code point, to build the cases below from their numbers.
std::string utf8(char32_t point) {
    std::string bytes;
    const auto put = [&bytes](unsigned value) {
        bytes += static_cast<char>(value);
    };
    if (point < 0x80) {
        put(point);
    } else if (point < 0x800) {
        put(0xc0 | point >> 6);
        put(0x80 | (point & 0x3f));
    } else if (point < 0x10000) {
        put(0xe0 | point >> 12);
        put(0x80 | (point >> 6 & 0x3f));
        put(0x80 | (point & 0x3f));
    } else {
        put(0xf0 | point >> 18);
        put(0x80 | (point >> 12 & 0x3f));
        put(0x80 | (point >> 6 & 0x3f));
        put(0x80 | (point & 0x3f));
    }
    return bytes;
}

// Characters that show as nothing or as a blank, so that "key<U+3164>.pem" reads as another
// file's name: Default_Ignorable_Code_Point, format characters (Cf), spaces other than U+0020
// (Zs), private use (Co), separators (Zp), noncharacters, unassigned (Cn), and the two
// blank-looking symbols named on their own.
TEST(Visible, EscapesInvisibleAndUndefinedCodePoints) {
    const std::vector<std::pair<char32_t, std::string>> cases = {
        {0x115F, "\\xe1\\x85\\x9f"},        // Hangul fillers
        {0x1160, "\\xe1\\x85\\xa0"},        //
        {0x3164, "\\xe3\\x85\\xa4"},        //
        {0xFFA0, "\\xef\\xbe\\xa0"},        //
        {0x034F, "\\xcd\\x8f"},             // combining grapheme joiner
        {0xFE0F, "\\xef\\xb8\\x8f"},        // variation selectors
        {0xE0100, "\\xf3\\xa0\\x84\\x80"},  //
        {0x17B4, "\\xe1\\x9e\\xb4"},        // Khmer inherent vowels
        {0x17B5, "\\xe1\\x9e\\xb5"},        //
        {0x0600, "\\xd8\\x80"},             // format characters (Cf)
        {0x06DD, "\\xdb\\x9d"},             //
        {0x070F, "\\xdc\\x8f"},             //
        {0x0890, "\\xe0\\xa2\\x90"},        //
        {0x08E2, "\\xe0\\xa3\\xa2"},        //
        {0x110BD, "\\xf0\\x91\\x82\\xbd"},  //
        {0x13430, "\\xf0\\x93\\x90\\xb0"},  //
        {0x1BCA0, "\\xf0\\x9b\\xb2\\xa0"},  //
        {0x1D173, "\\xf0\\x9d\\x85\\xb3"},  //
        {0x2800, "\\xe2\\xa0\\x80"},        // Braille blank (So)
        {0xFFFC, "\\xef\\xbf\\xbc"},        // object replacement character (So)
        {0x3000, "\\xe3\\x80\\x80"},        // spaces (Zs)
        {0x00A0, "\\xc2\\xa0"},             //
        {0x1680, "\\xe1\\x9a\\x80"},        //
        {0x202F, "\\xe2\\x80\\xaf"},        //
        {0x2029, "\\xe2\\x80\\xa9"},        // paragraph separator (Zp)
        {0xE000, "\\xee\\x80\\x80"},        // private use (Co)
        {0xF0000, "\\xf3\\xb0\\x80\\x80"},  //
        {0xFFFF, "\\xef\\xbf\\xbf"},        // noncharacters
        {0xFDD0, "\\xef\\xb7\\x90"},        //
        {0x10FFFF, "\\xf4\\x8f\\xbf\\xbf"}, //
        {0x0378, "\\xcd\\xb8"},             // unassigned (Cn)
        {0xE0FFF, "\\xf3\\xa0\\xbf\\xbf"},  // the end of the ignorable tag plane block
    };
    for (const auto& [point, shown] : cases) {
        const std::string path = "key" + utf8(point) + ".pem";
        EXPECT_EQ(visible(path), "key" + shown + ".pem")
            << std::hex << static_cast<unsigned long>(point);
        EXPECT_FALSE(allVisible(path)) << std::hex << static_cast<unsigned long>(point);
    }
}

// What must stay as it is: letters and marks of any script, symbols, emoji without selectors
// or joiners, and the neighbours of the ranges escaped above.
TEST(Visible, KeepsLettersSymbolsAndEmoji) {
    for (const char32_t point :
         {U'a',      U' ',      U'~',          U'\u00A1',     U'\u00E9',    U'\u00FF',
          U'\u0301', U'\u0410', U'\u05D0',     U'\u0628',     U'\u0915',    U'\u0E01',
          U'\u1100', U'\u115E', U'\u1161',     U'\u17B3',     U'\u17B6',    U'\u2010',
          U'\u2027', U'\u2030', U'\u20AC',     U'\u27FF',     U'\u2801',    U'\u3001',
          U'\u3163', U'\u3165', U'\u65E5',     U'\uAC00',     U'\uD55C',    U'\uF900',
          U'\uFFA1', U'\uFFFD', U'\U0001F511', U'\U0001F600', U'\U00020000'}) {
        const std::string text = "key" + utf8(point) + ".pem";
        EXPECT_EQ(visible(text), text) << std::hex << static_cast<unsigned long>(point);
        EXPECT_TRUE(allVisible(text)) << std::hex << static_cast<unsigned long>(point);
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
