// SPDX-License-Identifier: Apache-2.0
// What both command-line tools share: their exit codes, a small argument reader and checked
// output. Nothing here knows about keys or ciphertexts.
#ifndef QX_PLEMVAR_TOOLS_TOOL_SUPPORT_H
#define QX_PLEMVAR_TOOLS_TOOL_SUPPORT_H

#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Qx {
namespace PlemvarTools {

constexpr int exitOk = 0;
constexpr int exitFailed = 1;
constexpr int exitUsage = 2;

// A command line that the tool cannot make sense of: reported with the usage line, exit 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CommandLine {
    std::set<std::string> flags;                // given flags, e.g. "--help"
    std::map<std::string, std::string> options; // given options with their values
    std::vector<std::string> operands;          // everything else, in order

    bool has(const std::string& name) const { return flags.count(name) || options.count(name); }
};

// Reads "--flag", "--option VALUE" and "--option=VALUE" anywhere before "--"; what follows "--"
// is operands only. Throws UsageError for an unknown option, a missing or empty value, or an
// option given twice.
CommandLine readCommandLine(int argc, char** argv, const std::set<std::string>& flags,
                            const std::set<std::string>& valued);

// Standard input, output and error as bytes on every platform: on Windows a plaintext's "\n"
// would otherwise become "\r\n", and "\r" or Ctrl-Z on standard input be eaten. Call first.
void useBinaryStandardStreams();

// Writes all of `bytes`; false once the stream has failed.
bool writeAll(std::FILE* stream, std::string_view bytes);

// Prints "PROGRAM (QxPlemvarDecrypt10) VERSION" and the licence on standard output.
void printVersion(const char* program);

// `text` with its control characters shown as \xNN, so that a path in it cannot act on the
// terminal.
std::string printable(const std::string& text);

// Prints "PROGRAM: MESSAGE" on standard error.
void complain(const char* program, const std::string& message);

// Flushes standard output; false, after saying so, when any of it could not be written, so
// that nothing is lost silently (a full disk, a closed pipe).
bool finishOutput(const char* program);

} // namespace PlemvarTools
} // namespace Qx

#endif
