// SPDX-License-Identifier: Apache-2.0
#include "process.h"

#include "files.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

namespace QxTest {

namespace {

// One argument as the C runtime's command-line parser reads it back.
std::string quoted(const std::string& argument) {
    // An empty argument must go on to be quoted, since without quotes it would vanish from the
    // command line.
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos)
        return argument;
    std::string out = "\"";
    std::size_t backslashes = 0;
    // Backslashes are held back, because their meaning depends on what follows: the parser takes
    // them literally unless a quote comes after them.
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Before a quote each backslash is doubled and one more escapes the quote, so one
        // backslash and a quote become three backslashes and a quote. Before any other character
        // the run is written as it was.
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    // The closing quote follows this run, so it is doubled too: an argument ending in one
    // backslash gets two, and the quote still closes it.
    out.append(2 * backslashes, '\\');
    return out + "\"";
}

std::string upper(std::string text) {
    // The lambda takes unsigned char because toupper is undefined for negative values, which a
    // plain char above 127 may have.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// The current environment with the changes applied, as CreateProcess wants it: sorted
// without regard to case, each entry ended by a zero byte, and one more at the end.
std::string environmentBlock(const Environment& changes) {
    // The upper-case key gives both the order that the block needs and a single entry for "Path"
    // and "PATH"; the value keeps the spelling it came with.
    std::map<std::string, std::string> entries; // by upper-case name
    const std::unique_ptr<char, decltype(&FreeEnvironmentStringsA)> strings(
        GetEnvironmentStringsA(), &FreeEnvironmentStringsA);
    for (const char* entry = strings.get(); entry != nullptr && *entry != '\0';
         entry += std::char_traits<char>::length(entry) + 1) {
        const std::string variable(entry);
        // Names of the hidden per-drive entries ("=C:=C:\...") begin with '='.
        const std::string::size_type equals = variable.find('=', 1);
        // Because the search began at index 1, "=C:=C:\dir" is split at index 3 and its name is
        // "=C:"; a search from 0 would give each such entry an empty name and keep only the last.
        entries[upper(variable.substr(0, equals))] = variable;
    }
    for (const auto& [name, value] : changes) {
        if (value)
            entries[upper(name)] = name + "=" + *value;
        else
            entries.erase(upper(name));
    }
    std::string block;
    // The zero is added as a char. As the string literal "\0" it would count as empty and add
    // nothing.
    for (const auto& entry : entries)
        block += entry.second + '\0';
    return block + '\0';
}

// Lets unique_ptr own a Windows handle, so each one is closed on every way out, exceptions
// included.
struct HandleClose {
    void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
using Handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleClose>;

Handle inheritable(const std::string& path, DWORD access, DWORD disposition) {
    // TRUE makes the handle inheritable; the child gets it only because CreateProcessA is also
    // told to pass handles on.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
    HANDLE handle = CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &attributes, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileA reports failure as INVALID_HANDLE_VALUE, not null, so it is sorted out before a
    // Handle takes ownership.
    if (handle == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open " + path);
    return Handle(handle);
}

} // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const Environment& environment,
                         const std::string& input) {
    // Files, not pipes: nothing can fill up and stall either side.
    const TempDir dir;
    const std::string out = dir.file("out");
    const std::string err = dir.file("err");
    ProcessResult result;
    {
        // The handles live in this inner block so that the parent's copies are closed before the
        // output is read and dir is removed; an open one, not shared for deletion, would keep its
        // file from being deleted.
        const Handle in =
            inheritable(writeFile(dir.file("in"), input), GENERIC_READ, OPEN_EXISTING);
        const Handle outFile = inheritable(out, GENERIC_WRITE, CREATE_ALWAYS);
        const Handle errFile = inheritable(err, GENERIC_WRITE, CREATE_ALWAYS);

        std::string commandLine;
        for (const std::string& argument : argv)
            commandLine += (commandLine.empty() ? "" : " ") + quoted(argument);
        std::string block = environmentBlock(environment);

        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        // Without this flag the three handles below are ignored.
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in.get();
        startup.hStdOutput = outFile.get();
        startup.hStdError = errFile.get();
        PROCESS_INFORMATION process{};
        // Naming the program separately avoids a search and any doubt about spaces in its path,
        // while argv[0] still opens the command line. The creation flags are 0, so the block is
        // read as ANSI text, which is how environmentBlock builds it.
        if (!CreateProcessA(argv.at(0).c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                            block.data(), nullptr, &startup, &process))
            throw std::runtime_error("cannot start " + argv.at(0) + ": error " +
                                     std::to_string(GetLastError()));
        // Owned at once, so that both are closed even if the wait below throws.
        const Handle processHandle(process.hProcess);
        const Handle thread(process.hThread);
        if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0)
            throw std::runtime_error("cannot wait for " + argv.at(0));
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        // A code with the top bit set comes out negative: 0xC0000005 becomes -1073741819.
        result.exitCode = static_cast<int>(code);
    }
    result.out = readFile(out);
    result.err = readFile(err);
    return result;
}

} // namespace QxTest
