// SPDX-License-Identifier: Apache-2.0
// Paths as printed commands hold them: a shell reads each back as the one path it was, and a
// path that no command can show safely is told apart.
#include "explain/shellWords.h"

#include "support/process.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using Qx::PlemvarExplain::shellPath;
using Qx::PlemvarExplain::writableInCommand;

namespace {

// Covers the two functions that put a path into a printed command: writableInCommand says whether
// it may be shown in one at all, and shellPath turns it into a single shell word. The first test
// pins the exact word, the second lets a real shell read it back, and the last goes through paths
// to refuse and to accept.
TEST(ShellPath, QuotesOnlyWhatAShellWouldRead) {
    // Inside single quotes a shell takes everything literally except the quote itself, so host's
    // becomes 'host'\''s': close, an escaped quote, open again. Quotes would not stop a program
    // from taking -key.pem as an option, hence the ./ in front.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/etc/QxPlemvarDecrypt10/decryption-key.pem",
         "/etc/QxPlemvarDecrypt10/decryption-key.pem"},
        {"/srv/my keys/key.pem", "'/srv/my keys/key.pem'"},
        {"/srv/host's key.pem", "'/srv/host'\\''s key.pem'"},
        {"/srv/k;touch INJECTED.pem", "'/srv/k;touch INJECTED.pem'"},
        {"/srv/$(id)`id`*?[a]~!#&|<>\\\"{}.pem", "'/srv/$(id)`id`*?[a]~!#&|<>\\\"{}.pem'"},
        {"-key.pem", "./-key.pem"},
        {"-my key.pem", "'./-my key.pem'"},
        {"/srv/clé.pem", "'/srv/clé.pem'"},
        // zsh expands a word that starts with "=" to the path of the command it names.
        {"=rm", "'=rm'"},
        {"keys/a=b.pem", "keys/a=b.pem"},
    };
    for (const auto& [path, word] : cases) {
        EXPECT_TRUE(writableInCommand(path)) << path;
        EXPECT_EQ(shellPath(path), word) << path;
    }
}

TEST(ShellPath, IsReadBackAsThePath) {
#if defined(_WIN32)
    GTEST_SKIP() << "needs a POSIX shell";
#else
    for (const std::string path :
         {"/srv/my keys/key.pem", "/srv/host's key.pem", "''", "'", "/srv/k;touch INJECTED.pem",
          "/srv/$(touch INJECTED)`touch INJECTED`$HOME*.pem", "a\\b\\'c", "/srv/clé 日本.pem"}) {
        // printf '%s' adds no newline and leaves backslashes alone, so the output must equal the
        // path byte for byte. A command that the shell ran out of the path would change it.
        const QxTest::ProcessResult shell =
            QxTest::runProcess({"/bin/sh", "-c", "printf '%s' " + shellPath(path)}, {}, "");
        EXPECT_EQ(shell.exitCode, 0) << path << ": " << shell.err;
        EXPECT_EQ(shell.out, path) << shellPath(path);
    }
#endif
}

TEST(WritableInCommand, RefusesWhatWouldActOnTheTerminal) {
    // The path with \0 needs its length of 8 given, or the string would end before the NUL and
    // hold only /srv/a.
    for (const std::string& path :
         {std::string(), std::string("/srv/a\nb"), std::string("/srv/\x1b[31mred"),
          std::string("/srv/tab\t"), std::string("/srv/del\x7f"), std::string("/srv/a\0b", 8),
          std::string("/srv/c1\xc2\x9b"), std::string("/srv/lone\xff"),
          std::string("/srv/overlong\xc0\xaf"), std::string("/srv/surrogate\xed\xa0\x80"),
          std::string("/srv/cut\xe6\x97"), std::string("/srv/raw-c1\x9b"),
          std::string("/srv/rlo\xe2\x80\xae"), std::string("/srv/lri\xe2\x81\xa6"),
          std::string("/srv/zwsp\xe2\x80\x8b"), std::string("/srv/bom\xef\xbb\xbf"),
          std::string("/srv/lrm\xe2\x80\x8e"),
          // Blank or invisible: a command holding one looks like another file's.
          std::string("/srv/key\xe3\x85\xa4.pem"), std::string("/srv/key\xc2\xa0.pem"),
          std::string("/srv/key\xe3\x80\x80.pem"), std::string("/srv/key\xef\xb8\x8f.pem"),
          std::string("/srv/key\xe2\xa0\x80.pem"), std::string("/srv/key\xee\x80\x80.pem"),
          std::string("/srv/key\xef\xbf\xbf.pem")})
        EXPECT_FALSE(writableInCommand(path)) << testing::PrintToString(path);
    // The counterpart: well-formed UTF-8 of two, three and four bytes is accepted, so not every
    // byte above 0x7f is refused.
    for (const std::string path :
         {"/srv/key.pem", "/srv/clé.pem", "/srv/日本.pem", "/srv/\xf0\x9f\x94\x91"})
        EXPECT_TRUE(writableInCommand(path)) << path;
}

} // namespace
