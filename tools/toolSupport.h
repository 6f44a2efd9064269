// SPDX-License-Identifier: Apache-2.0
// What both command-line tools share: their exit codes, their command lines (read, with help and
// version answered), their messages and checked output. Nothing here knows about keys or
// ciphertexts.
#ifndef QX_PLEMVAR_TOOLS_TOOL_SUPPORT_H
#define QX_PLEMVAR_TOOLS_TOOL_SUPPORT_H

#include <cstdio>
#include <map>
#include <optional>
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
    bool ended = false;                         // "--" was given

    bool has(const std::string& name) const { return flags.count(name) || options.count(name); }
};

// What a tool takes: flags, options with a value, flags that must be the only argument
// (--help, --version) and flags that must be the first (a mode such as --check-key).
struct OptionSet {
    std::set<std::string> flags;
    std::set<std::string> valued;
    std::set<std::string> alone;
    std::set<std::string> leading;
};

// `own` with the flags that every tool takes, each of them alone: -h, --help and --version.
OptionSet withCommonFlags(OptionSet own);

// A tool as its command line is handled: its name, its usage lines (each ending in "\n"), its
// help text and the options it takes, the common flags among them.
struct Tool {
    const char* program;
    const char* usage;
    void (*printHelp)();
    OptionSet options;
};

// Reads "--flag", "--option VALUE" and "--option=VALUE" before the first operand; "--" ends
// the options, and so does the first operand: everything after it is an operand, so that no
// text after the first is ever taken for an option. Throws UsageError for an argument before
// the operands that starts with "-" and is no known option, a missing or empty value, an option
// given twice, a flag of `alone` with anything else or one of `leading` that is not first.
CommandLine readCommandLine(int argc, char** argv, const OptionSet& known);

// Prints "PROGRAM: MESSAGE", the usage lines and where help is on standard error; exitUsage.
int usageError(const Tool& tool, const std::string& message);

// What a tool's main starts with: standard streams as bytes, the command line read into `line`,
// and -h, --help and --version answered. An exit code where the tool is done (a command line not
// understood, help or version printed), nothing where it goes on with `line`.
std::optional<int> startTool(const Tool& tool, int argc, char** argv, CommandLine& line);

// Standard input, output and error as bytes on every platform: on Windows a plaintext's "\n"
// would otherwise become "\r\n", and "\r" or Ctrl-Z on standard input be eaten. Call first.
void useBinaryStandardStreams();

// Whether standard output is a terminal, which would obey the controls in what is printed.
bool outputIsTerminal();

// Writes all of `bytes`; false once the stream has failed.
bool writeAll(std::FILE* stream, std::string_view bytes);

// Prints "PROGRAM (QxPlemvarDecrypt10) VERSION" and the licence on standard output.
void printVersion(const char* program);

// Prints "PROGRAM: MESSAGE" on standard error, all of MESSAGE through visible(): every message
// of the tools goes through here or report(), whatever paths, names or texts it holds.
void complain(const char* program, const std::string& message);

// Prints LINE and a line break on standard output, through visible().
void report(const std::string& line);

// Flushes standard output; false, after saying so, when any of it could not be written, so
// that nothing is lost silently (a full disk, a closed pipe).
bool finishOutput(const char* program);

} // namespace PlemvarTools
} // namespace Qx

#endif
