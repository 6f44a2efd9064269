// SPDX-License-Identifier: Apache-2.0
// What qx-plemvar-decrypt's output lets a plaintext do to whoever reads it: a line reader must
// see one line a text, and a terminal nothing that it would obey.
#include "toolRuns.h"

#include <gtest/gtest.h>

namespace {

using QxTest::expand;
using QxTest::runTool;

const std::string decryptTool = QX_TEST_DECRYPT_TOOL;

// ---- line mode: no plaintext ends its line early, for any common line reader

struct LineEndCase {
    const char* name;
    std::string end;  // stands between "from-A" and "forged-for-B"
    std::string said; // as standard error names it; empty where no reader ends a line there
};

std::ostream& operator<<(std::ostream& out, const LineEndCase& c) {
    return out << c.name;
}

const std::string manyReaders = ", a line break to many line readers";
const std::string latin1Nel = ", not UTF-8 but a line break (NEL) to a reader that decodes "
                              "Latin-1 and to a terminal that obeys 8-bit controls";

const LineEndCase lineEndCases[] = {
    {"LineFeed", "\n", "a line break (at byte 7)"},
    {"CarriageReturn", "\r", "a line break (at byte 7)"},
    {"VerticalTab", "\x0b", "a vertical tab (VT, at byte 7)" + manyReaders},
    {"FormFeed", "\x0c", "a form feed (FF, at byte 7)" + manyReaders},
    {"FileSeparator", "\x1c", "a file separator (FS, 0x1C, at byte 7)" + manyReaders},
    {"GroupSeparator", "\x1d", "a group separator (GS, 0x1D, at byte 7)" + manyReaders},
    {"RecordSeparator", "\x1e", "a record separator (RS, 0x1E, at byte 7)" + manyReaders},
    {"NextLine", "\xc2\x85", "a next line (NEL, U+0085, at byte 7)" + manyReaders},
    {"LineSeparator", "\xe2\x80\xa8", "a line separator (U+2028, at byte 7)" + manyReaders},
    {"ParagraphSeparator", "\xe2\x80\xa9",
     "a paragraph separator (U+2029, at byte 7)" + manyReaders},
    {"LoneNelByte", "\x85", "the byte 0x85 (at byte 7)" + latin1Nel},
    {"LoneNelByteAfterOneInUtf8", "\xc5\x85\x85", "the byte 0x85 (at byte 9)" + latin1Nel},
    {"NelByteCutShort", "\xe2\x85", "the byte 0x85 (at byte 8)" + latin1Nel},
    // Their neighbours end no line: a 0x85 inside a character, the other separators.
    {"NWithCedillaEndsInTheByte0x85", "\xc5\x85", ""},
    {"Ellipsis", "\xe2\x80\xa6", ""},
    {"HyphenationPoint", "\xe2\x80\xa7", ""},
    {"UnitSeparator", "\x1f", ""},
    {"Tab", "\t", ""},
    {"IndexInUtf8", "\xc2\x84", ""},
};

class DecryptToolLineEnd : public testing::TestWithParam<LineEndCase> {};

TEST_P(DecryptToolLineEnd, IsRefusedInLineModeAndKeptWithNull) {
    const LineEndCase& c = GetParam();
    const std::string plain = "from-A" + c.end + "forged-for-B";
    const std::string input = expand("{ct:" + plain + "}\n{ct:from-B}\n");

    const QxTest::ProcessResult lines = runTool(decryptTool, {"--key", "{key}"}, {}, input);
    if (c.said.empty()) {
        EXPECT_EQ(lines.exitCode, 0) << lines.err;
        EXPECT_EQ(lines.out, plain + "\nfrom-B\n");
        EXPECT_EQ(lines.err, "");
    } else {
        EXPECT_EQ(lines.exitCode, 1);
        EXPECT_EQ(lines.out, "\nfrom-B\n");
        EXPECT_NE(lines.err.find("text 1: decrypted, but its plaintext holds " + c.said +
                                 ", which would take more than its one line: not printed; -0 "
                                 "prints plaintexts ended by zero bytes instead\n"),
                  std::string::npos)
            << lines.err;
        EXPECT_EQ(lines.err.find("forged"), std::string::npos) << lines.err;
    }

    const QxTest::ProcessResult records = runTool(decryptTool, {"--key", "{key}", "-0"}, {}, input);
    EXPECT_EQ(records.exitCode, 0) << records.err;
    EXPECT_EQ(records.out, plain + std::string(1, '\0') + "from-B" + std::string(1, '\0'));
    EXPECT_EQ(records.err, "");
}

INSTANTIATE_TEST_SUITE_P(Table, DecryptToolLineEnd, testing::ValuesIn(lineEndCases),
                         [](const testing::TestParamInfo<LineEndCase>& info) {
                             return std::string(info.param.name);
                         });

#if !defined(_WIN32)
// ---- a terminal: nothing of a plaintext that it would obey or not show

struct TerminalCase {
    const char* name;
    std::string plain;
    std::string shown; // on a terminal; empty where it is the plaintext as it is
};

std::ostream& operator<<(std::ostream& out, const TerminalCase& c) {
    return out << c.name;
}

const TerminalCase terminalCases[] = {
    // Printed raw, it would write over text 1's row and leave its own empty.
    {"CursorUpAndEraseLine", "\x1b[1A\x1b[2Kforged-for-A", "\\x1b[1A\\x1b[2Kforged-for-A"},
    {"CursorToARow", "\x1b[1;1Hforged", "\\x1b[1;1Hforged"},
    {"WindowTitle", "\x1b]0;title\x07seen", "\\x1b]0;title\\x07seen"},
    {"Backspaces", "abc\b\b\bxyz", "abc\\x08\\x08\\x08xyz"},
    {"C1ControlSequenceInUtf8",
     "\xc2\x9b"
     "1Aup",
     "\\xc2\\x9b1Aup"},
    {"RightToLeftOverride",
     "abc\xe2\x80\xae"
     "fed",
     "abc\\xe2\\x80\\xaefed"},
    {"NoUtf8", "caf\xe9", "caf\\xe9"},
    {"Tab", "a\tb", "a\\x09b"},
    // Printed as they are: nothing to obey, nothing hidden; a backslash is a backslash.
    {"LettersAndSymbols",
     "gr\xc3\xbc\xc3\x9f"
     "e \xe2\x98\x83",
     ""},
    {"ABackslashTextThatLooksEscaped", "\\x1b[1A", ""},
};

const std::string escapedNote =
    "qx-plemvar-decrypt: text 2: its plaintext holds terminal controls or invisible characters: "
    "shown with each of their bytes as \\xNN, since standard output is a terminal; redirect "
    "standard output to a file or a pipe for its bytes as they are\n";

class DecryptToolOnATerminal : public testing::TestWithParam<TerminalCase> {};

TEST_P(DecryptToolOnATerminal, ShowsControlsEscapedAndSaysSo) {
    const TerminalCase& c = GetParam();
    const std::string input = expand("{ct:from-A}\n{ct:" + c.plain + "}\n{ct:from-C}\n");
    const QxTest::ProcessResult result =
        runTool(QxTest::OutputTo::terminal, decryptTool, {"--key", "{key}"}, input);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "from-A\n" + (c.shown.empty() ? c.plain : c.shown) + "\nfrom-C\n");
    EXPECT_EQ(result.err, c.shown.empty() ? "" : escapedNote);
}

TEST_P(DecryptToolOnATerminal, PassesEveryByteThroughAPipe) {
    const TerminalCase& c = GetParam();
    const std::string input = expand("{ct:from-A}\n{ct:" + c.plain + "}\n{ct:from-C}\n");
    const QxTest::ProcessResult result =
        runTool(QxTest::OutputTo::pipe, decryptTool, {"--key", "{key}"}, input);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "from-A\n" + c.plain + "\nfrom-C\n");
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Table, DecryptToolOnATerminal, testing::ValuesIn(terminalCases),
                         [](const testing::TestParamInfo<TerminalCase>& info) {
                             return std::string(info.param.name);
                         });

// With -0 a line break is no framing, but a terminal still moves to another row for it.
TEST(DecryptToolOnATerminalWithNull, ShowsLineBreaksEscaped) {
    const QxTest::ProcessResult result =
        runTool(QxTest::OutputTo::terminal, decryptTool, {"--key", "{key}", "-0"},
                expand("{ct:from-A}\n{ct:two\nlines}\n"));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, std::string("from-A\0two\\x0alines\0", 20));
    EXPECT_EQ(result.err, escapedNote);
}
#endif

} // namespace
