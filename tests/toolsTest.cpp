// SPDX-License-Identifier: Apache-2.0
// The command-line tools as their users meet them: arguments, standard input, what comes out on
// each stream, and the exit status.
#include "toolRuns.h"

#include "support/files.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <optional>
#include <regex>

namespace {

using QxTest::expand;
using QxTest::lines;
using QxTest::runTool;

// Runs the built encrypt and decrypt programs as child processes and compares exit status,
// standard output and standard error with what each case expects. Most cases are rows of data:
// runTool() expands the placeholders in their arguments and input, and expectOutcome() expands the
// expected texts in the same process, so paths and ciphertexts agree. Successful encrypt cases
// feed their output to the decrypt tool, so they fail when either program breaks. The last part
// puts control and invisible characters into file names and arguments and looks at the combined
// output for anything left raw.
const std::string decryptTool = QX_TEST_DECRYPT_TOOL;
const std::string encryptTool = QX_TEST_ENCRYPT_TOOL;
// expandedEnvironment() in toolRuns.cpp removes the variable by the same name, so the two must
// change together; otherwise a setting of the caller's would reach the cases that expect none.
const std::string keyVariable = "QX_PLEMVAR_DECRYPTION_KEY_FILE";

#if !defined(_WIN32)
// Who runs the tests, as the tools name users and groups.
const std::string me = getpwuid(geteuid())->pw_name;
// Taken from the effective ids, since the messages name the owner and group of key files that this
// process wrote itself.
const std::string myGroup = getgrgid(getegid())->gr_name;

// The check's last line as this user: as root, how to check again as a service's user, with the
// same --key where one was given; as anyone else nothing more, having checked as itself.
std::string checkedAsMe(const std::string& keyOption = "") {
    // Collects the groups as the tool is expected to print them, joined with ", ".
    std::string groups;
    // getgroups(0, nullptr) only gives the count, which sizes the buffer for the second call. The
    // second result trims the buffer to what was really filled in.
    std::vector<gid_t> ids(static_cast<std::size_t>(getgroups(0, nullptr)));
    ids.resize(static_cast<std::size_t>(getgroups(static_cast<int>(ids.size()), ids.data())));
    // Systems differ on whether getgroups lists the effective group. Removing it wherever it
    // stands and putting it in front makes it come first and exactly once.
    ids.erase(std::remove(ids.begin(), ids.end(), getegid()), ids.end());
    ids.insert(ids.begin(), getegid());
    // For ids 1000 and 27 with the groups "a" and "b" this gives "a (gid 1000), b (gid 27)". The
    // separator goes before each entry but the first.
    for (const gid_t id : ids)
        groups += (groups.empty() ? "" : ", ") + std::string(getgrgid(id)->gr_name) + " (gid " +
                  std::to_string(id) + ")";
    // "group" or "groups" follows the number of ids after the effective one was merged in, so a
    // user with a single group gets the singular.
    const std::string identity = "checked as user " + me + " (uid " + std::to_string(geteuid()) +
                                 "), group" + (ids.size() > 1 ? "s " : " ") + groups;
    if (geteuid() != 0)
        return identity + "\n";
    // The option is put in as given: a placeholder such as {key} stays unexpanded here and becomes
    // a path in expectOutcome(), together with the rest of the expected output.
    return identity +
           "; a service that runs as another user may still be refused: check as that user "
           "with: runuser -u USER -- qx-plemvar-decrypt --check-key" +
           (keyOption.empty() ? "" : " --key " + keyOption) + "\n";
}
#else
// Windows has no owners or modes here, and --check-key names no identity.
const std::string me;
const std::string myGroup;

// Takes the same argument as the other version and adds nothing, so the expected outputs in the
// table below are written once for both platforms.
std::string checkedAsMe(const std::string& = "") {
    return {};
}
#endif

// For texts of an exact length, on either side of a limit.
std::string repeated(char c, std::size_t count) {
    return std::string(count, c);
}

// One run of a tool and what must come of it. The defaults describe a quiet success: exit status 0
// and nothing on standard error, with standard output left unchecked. The rows use designated
// initialisers, so they must name the fields in the order declared here.
struct ToolCase {
    const char* name;
    std::vector<std::string> args; // placeholders as in expand()
    std::string input = "";
    // Applied on top of the removal of the key variable, so an empty map means that the tool runs
    // without it.
    QxTest::Environment environment = {};
    int exitCode = 0;
    // std::nullopt and "" are different: the first leaves the output unchecked, the second demands
    // that there is none.
    std::optional<std::string> out = std::nullopt; // exact, where given
    std::vector<std::string> errHas = {};          // none: standard error stays empty
    // Texts that must not appear. They only add something beside a filled errHas, as an empty
    // errHas already demands silence.
    std::vector<std::string> errLacks = {};
    const char* posixOnly = nullptr; // why the case has no Windows counterpart
};

// These strings serve as flag and message at once: a non-null posixOnly skips the case on Windows
// and is printed as the reason.
constexpr const char* noModeBits = "Windows has no mode bits: the key file's ACL protects it";
constexpr const char* noFifos = "Windows has no FIFOs";

#if defined(_WIN32)
// A constant and not a macro test around the cases, so that the skipped ones are still compiled on
// both platforms.
constexpr bool onWindows = true;
#else
constexpr bool onWindows = false;
#endif

// GoogleTest prints a parameter with this operator; without it a failure would show the bytes of
// the struct.
std::ostream& operator<<(std::ostream& out, const ToolCase& c) {
    return out << c.name;
}

// Uses EXPECT throughout, so a single run shows a wrong status, output and message together. Each
// expected text is expanded first, which turns a {key} in a message into the path the tool was
// given.
void expectOutcome(const ToolCase& c, const QxTest::ProcessResult& result) {
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    if (c.out) {
        EXPECT_EQ(result.out, expand(*c.out));
    }
    // A case that causes a warning must list part of it, even where the exit status is 0, or it
    // fails here.
    if (c.errHas.empty()) {
        EXPECT_EQ(result.err, "");
    }
    for (const std::string& part : c.errHas)
        EXPECT_NE(result.err.find(expand(part)), std::string::npos)
            << "standard error lacks: " << expand(part) << "\nit is:\n"
            << result.err;
    // Runs after the positive checks and searches the whole of standard error, so a forbidden part
    // is found wherever it stands.
    for (const std::string& part : c.errLacks)
        EXPECT_EQ(result.err.find(expand(part)), std::string::npos)
            << "standard error has: " << expand(part) << "\nit is:\n"
            << result.err;
}

// GoogleTest takes only letters, digits and underscores here, and no name twice within a suite, so
// a case's name must keep to that.
std::string caseName(const testing::TestParamInfo<ToolCase>& info) {
    return info.param.name;
}

// ---- qx-plemvar-decrypt: decrypting

class DecryptTool : public testing::TestWithParam<ToolCase> {};

TEST_P(DecryptTool, Behaves) {
    const ToolCase& c = GetParam();
    // The constant comes first, so on other systems the reason string plays no part and the case
    // runs.
    if (onWindows && c.posixOnly)
        GTEST_SKIP() << c.posixOnly;
    expectOutcome(c, runTool(decryptTool, c.args, c.environment, c.input));
}

// The longest plaintext for the 1024-bit key: a modulus of 128 bytes less 42 bytes for OAEP with
// SHA-1 leaves 86.
const std::string maxPlain = repeated('x', 86);
// It holds no braces, so it passes through expand() unchanged where a case lists it in errHas.
const std::string usageLine = "usage: qx-plemvar-decrypt [--key FILE] [-0] [--] [CIPHERTEXT...]";

// A text that fails still takes a line of output, so line n belongs to text n: with texts 1 and 5
// good out of five, the output is "a", three empty lines and "d". Exit status 1 means that some
// text failed, while 2 is for a wrong command line, which prints nothing on standard output. A
// {ct:...} text for the 1024-bit key has 171 characters, so a space or line break put after it is
// character 172. Those cases follow from that count.
INSTANTIATE_TEST_SUITE_P(
    Table, DecryptTool,
    testing::Values(
        ToolCase{.name = "ArgumentsInOrder",
                 .args = {"--key", "{key}", "{ct:one}", "{ct:two}", "{ct:three}"},
                 .out = "one\ntwo\nthree\n"},
        ToolCase{.name = "KeyWithEquals", .args = {"--key={key}", "{ct:one}"}, .out = "one\n"},
        ToolCase{.name = "KeyFromTheVariable",
                 .args = {"{ct:one}"},
                 .environment = {{keyVariable, "{key}"}},
                 .out = "one\n"},
        ToolCase{.name = "KeyOptionOverridesTheVariable",
                 .args = {"--key", "{key}", "{ct:one}"},
                 .environment = {{keyVariable, "{missingKey}"}},
                 .out = "one\n"},
        ToolCase{.name = "BytesExactlyAsSent",
                 .args = {"--key", "{key}",
                          "{ct:gr\xc3\xbc\xc3\x9f"
                          "e \xe2\x98\x83}",
                          "{ct:" + maxPlain + "}", "{ct: spaces\tand tabs }"},
                 .out = "gr\xc3\xbc\xc3\x9f"
                        "e \xe2\x98\x83\n" +
                        maxPlain + "\n spaces\tand tabs \n"},
        ToolCase{.name = "StandardInputLinesWithAnyLineEnd",
                 .args = {"--key", "{key}"},
                 .input = "{ct:lf}\n{ct:crlf}\r\n{ct:unterminated}",
                 .out = "lf\ncrlf\nunterminated\n"},
        // Standard streams are bytes: on Windows too, no "\n" becomes "\r\n" on the way out,
        // and no Ctrl-Z ends standard input early.
        ToolCase{
            .name = "LineEndsAndCtrlZInAPlaintextStayAsSentWithNull",
            .args = {"--key", "{key}", "-0", "--", "{ct:two\nlines\r\nand\rcr\x1a}", "x", "{ct:b}"},
            .exitCode = 1,
            .out = "two\nlines\r\nand\rcr\x1a{nul}{nul}b{nul}",
            .errHas = {"text 2: not valid base64"}},
        ToolCase{.name = "CtrlZInAPlaintextStaysAsSent",
                 .args = {"--key", "{key}", "--", "{ct:cr\x1a\x1b}"},
                 .out = "cr\x1a\x1b\n"},
        // One text's plaintext cannot take the next one's line: "from-A\nforged-for-B" is not
        // printed, so that line 2 stays text 2's.
        ToolCase{.name = "APlaintextCannotForgeTheNextLine",
                 .args = {"--key", "{key}"},
                 .input = "{ct:from-A\nforged-for-B}\n{ct:from-B}\n{ct:cr\rin it}\n",
                 .exitCode = 1,
                 .out = "\nfrom-B\n\n",
                 .errHas = {"text 1: decrypted, but its plaintext holds a line break (at byte 7)",
                            "-0 prints", "text 3: decrypted, but its plaintext holds a line break",
                            "2 of 3 texts did not decrypt"},
                 .errLacks = {"forged", "from-A"}},
        ToolCase{.name = "NullSeparatedKeepsLineBreaks",
                 .args = {"--null", "--key", "{key}"},
                 .input = "{ct:from-A\nforged-for-B}\n{ct:from-B}\n",
                 .out = "from-A\nforged-for-B{nul}from-B{nul}"},
        ToolCase{.name = "CtrlZOnStandardInputIsAByteNotTheEnd",
                 .args = {"--key", "{key}"},
                 .input = "{ct:a}\n\x1a\n{ct:b}\r\n",
                 .exitCode = 1,
                 .out = "a\n\nb\n",
                 .errHas = {"text 2: not valid base64", "1 of 3 texts did not decrypt"}},
        ToolCase{.name = "EmptyStandardInput", .args = {"--key", "{key}"}, .out = ""},
        ToolCase{.name = "FailuresNamedByPositionOthersStillDecrypt",
                 .args = {"--key", "{key}", "{ct:a}", "not base64!", "{other:b}", "{padded:c}",
                          "{ct:d}"},
                 .exitCode = 1,
                 .out = "a\n\n\n\nd\n",
                 .errHas = {"text 2: not valid base64: attempt to decode a value not in base64 "
                            "char set",
                            "text 3: does not decrypt with this key",
                            "text 4: does not decrypt with this key",
                            "ends in \"=\": the sender must strip the base64 padding",
                            "3 of 5 texts did not decrypt"},
                 .errLacks = {"text 1", "text 5",
                              "text 3: does not decrypt with this key "
                              "(made for another key, not RSA-OAEP with "
                              "SHA-1, or altered);"}},
        ToolCase{.name = "BadLinesOfStandardInput",
                 .args = {"--key", "{key}"},
                 .input = "\n{ct:a}\nab{nul}cd\n" + repeated('A', 70000) + "\n{ct:b}\n",
                 .exitCode = 1,
                 .out = "\na\n\n\nb\n",
                 .errHas = {"text 1: empty", "text 3: not valid base64: it holds a zero byte",
                            "text 4: too long to be a ciphertext", "3 of 5 texts did not decrypt"}},
        ToolCase{.name = "ThisKeyIsNotThatKey",
                 .args = {"--key", "{bigKey}", "{ct:a}", "{bigct:b}"},
                 .exitCode = 1,
                 .out = "\nb\n",
                 .errHas = {"text 1: does not decrypt with this key",
                            "171 characters: a text for a key of 1024 bits; this key is 2048 "
                            "bits (342)"}},
        ToolCase{.name = "TheLengthNamesTheKeySizeATextIsFor",
                 .args = {"--key", "{key}", "{bigct:a}", "{other:b}"},
                 .exitCode = 1,
                 .out = "\n\n",
                 .errHas = {"text 1: does not decrypt with this key (made for another key, not "
                            "RSA-OAEP with SHA-1, or altered); 342 characters: a text for a "
                            "key of 2048 bits; this key is 1024 bits (171)"},
                 .errLacks = {"171 characters"}},
        // The first character that is not base64, where it is, and what to do.
        ToolCase{.name = "Base64FaultsNamedWithTheirFix",
                 .args = {"--key", "{key}", "{ct:a} ", "{ct:b}\n", "{ct:c}\r\n", "ab-c", "ab_c",
                          "QQ==QUJD", "QUJDQ", "gr\xc3\xbc", "QU\tJD"},
                 .exitCode = 1,
                 .out = "\n\n\n\n\n\n\n\n\n",
                 .errHas = {"text 1: not valid base64: attempt to decode a value not in base64 "
                            "char set: character 172 is a space",
                            "text 2: not valid base64: attempt to decode a value not in base64 "
                            "char set: character 172 is a line break: the text was wrapped or "
                            "has a line break at its end: join it into one line",
                            "text 3: not valid base64: attempt to decode a value not in base64 "
                            "char set: character 172 is a line break",
                            "text 4: not valid base64: attempt to decode a value not in base64 "
                            "char set: character 3 is \"-\": the URL-safe alphabet: use + and /",
                            "text 5: not valid base64: attempt to decode a value not in base64 "
                            "char set: character 3 is \"_\": the URL-safe alphabet: use + and /",
                            "text 6: does not decrypt with this key (made for another key, not "
                            "RSA-OAEP with SHA-1, or altered); character 3 is an \"=\" inside "
                            "the text",
                            "text 7: not valid base64: attempt to decode a value not in base64 "
                            "char set: 5 characters: no base64 text is one more than a multiple "
                            "of 4 long",
                            "text 8: not valid base64: attempt to decode a value not in base64 "
                            "char set: character 3 is the byte 0xC3",
                            "text 9: not valid base64: attempt to decode a value not in base64 "
                            "char set: character 3 is a tab"}},
        ToolCase{.name = "NoUsableKeySaysWhyAndTheFix",
                 .args = {"--key", "{openKey}", "{ct:a}", "{ct:b}"},
                 .exitCode = 1,
                 .out = "\n\n",
                 .errHas = {"no usable key: {openKey} may be read by everyone (owner " + me +
                                ", group " + myGroup +
                                ", mode 0644); make it private with: chmod 600 {openKey}",
                            "text 1: not decrypted: no usable key",
                            "text 2: not decrypted: no usable key"},
                 .errLacks = {"does not decrypt with this key"},
                 .posixOnly = noModeBits},
        ToolCase{.name = "UnknownOption",
                 .args = {"--keys", "{key}"},
                 .exitCode = 2,
                 .out = "",
                 .errHas = {"unknown option --keys", usageLine}},
        ToolCase{.name = "KeyWithoutFile",
                 .args = {"--key"},
                 .exitCode = 2,
                 .out = "",
                 .errHas = {"--key needs a file name", usageLine}},
        // An empty setting would quietly mean the default file.
        ToolCase{.name = "KeyWithEmptyFile",
                 .args = {"--key", "", "{ct:a}"},
                 .exitCode = 2,
                 .out = "",
                 .errHas = {"--key needs a file name", usageLine}},
        ToolCase{.name = "KeyTwice",
                 .args = {"--key", "{key}", "--key", "{bigKey}", "{ct:a}"},
                 .exitCode = 2,
                 .out = "",
                 .errHas = {"--key given more than once", usageLine}},
        ToolCase{.name = "CheckKeyWithCiphertexts",
                 .args = {"--check-key", "{ct:a}"},
                 .exitCode = 2,
                 .out = "",
                 .errHas = {"--check-key takes no ciphertexts", usageLine}},
        // A sender's text in place of a ciphertext never passes for an option that exits 0:
        // after the first text nothing is an option, --help and --version stand alone, and
        // --check-key comes first.
        ToolCase{
            .name = "AfterTheFirstTextEverythingIsAText",
            .args = {"--key", "{key}", "{ct:a}", "--version", "--check-key", "-h", "--", "{ct:b}"},
            .exitCode = 1,
            .out = "a\n\n\n\n\nb\n",
            .errHas = {"text 2: not valid base64: it is the option --version, which comes "
                       "before the first ciphertext",
                       "text 3: not valid base64: it is the option --check-key",
                       "text 5: not valid base64", "4 of 6 texts did not decrypt"}},
        ToolCase{.name = "TextsAfterTheEndOfOptions",
                 .args = {"--key", "{key}", "--", "--version", "{ct:a}"},
                 .exitCode = 1,
                 .out = "\na\n",
                 .errHas = {"text 1: not valid base64: it is the option --version"}},
        ToolCase{.name = "VersionAfterAnOptionIsNoVersion",
                 .args = {"--key", "{key}", "--version"},
                 .exitCode = 2,
                 .out = "",
                 .errHas = {"--version stands alone", usageLine}},
        ToolCase{.name = "HelpAfterAnOptionIsNoHelp",
                 .args = {"--key", "{key}", "-h"},
                 .exitCode = 2,
                 .out = "",
                 .errHas = {"-h stands alone", usageLine}},
        ToolCase{.name = "CheckKeyAfterAnOptionIsNoCheck",
                 .args = {"--key", "{key}", "--check-key"},
                 .exitCode = 2,
                 .out = "",
                 .errHas = {"--check-key comes first", usageLine}},
        ToolCase{.name = "EndOfOptionsWithNoTextReadsNothing",
                 .args = {"--key", "{key}", "--"},
                 .input = "{ct:a}\n",
                 .exitCode = 2,
                 .out = "",
                 .errHas = {"no ciphertext after --", usageLine}},
        ToolCase{.name = "UnknownShortOption",
                 .args = {"--key", "{key}", "-x", "{ct:a}"},
                 .exitCode = 2,
                 .out = "",
                 .errHas = {"unknown option -x", usageLine}}),
    caseName);

// `text` broken into lines of `width` characters, as base64 -w and MIME encoders wrap.
std::string wrapped(const std::string& text, std::size_t width) {
    // The local name hides the function lines() in here.
    std::string lines;
    // A text of 171 characters at width 64 gives lines of 64, 64 and 43. substr() stops at the end
    // of the text, and the last piece gets its line end as well. A length that divides evenly adds
    // no empty line.
    for (std::size_t at = 0; at < text.size(); at += width)
        lines += text.substr(at, width) + "\n";
    return lines;
}

// The pieces of a wrapped text are told as one text, the lines around them as their own.
TEST(DecryptToolWrappedInput, IsToldAsOneText) {
    // The ciphertext has to be expanded before it is wrapped, or the placeholder itself would be
    // cut up. Its pieces become texts 2 to 4, between text 1 before them and texts 5 and 6 after.
    // runTool() expands the input once more, which changes nothing because base64 holds no braces.
    const std::string input = expand("{ct:before}\n") + wrapped(expand("{ct:wrapped}"), 64) +
                              expand("{other:x}\n{ct:after}\n");
    const QxTest::ProcessResult result = runTool(decryptTool, {"--key", "{key}"}, {}, input);
    EXPECT_EQ(result.exitCode, 1);
    // Four empty lines stand between the two plaintexts, three for the pieces and one for text 5.
    // The joined text does decrypt, but its plaintext is not printed, so the later lines keep
    // their places.
    EXPECT_EQ(result.out, "before\n\n\n\n\nafter\n");
    EXPECT_NE(result.err.find("texts 2 to 4 are one text wrapped at 64 characters a line: join "
                              "it into one line"),
              std::string::npos)
        << result.err;
    // The line end belongs to the expected text: nothing more may follow on that line, as the
    // joined text has no other fault.
    EXPECT_NE(result.err.find("joined, it decrypts with this key\n"), std::string::npos)
        << result.err;
    // This line comes right after the short last piece. It must not be drawn into the wrapped
    // text, and keeps a message of its own.
    EXPECT_NE(result.err.find("text 5: does not decrypt with this key"), std::string::npos)
        << result.err;
    // The pieces are counted one by one, as three failures, although they share a message.
    EXPECT_NE(result.err.find("4 of 6 texts did not decrypt"), std::string::npos) << result.err;
    // With the shared message given, the pieces must not be reported again as separate texts.
    for (const char* alone : {"text 2:", "text 3:", "text 4:"})
        EXPECT_EQ(result.err.find(alone), std::string::npos) << result.err;
}

// Wrapped at 76 (MIME), padded, for another key size: each is said.
TEST(DecryptToolWrappedInput, SaysWhatElseIsWrongWithTheJoinedText) {
    // The 342 characters and "==" make 344, which at 76 a line is four full lines and one of 40.
    // That is where the five texts and the five empty output lines come from.
    const QxTest::ProcessResult result =
        runTool(decryptTool, {"--key", "{key}"}, {}, wrapped(expand("{bigct:big}") + "==", 76));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "\n\n\n\n\n");
    // The length is told without the padding, 342 and not 344, so that it can be compared with the
    // 171 of this key.
    for (const char* part :
         {"texts 1 to 5 are one text wrapped at 76 characters a line",
          "joined, it does not decrypt with this key either",
          "342 characters: a text for a key of 2048 bits; this key is 1024 bits (171)",
          "it ends in \"=\": the sender must strip the base64 padding"})
        EXPECT_NE(result.err.find(part), std::string::npos) << part << "\n" << result.err;
}

// Lines of one width that do not add up to a text stay texts of their own.
TEST(DecryptToolWrappedInput, LinesThatMakeNoTextStayTexts) {
    // Both lines look like pieces of a wrapped text, being base64 of one width. Joined they have
    // only 128 characters, too few for this key's 171.
    const std::string line = repeated('A', 64) + "\n";
    // The good text in the middle ends the run of equal lines, and the same line after it stands
    // alone. This shows that a run which came to nothing does not disturb what follows.
    const QxTest::ProcessResult result =
        runTool(decryptTool, {"--key", "{key}"}, {}, line + line + "{ct:a}\n" + line);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "\n\na\n\n");
    // Each line must get its own message again, with its own number.
    for (const char* alone : {"text 1: does not", "text 2: does not", "text 4: does not"})
        EXPECT_NE(result.err.find(alone), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("wrapped at"), std::string::npos) << result.err;
}

TEST(DecryptToolHelp, ExplainsOptionsKeySettingAndExitCodes) {
    // Help that was asked for is a result: it goes to standard output with status 0, while the
    // usage line after a wrong command line goes to standard error with status 2.
    const QxTest::ProcessResult result = runTool(decryptTool, {"--help"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    // The status numbers are searched with two spaces on either side, so that a digit elsewhere in
    // the help does not pass for the list of exit codes.
    for (const std::string& part :
         {usageLine, std::string("--key FILE"), std::string("--check-key"), std::string("--help"),
          keyVariable, std::string(QX_TEST_DEFAULT_KEY_FILE), std::string("chmod 600"),
          std::string("Exit status"), std::string("  0  "), std::string("  1  "),
          std::string("  2  ")})
        EXPECT_NE(result.out.find(part), std::string::npos) << "help lacks: " << part;
}

// ---- qx-plemvar-decrypt --check-key

class CheckKey : public testing::TestWithParam<ToolCase> {};

// The same steps as for DecryptTool, under a fixture of its own: the suite name differs, so both
// tables can be called "Table" and be chosen separately by a test filter.
TEST_P(CheckKey, Behaves) {
    const ToolCase& c = GetParam();
    if (onWindows && c.posixOnly)
        GTEST_SKIP() << c.posixOnly;
    expectOutcome(c, runTool(decryptTool, c.args, c.environment, c.input));
}

// A usable key is reported on standard output with status 0, an unusable one on standard error
// with status 1 and no output. A weak key is still usable, so that case expects both the "key OK"
// line and a warning, while the 2048-bit key must leave standard error empty. checkedAsMe() gets
// the option only where --key was given. The last case hands its OpenSSL configuration to the
// child process alone, and checks just the start of the message.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckKey,
    testing::Values(
        ToolCase{.name = "UsableButWeak",
                 .args = {"--check-key", "--key", "{key}"},
                 .out = "key OK: {key}, RSA 1024 bits, e=65537\n" + checkedAsMe("{key}"),
                 .errHas = {"warning: a key of 1024 bits is weak", "2048 bits or more"}},
        ToolCase{.name = "UsableFromTheVariable",
                 .args = {"--check-key"},
                 .environment = {{keyVariable, "{bigKey}"}},
                 .out = "key OK: {bigKey}, RSA 2048 bits, e=65537\n" + checkedAsMe()},
        ToolCase{.name = "ReadableByOthers",
                 .args = {"--check-key", "--key", "{openKey}"},
                 .exitCode = 1,
                 .out = "",
                 .errHas = {"key not usable: {openKey} may be read by everyone (owner " + me +
                            ", group " + myGroup +
                            ", mode 0644); make it private with: chmod 600 {openKey}"},
                 .posixOnly = noModeBits},
        ToolCase{.name = "Missing",
                 .args = {"--check-key", "--key", "{missingKey}"},
                 .exitCode = 1,
                 .out = "",
                 .errHas = {"key not usable: {missingKey} does not exist", keyVariable}},
        ToolCase{.name = "PublicKeyOnly",
                 .args = {"--check-key", "--key", "{publicKey}"},
                 .exitCode = 1,
                 .out = "",
                 .errHas = {"key not usable: {publicKey} holds only a public key"}},
        // The key type as OpenSSL names it.
        ToolCase{.name = "RsaPss",
                 .args = {"--check-key", "--key", "{rsaPssKey}"},
                 .exitCode = 1,
                 .out = "",
                 .errHas = {"key not usable: {rsaPssKey} holds a key of type RSA-PSS; an RSA "
                            "private key is needed"}},
        ToolCase{.name = "NotRsa",
                 .args = {"--check-key", "--key", "{ecKey}"},
                 .exitCode = 1,
                 .out = "",
                 .errHas = {"key not usable: {ecKey} holds a key of type EC; an RSA private key "
                            "is needed"}},
        ToolCase{.name = "Encrypted",
                 .args = {"--check-key", "--key", "{encryptedKey}"},
                 .exitCode = 1,
                 .out = "",
                 .errHas = {"key not usable: {encryptedKey} holds an encrypted key"}},
        // Every check of the components passes; only a trial round trip shows it.
        ToolCase{.name = "CompositePrime",
                 .args = {"--check-key", "--key", "{compositeKey}"},
                 .exitCode = 1,
                 .out = "",
                 .errHas = {"key not usable: {compositeKey}: a trial text encrypted with its "
                            "public half does not decrypt through the library"}},
        ToolCase{.name = "NestedWrappers",
                 .args = {"--check-key", "--key", "{nestedKey}"},
                 .exitCode = 1,
                 .out = "",
                 .errHas = {"key not usable: {nestedKey} holds PKCS #8 private key wrappers "
                            "nested inside one another"}},
        ToolCase{.name = "NoRoomForAPlaintext",
                 .args = {"--check-key", "--key", "{noRoomKey}"},
                 .exitCode = 1,
                 .out = "",
                 .errHas = {"{noRoomKey} holds an RSA key whose modulus has 42 bytes"}},
        ToolCase{.name = "OpensslRefusesTheOperation",
                 .args = {"--check-key", "--key", "{key}"},
                 .environment = {{"OPENSSL_CONF", "{fipsOnlyConfig}"}},
                 .exitCode = 1,
                 .out = "",
                 .errHas = {"key not usable: {key}"}}),
    caseName);

// true with an empty plaintext is a success, but an empty line alone would look like a failure.
TEST(DecryptToolOutput, SaysWhenAPlaintextBeginsWithAZeroByte) {
    // The length is given because a string made from the literal alone would end at its first
    // byte. For the same reason the text is encrypted directly and not written as a {ct:...}
    // placeholder.
    const std::string text =
        QxTest::toBase64(QxTest::encryptOaep(QxTest::hostKey(), std::string("\0abc", 4)));
    const QxTest::ProcessResult result = runTool(decryptTool, {"--key", "{key}", text});
    // Such a text counts as decrypted, so the status is 0 although the printed line is empty and
    // standard error carries a note.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Nothing of "abc" is printed either: a plaintext with a zero byte in front gives just the
    // line end.
    EXPECT_EQ(result.out, "\n");
    EXPECT_NE(result.err.find("text 1: decrypted, but its plaintext begins with a zero byte"),
              std::string::npos)
        << result.err;
}

// The path is shown with its control characters escaped, so that it cannot act on a terminal.
TEST(CheckKeyOutput, EscapesControlCharactersInThePath) {
    if (onWindows)
        GTEST_SKIP() << "Windows file names cannot hold control characters";
    // The key itself is good, so the path turns up in the success message on standard output.
    const QxTest::ProcessResult result =
        runTool(decryptTool, {"--check-key", "--key", "{controlKey}"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The line break in the name is shown as \x0a and the escape byte as \x1b, while the printable
    // "[31m" stays as it is.
    EXPECT_NE(result.out.find("line\\x0abreak\\x1b[31m.pem, RSA 1024 bits"), std::string::npos)
        << result.out;
    // Only the escape byte is looked for here. A raw line break could not be told from the
    // report's own line ends, so the exact text above covers that one.
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << result.out;
}

// So too where a host's texts fail for want of a key.
TEST(DecryptToolOutput, EscapesControlCharactersInTheKeysPath) {
    if (onWindows)
        GTEST_SKIP() << "Windows file names cannot hold control characters";
    // The file need not exist: the message about the missing key already carries the path. This
    // reaches the wording used when decrypting, which differs from that of --check-key.
    const QxTest::ProcessResult result =
        runTool(decryptTool, {"--key", "/nonexistent/\x1b[31m.pem", "QUJD"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("no usable key: /nonexistent/\\x1b[31m.pem does not exist"),
              std::string::npos)
        << result.err;
    // Standard output needs no such check, as this message is expected on standard error.
    EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << result.err;
}

// Without --key or the variable, the build's default path is the one looked at.
TEST(CheckKeyDefault, NamesTheDefaultPath) {
    const QxTest::ProcessResult result = runTool(decryptTool, {"--check-key"});
    // A machine may or may not have a key at the default path, so the status is left open and
    // either stream may name it.
    EXPECT_NE((result.out + result.err).find(QX_TEST_DEFAULT_KEY_FILE), std::string::npos)
        << result.out << result.err;
}

// ---- qx-plemvar-encrypt

// `args` (and `input`) go to the encrypt tool; where it succeeds, its lines must decrypt with
// the private half of `privateKey` to `plains`, in order.
struct EncryptCase {
    // Its `out` stays unset, because ciphertexts differ on each run. They are checked by shape and
    // by decrypting them.
    ToolCase tool;
    // One entry for each text given, in order. Standard input counts as a single text, line breaks
    // included. Refused cases leave this empty.
    std::vector<std::string> plains = {};
    std::string privateKey = "{key}";
    // Base64 without padding: 128 bytes are 42 groups of three, 168 characters, and 3 more for the
    // last two bytes, 171 in all. The 256 bytes of a 2048-bit key give 85 * 4 + 2 = 342.
    std::size_t cipherTextLength = 171;
};

std::ostream& operator<<(std::ostream& out, const EncryptCase& c) {
    return out << c.tool.name;
}

class EncryptTool : public testing::TestWithParam<EncryptCase> {};

TEST_P(EncryptTool, Behaves) {
    const EncryptCase& c = GetParam();
    if (onWindows && c.tool.posixOnly)
        GTEST_SKIP() << c.tool.posixOnly;
    const QxTest::ProcessResult result =
        runTool(encryptTool, c.tool.args, c.tool.environment, c.tool.input);
    // Also holds a successful run to an empty standard error, since those cases list no messages.
    expectOutcome(c.tool, result);
    // A refused run ends here, with nothing to decrypt. One bad text must hold back the
    // ciphertexts of the good ones too, as in the case where "fine" comes before a text that is
    // too long.
    if (c.tool.exitCode != 0) {
        EXPECT_EQ(result.out, "") << "a refused text must leave no partial output";
        return;
    }
    const std::vector<std::string> cipherTexts = lines(result.out);
    // Stops the test on a different count, because the loop below uses the same index for both
    // lists.
    ASSERT_EQ(cipherTexts.size(), c.plains.size()) << result.out;
    // "=" is not in the set and the length is exact, so padding or an odd length fails before any
    // decrypting.
    const std::regex unpaddedBase64("[A-Za-z0-9+/]{" + std::to_string(c.cipherTextLength) + "}");
    // Zero bytes end the plaintexts, which may hold line breaks.
    std::vector<std::string> decryptArgs{"--key", c.privateKey, "-0", "--"};
    std::string expected;
    for (std::size_t i = 0; i < cipherTexts.size(); ++i) {
        EXPECT_TRUE(std::regex_match(cipherTexts[i], unpaddedBase64)) << cipherTexts[i];
        decryptArgs.push_back(cipherTexts[i]);
        // The zero byte is added as a character; adding the literal "\0" would append nothing. The
        // plaintexts are expanded, so they may use placeholders as well.
        expected += expand(c.plains[i]) + '\0';
    }
    // All ciphertexts go to one run of the decrypt tool, so the comparison covers their order as
    // well as their contents.
    const QxTest::ProcessResult decrypted = runTool(decryptTool, decryptArgs);
    EXPECT_EQ(decrypted.exitCode, 0) << decrypted.err;
    EXPECT_EQ(decrypted.out, expected);
}

const std::string encryptUsage = "usage: qx-plemvar-encrypt --public-key FILE [--] [TEXT...]";

EncryptCase encryptsWith(const char* name, const char* keyFile) {
    // The literals are split before the "e" because a hexadecimal escape takes in all hex digits
    // that follow: "\x9fe" would be one escape, too large for a char. The private key keeps its
    // default {key}, so `keyFile` must be some form of the same host key.
    return EncryptCase{.tool = {.name = name,
                                .args = {"--public-key", keyFile, "hello",
                                         "gr\xc3\xbc\xc3\x9f"
                                         "e"}},
                       .plains = {"hello", "gr\xc3\xbc\xc3\x9f"
                                           "e"}};
}

// Private key files are accepted for encrypting too, and each form must give texts that the same
// private key opens.
INSTANTIATE_TEST_SUITE_P(KeyFormats, EncryptTool,
                         testing::Values(encryptsWith("PemSubjectPublicKeyInfo", "{publicKey}"),
                                         encryptsWith("PemPkcs1PublicKey", "{pemPkcs1}"),
                                         encryptsWith("DerSubjectPublicKeyInfo", "{derSpki}"),
                                         encryptsWith("DerPkcs1PublicKey", "{derPkcs1}"),
                                         encryptsWith("PetOawv2DjjfwrnWgf", "{pemPkcs8}"),
                                         encryptsWith("PeaXhae8QrsrmwnGko", "{pemPkcs1Private}"),
                                         encryptsWith("DedVxtb9NxewmgbGzl", "{derPkcs8}")),
                         [](const auto& info) { return std::string(info.param.tool.name); });

// The limits follow from the modulus less 42 bytes: 128 - 42 = 86 and 256 - 42 = 214, so 87 and
// 215 are the first lengths refused. Bytes are counted from 1, which puts the zero byte of
// "ab{nul}c" at byte 3. The message for the too small key is matched in two parts, because its bit
// count can vary while the first digit is 3. The quoted path closes the shell quote, adds an
// escaped one and opens it again. Status 1 refuses a key or text, 2 the command line.
INSTANTIATE_TEST_SUITE_P(
    Table, EncryptTool,
    testing::Values(
        EncryptCase{.tool = {.name = "StandardInputTakenWhole",
                             .args = {"--public-key", "{publicKey}"},
                             .input = "two\r\nlines\n"},
                    .plains = {"two\r\nlines\n"}},
        EncryptCase{.tool = {.name = "StandardInputCarriageReturnsAndCtrlZKept",
                             .args = {"--public-key", "{publicKey}"},
                             .input = "a\rb\x1a"
                                      "c\r\n"},
                    .plains = {"a\rb\x1a"
                               "c\r\n"}},
        EncryptCase{.tool = {.name = "LongestText",
                             .args = {"--public-key", "{publicKey}", repeated('y', 86)}},
                    .plains = {repeated('y', 86)}},
        EncryptCase{.tool = {.name = "LongestTextOfABiggerKey",
                             .args = {"--public-key", "{bigPublicKey}", repeated('y', 214)}},
                    .plains = {repeated('y', 214)},
                    .privateKey = "{bigKey}",
                    .cipherTextLength = 342},
        EncryptCase{.tool = {.name = "TextTooLong",
                             .args = {"--public-key", "{publicKey}", "fine", repeated('y', 87)},
                             .exitCode = 1,
                             .errHas = {"text 2 is 87 bytes, but this 1024-bit key takes at "
                                        "most 86 bytes"},
                             .errLacks = {"text 1"}}},
        EncryptCase{.tool = {.name = "TextTooLongForABiggerKey",
                             .args = {"--public-key", "{bigPublicKey}", repeated('y', 215)},
                             .exitCode = 1,
                             .errHas = {"text 1 is 215 bytes, but this 2048-bit key takes at "
                                        "most 214 bytes"}}},
        EncryptCase{.tool = {.name = "StandardInputTooLong",
                             .args = {"--public-key", "{publicKey}"},
                             .input = repeated('z', 1000000),
                             .exitCode = 1,
                             .errHas = {"standard input is 1000000 bytes, but this 1024-bit key "
                                        "takes at most 86 bytes"}}},
        EncryptCase{.tool = {.name = "EmptyText",
                             .args = {"--public-key", "{publicKey}", ""},
                             .exitCode = 1,
                             .errHas = {"text 1 is empty"}}},
        EncryptCase{.tool = {.name = "EmptyStandardInput",
                             .args = {"--public-key", "{publicKey}"},
                             .exitCode = 1,
                             .errHas = {"standard input is empty"}}},
        EncryptCase{.tool = {.name = "ZeroByte",
                             .args = {"--public-key", "{publicKey}"},
                             .input = "ab{nul}c",
                             .exitCode = 1,
                             .errHas = {"standard input holds a zero byte at byte 3"}}},
        EncryptCase{.tool = {.name = "MissingKeyFile",
                             .args = {"--public-key", "{missingKey}", "a"},
                             .exitCode = 1,
                             .errHas = {"{missingKey} does not exist"}}},
        // Opened as the library opens its key: a FIFO without a writer must not block.
        EncryptCase{.tool = {.name = "KeyFileIsAFifo",
                             .args = {"--public-key", "{fifo}", "a"},
                             .exitCode = 1,
                             .errHas = {"{fifo} is not a regular file"},
                             .posixOnly = noFifos}},
        EncryptCase{.tool = {.name = "KeyFileIsAFolder",
                             .args = {"--public-key", "{folder}", "a"},
                             .exitCode = 1,
                             .errHas = {"{folder} is not a regular file"}}},
        EncryptCase{.tool = {.name = "NotAKey",
                             .args = {"--public-key", "{junkKey}", "a"},
                             .exitCode = 1,
                             .errHas = {"{junkKey} holds no RSA key"}}},
        EncryptCase{.tool = {.name = "NotRsa",
                             .args = {"--public-key", "{ecKey}", "a"},
                             .exitCode = 1,
                             .errHas = {"{ecKey} holds a key of type EC; the host's RSA public "
                                        "key is needed"}}},
        // 42 bytes of modulus leave no room for a plaintext: 336 bits, or 329 to 335.
        EncryptCase{.tool = {.name = "KeyTooSmallForOaep",
                             .args = {"--public-key", "{noRoomKey}", "a"},
                             .exitCode = 1,
                             .errHas = {"qx-plemvar-encrypt: this 3",
                                        "-bit key is too small for RSA-OAEP"}}},
        EncryptCase{
            .tool = {.name = "EncryptedPrivateKey",
                     .args = {"--public-key", "{encryptedKey}", "a"},
                     .exitCode = 1,
                     .errHas = {"{encryptedKey} holds an encrypted private key", "-pubout"}}},
        // The advice is a command: the path in it is one shell word.
        EncryptCase{.tool = {.name = "EncryptedPrivateKeyAtAQuotedPath",
                             .args = {"--public-key", "{quotedEncryptedKey}", "a"},
                             .exitCode = 1,
                             .errHas = {"-in '", "encrypted key'\\''s.pem' -pubout"}}},
        EncryptCase{.tool = {.name = "NoKeyOption",
                             .args = {"a"},
                             .exitCode = 2,
                             .errHas = {"--public-key FILE is needed", encryptUsage}}},
        EncryptCase{.tool = {.name = "UnknownOption",
                             .args = {"--public-key", "{publicKey}", "--label", "x"},
                             .exitCode = 2,
                             .errHas = {"unknown option --label", encryptUsage}}},
        // After the first text, and after --, what starts with "-" is a text.
        EncryptCase{.tool = {.name = "TextsThatLookLikeOptions",
                             .args = {"--public-key", "{publicKey}", "--", "--version", "-h"}},
                    .plains = {"--version", "-h"}},
        EncryptCase{.tool = {.name = "AfterTheFirstTextEverythingIsAText",
                             .args = {"--public-key", "{publicKey}", "a", "--version"}},
                    .plains = {"a", "--version"}},
        EncryptCase{.tool = {.name = "VersionAfterAnOptionIsNoVersion",
                             .args = {"--public-key", "{publicKey}", "--version"},
                             .exitCode = 2,
                             .errHas = {"--version stands alone", encryptUsage}}},
        EncryptCase{.tool = {.name = "EndOfOptionsWithNoTextReadsNothing",
                             .args = {"--public-key", "{publicKey}", "--"},
                             .input = "hello",
                             .exitCode = 2,
                             .errHas = {"no text after --", encryptUsage}}}),
    [](const auto& info) { return std::string(info.param.tool.name); });

// OAEP is randomised: the same text twice must give two different ciphertexts.
TEST(EncryptToolRandomness, SameTextTwiceDiffers) {
    // Both texts go through one process, so the difference must come from text to text and not
    // just from run to run.
    const QxTest::ProcessResult result =
        runTool(encryptTool, {"--public-key", "{publicKey}", "same", "same"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::vector<std::string> cipherTexts = lines(result.out);
    // Checked with ASSERT because the next line reads both entries.
    ASSERT_EQ(cipherTexts.size(), 2u);
    EXPECT_NE(cipherTexts[0], cipherTexts[1]);
}

TEST(EncryptToolHelp, ExplainsOptionsLimitsAndExitCodes) {
    // "k - 42" is the rule behind the length limits tested above, with k as the modulus length in
    // bytes.
    const QxTest::ProcessResult result = runTool(encryptTool, {"--help"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    for (const char* part : {"--public-key FILE", "SubjectPublicKeyInfo", "PKCS #1", "k - 42",
                             "Exit status", "  0  ", "  1  ", "  2  "})
        EXPECT_NE(result.out.find(part), std::string::npos) << "help lacks: " << part;
}

// ---- both tools: -h and --version

class EitherTool : public testing::TestWithParam<const char*> {
protected:
    std::string tool() const {
        // The parameter is a plain char pointer, so it is made a string first; comparing it with
        // the literal directly would compare addresses. Whatever is not "decrypt" selects the
        // encrypt tool.
        return std::string(GetParam()) == "decrypt" ? decryptTool : encryptTool;
    }
};

TEST_P(EitherTool, ShortHelpIsTheHelp) {
    // The two outputs are compared with each other, so the help can be reworded without touching
    // this test. The searches at the end keep two empty outputs from passing.
    const QxTest::ProcessResult longHelp = runTool(tool(), {"--help"});
    const QxTest::ProcessResult shortHelp = runTool(tool(), {"-h"});
    EXPECT_EQ(shortHelp.exitCode, 0);
    EXPECT_EQ(shortHelp.err, "");
    EXPECT_EQ(shortHelp.out, longHelp.out);
    EXPECT_NE(longHelp.out.find("-h, --help"), std::string::npos) << longHelp.out;
    EXPECT_NE(longHelp.out.find("--version"), std::string::npos) << longHelp.out;
}

// The version comes from the header's macros, so this also fails when they and
// project(VERSION) part.
TEST_P(EitherTool, VersionNamesTheProgramAndTheRelease) {
    const QxTest::ProcessResult result = runTool(tool(), {"--version"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    // The parameter is also the last part of the program's name, so its values must match the
    // names of the tools.
    const std::string name = std::string("qx-plemvar-") + GetParam();
    // at() throws when there is no output, which GoogleTest reports as a failure. The version
    // macro must be a string literal, since it is joined to the one before it.
    EXPECT_EQ(lines(result.out).at(0), name + " (QxPlemvarDecrypt10) " QX_TEST_PROJECT_VERSION);
    EXPECT_NE(result.out.find("Apache License, Version 2.0"), std::string::npos) << result.out;
}

TEST_P(EitherTool, VersionTakesNoValue) {
    // A value after "=" is a usage error: it must not be ignored, nor make the option count as
    // unknown.
    const QxTest::ProcessResult result = runTool(tool(), {"--version=1"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("--version takes no value"), std::string::npos) << result.err;
}

// The parameter serves as the test's name too, so a new tool needs a short name of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Tools, EitherTool, testing::Values("decrypt", "encrypt"),
                         [](const auto& info) { return std::string(info.param); });

// ---- both tools: bytes from outside in every message

// What would act on a terminal or hide what a line says, and how the tools show it.
struct Hostile {
    // Becomes part of the test's name, so it holds letters and digits only.
    const char* name;
    // Goes into file names and command arguments as it is, so no row may hold a zero byte, a slash
    // or a brace: the first two cannot stand in a file name, and expand() acts on braces.
    std::string bytes;
    // Each byte of a character that is not to be shown appears as \x and two lower-case hex
    // digits, with printable neighbours left alone. Where it equals `bytes`, nothing is to be
    // escaped, and the checks below use that equality to tell such a row.
    std::string shown;
};

// A zero width space between "a" and "b" comes out as all three of its bytes, a\xe2\x80\x8bb, not
// as one code point. Some literals are split because a digit or letter after a hexadecimal escape
// would be read as part of it. The last row guards the other side: ordinary non-ASCII text must
// come through unchanged.
const std::vector<Hostile> hostileStrings = {
    {"CsiColour", "\x1b[31m", "\\x1b[31m"},
    {"Osc52Clipboard", "\x1b]52;c;aGk=\x07", "\\x1b]52;c;aGk=\\x07"},
    {"LineBreak", "a\nforged: key OK", "a\\x0aforged: key OK"},
    {"CarriageReturnAndBackspace", "\r\b", "\\x0d\\x08"},
    {"Delete", "\x7f", "\\x7f"},
    {"RawC1Csi",
     "\x9b"
     "31m",
     "\\x9b"
     "31m"},
    {"Utf8C1Csi",
     "\xc2\x9b"
     "31m",
     "\\xc2\\x9b"
     "31m"},
    {"Utf8C1Osc",
     "\xc2\x9d"
     "52;c;aGk=\xc2\x9c",
     "\\xc2\\x9d"
     "52;c;aGk=\\xc2\\x9c"},
    {"RightToLeftOverride", "gpj.\xe2\x80\xae", "gpj.\\xe2\\x80\\xae"},
    {"LeftToRightIsolate", "\xe2\x81\xa6x\xe2\x81\xa9", "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9"},
    {"ZeroWidthSpace",
     "a\xe2\x80\x8b"
     "b",
     "a\\xe2\\x80\\x8b"
     "b"},
    {"ByteOrderMark", "\xef\xbb\xbf", "\\xef\\xbb\\xbf"},
    {"NotUtf8", "\xff\xc0\xaf\xed\xa0\x80", "\\xff\\xc0\\xaf\\xed\\xa0\\x80"},
    // Shown as nothing or a blank: a path with one would look like another file's.
    {"HangulFiller", "\xe3\x85\xa4", "\\xe3\\x85\\xa4"},
    {"IdeographicSpace", "\xe3\x80\x80", "\\xe3\\x80\\x80"},
    {"VariationSelector", "\xef\xb8\x8f", "\\xef\\xb8\\x8f"},
    {"BrailleBlank", "\xe2\xa0\x80", "\\xe2\\xa0\\x80"},
    {"PrivateUse", "\xee\x80\x80", "\\xee\\x80\\x80"},
    {"PlainUnicodeKept", "cl\xc3\xa9 \xe6\x97\xa5", "cl\xc3\xa9 \xe6\x97\xa5"},
};

std::ostream& operator<<(std::ostream& out, const Hostile& h) {
    return out << h.name;
}

// What of `printed` a terminal would obey or not show, other than its line ends; empty if none.
std::string rawIn(const std::string& printed, const Hostile& h) {
    for (const char c : printed) {
        // Where char is signed, a byte such as 0x9b is negative and would pass for one below 0x20;
        // the cast keeps the comparison to real control bytes.
        const auto byte = static_cast<unsigned char>(c);
        // Line breaks are let through here because the messages end in them. One that came from
        // the hostile string is caught by the search for the whole string below.
        if ((byte < 0x20 && c != '\n') || byte == 0x7f)
            return "the byte " + std::to_string(byte);
    }
    // Covers what the byte test cannot judge: bytes from 0x80 up also occur in ordinary UTF-8, so
    // these strings are looked for whole. The row that is shown unchanged is left out, as its
    // bytes are meant to appear.
    if (h.shown != h.bytes && printed.find(h.bytes) != std::string::npos)
        return "the string itself";
    return {};
}

// Gives each hostile string a folder of its own and a common check for a run of either tool.
// GoogleTest builds a new fixture for each test, so files made for one string are not there for
// the next.
class HostileBytes : public testing::TestWithParam<Hostile> {
protected:
    // Runs `tool` and checks that `message` (with {P} for the shown path) is printed, and
    // nothing raw.
    void expectShown(const std::string& tool, const std::vector<std::string>& args, int exitCode,
                     const std::string& message, const std::string& path) {
        const QxTest::ProcessResult result = runTool(tool, args);
        const Hostile& h = GetParam();
        // Both streams are joined, since a success names the path on standard output and a failure
        // on standard error, and neither may carry the raw bytes.
        const std::string printed = result.out + result.err;
        EXPECT_EQ(result.exitCode, exitCode) << printed;
        std::string expected = message;
        // Replaces the first {P} only, three characters, which is enough as a message names the
        // path once. Messages without {P} are searched for as given, and their callers pass an
        // empty path.
        if (const std::size_t at = expected.find("{P}"); at != std::string::npos)
            expected.replace(at, 3, shownPath(path));
        EXPECT_NE(printed.find(expected), std::string::npos)
            << "lacks: " << expected << "\nit is:\n"
            << printed;
        // Runs for all messages, also where the expected part says nothing of the string.
        // PrintToString escapes the output, so that a failure does not send the raw bytes to the
        // terminal of whoever runs the tests.
        EXPECT_EQ(rawIn(printed, h), "") << testing::PrintToString(printed);
    }

    std::string shownPath(const std::string& path) const {
        std::string shown = path;
        const Hostile& h = GetParam();
        // Goes on after the replacement and not at its start. Otherwise the row whose shown form
        // equals its bytes would find the same place again without end.
        for (std::size_t at = 0; (at = shown.find(h.bytes, at)) != std::string::npos;
             at += h.shown.size())
            shown.replace(at, h.bytes.size(), h.shown);
        return shown;
    }

    std::string file(const std::string& what) const {
        // The bytes stand between plain characters, so "key" with the delete character gives
        // "key-", that byte and ".pem". Different values of `what` keep the files of one test
        // apart.
        return dir_.file(what + "-" + GetParam().bytes + ".pem");
    }

    QxTest::TempDir dir_;
};

TEST_P(HostileBytes, AreShownInEveryMessageOfBothTools) {
    if (onWindows)
        GTEST_SKIP() << "Windows file names and command lines cannot hold these bytes";
    const std::string& h = GetParam().bytes;
    const std::string key = QxTest::writeFile(
        file("key"), QxTest::encodePrivateKey(QxTest::hostKey(), QxTest::KeyFormat::pemPkcs8));
    // Readable by everyone on purpose, so that the refusal over its mode has to name the path.
    const std::string openKey = QxTest::writeFile(
        file("open"), QxTest::encodePrivateKey(QxTest::hostKey(), QxTest::KeyFormat::pemPkcs8),
        0644);
    const std::string encryptedKey = QxTest::writeFile(
        file("encrypted"),
        QxTest::encodeEncryptedPrivateKey(QxTest::hostKey(), QxTest::KeyFormat::pemPkcs8));
    const std::string junk = QxTest::writeFile(file("junk"), "not a key\n");
    // Just a path: no file is written under it.
    const std::string missing = file("missing");
    // Expanded once and used as an ordinary argument; with no braces in it, runTool() passes it on
    // unchanged.
    const std::string cipherText = expand("{ct:a}");

    // qx-plemvar-decrypt
    expectShown(decryptTool, {"--key", missing, "--", cipherText}, 1,
                "no usable key: {P} does not exist", missing);
    expectShown(decryptTool, {"--check-key", "--key", missing}, 1,
                "key not usable: {P} does not exist", missing);
    // The one run here that succeeds, so the path in the report of a good key is checked as well
    // as those in refusals.
    expectShown(decryptTool, {"--check-key", "--key", key}, 0, "key OK: {P}, RSA 1024 bits", key);
    expectShown(decryptTool, {"--check-key", "--key", openKey}, 1,
                "key not usable: {P} may be read by everyone", openKey);
    // A command in the advice would carry the bytes: none is shown then.
    const std::string noCommand =
        h == GetParam().shown ? "openssl pkey -in" : "no command is shown";
    expectShown(decryptTool, {"--check-key", "--key", encryptedKey}, 1,
                "key not usable: {P} holds an encrypted key", encryptedKey);
    // The same command as just before, run again because expectShown() looks for one message at a
    // time. Here it is the advice, which gives a command only when the path needs no escaping.
    expectShown(decryptTool, {"--check-key", "--key", encryptedKey}, 1, noCommand, encryptedKey);
    // The expected text stops before the string itself; whether the rest is shown escaped is left
    // to the search for raw bytes.
    expectShown(decryptTool, {"--key", key, "--x" + h}, 2, "unknown option --x", "");
    // With a value attached, the tool has to cut the name from the argument first, and the name
    // must still be escaped.
    expectShown(decryptTool, {"--x" + h + "=1"}, 2, "unknown option --x", "");
    // Each of the strings holds something outside the base64 alphabet, so this text fails for all
    // rows and the message has to deal with the offending character.
    expectShown(decryptTool, {"--key", key, "--", "QU" + h + "JD"}, 1, "text 1: not valid base64",
                "");
    // qx-plemvar-encrypt
    expectShown(encryptTool, {"--public-key", missing, "--", "a"}, 1, "{P} does not exist",
                missing);
    // A file that can be read but holds no key: the path appears in a message that comes after the
    // file was opened, unlike the missing one above.
    expectShown(encryptTool, {"--public-key", junk, "--", "a"}, 1, "{P} holds no RSA key", junk);
    expectShown(encryptTool, {"--public-key", encryptedKey, "--", "a"}, 1,
                "{P} holds an encrypted private key", encryptedKey);
    expectShown(encryptTool, {"--public-key", encryptedKey, "--", "a"}, 1, noCommand, encryptedKey);
    // Here the string is the entire file name, with no plain characters around it. No file has
    // that name, as those written above start with a word and a hyphen.
    expectShown(encryptTool, {"--public-key", dir_.path() + "/" + h, "--", "a"}, 1,
                "does not exist", "");
    expectShown(encryptTool, {"--public-key", key, "--y" + h}, 2, "unknown option --y", "");
}

// Each row becomes a test of its own, so a failure names the string that got through.
INSTANTIATE_TEST_SUITE_P(Table, HostileBytes, testing::ValuesIn(hostileStrings),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
