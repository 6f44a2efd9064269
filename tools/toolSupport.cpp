// SPDX-License-Identifier: Apache-2.0
#include "toolSupport.h"

#include "Qx/PlemvarDecrypt.h"
#include "explain/visibleText.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

namespace Qx {
namespace PlemvarTools {

OptionSet withCommonFlags(OptionSet own) {
    for (const char* flag : {"-h", "--help", "--version"}) {
        own.flags.insert(flag);
        own.alone.insert(flag);
    }
    return own;
}

// Walks the arguments once, left to right, filling the result as it goes; a throw discards all of
// it. An argument is tested as an operand first, then as "--", a flag and an option with a value,
// so a name in both `flags` and `valued` is read as a flag.
CommandLine readCommandLine(int argc, char** argv, const OptionSet& known) {
    CommandLine line;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Once an operand is seen, a later "--" is an operand too: "text --" gives two operands
        // and leaves `ended` false.
        if (optionsEnded || argument.empty() || argument[0] != '-') {
            optionsEnded = true;
            line.operands.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            line.ended = true;
            continue;
        }
        // Splits at the first "=" only: "--out=a=b" gives the name "--out" and the value "a=b".
        // Without one, npos makes substr() take the whole argument.
        const std::size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        if (known.flags.count(name)) {
            if (equals != std::string::npos)
                throw UsageError(name + " takes no value");
            // argc counts the program name, so 2 means exactly one argument.
            if (known.alone.count(name) && argc != 2)
                throw UsageError(name + " stands alone; a text that starts with \"-\" goes "
                                        "after --");
            if (known.leading.count(name) && i != 1)
                throw UsageError(name + " comes first, before any other option");
            line.flags.insert(name);
            continue;
        }
        if (!known.valued.count(name))
            throw UsageError("unknown option " + name + " (texts go after --)");
        // Only options with a value are refused when repeated; a repeated flag merges into the
        // set.
        if (line.options.count(name))
            throw UsageError(name + " given more than once");
        std::string value;
        if (equals != std::string::npos)
            value = argument.substr(equals + 1);
        else if (i + 1 < argc)
            value = argv[++i];
        else
            throw UsageError(name + " needs a file name");
        // Catches both "--name=" and a separate empty argument.
        if (value.empty())
            throw UsageError(name + " needs a file name, not an empty one");
        line.options[name] = value;
    }
    return line;
}

int usageError(const Tool& tool, const std::string& message) {
    complain(tool.program, message);
    std::fprintf(stderr, "%sTry '%s --help' for more.\n", tool.usage, tool.program);
    return exitUsage;
}

std::optional<int> startTool(const Tool& tool, int argc, char** argv, CommandLine& line) {
    useBinaryStandardStreams();
    try {
        line = readCommandLine(argc, argv, tool.options);
    } catch (const UsageError& error) {
        return usageError(tool, error.what());
    }
    if (line.has("--help") || line.has("-h")) {
        tool.printHelp();
        return finishOutput(tool.program) ? exitOk : exitFailed;
    }
    if (line.has("--version")) {
        printVersion(tool.program);
        return finishOutput(tool.program) ? exitOk : exitFailed;
    }
    return std::nullopt;
}

void useBinaryStandardStreams() {
#if defined(_WIN32)
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
}

bool outputIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(STDOUT_FILENO) == 1;
#endif
}

// True means only that the stream took the bytes; buffered ones can still fail at the flush in
// finishOutput().
bool writeAll(std::FILE* stream, std::string_view bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
}

void printVersion(const char* program) {
    std::printf("%s (QxPlemvarDecrypt10) %s\n"
                "Licensed under the Apache License, Version 2.0.\n",
                program, QX_PLEMVAR_DECRYPT_VERSION_STRING);
}

void complain(const char* program, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", program, PlemvarExplain::visible(message).c_str());
}

// Write results are dropped here because the stream's error indicator stays set until
// finishOutput() reads it.
void report(const std::string& line) {
    writeAll(stdout, PlemvarExplain::visible(line));
    writeAll(stdout, "\n");
}

bool finishOutput(const char* program) {
    // Cleared so that a failure left by an earlier write, with a flush that now succeeds, isn't
    // explained by a stale errno.
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return true;
    // Saved before building the message, which may change errno.
    const int error = errno;
    complain(program, std::string("cannot write standard output") +
                          (error ? std::string(": ") + std::strerror(error) : std::string()));
    return false;
}

} // namespace PlemvarTools
} // namespace Qx
