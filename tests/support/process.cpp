// SPDX-License-Identifier: Apache-2.0
// POSIX; processWindows.cpp is the Windows twin.
#include "process.h"

#include "files.h"

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace QxTest {

namespace {

[[noreturn]] void fail(const std::string& what, int error) {
    throw std::runtime_error(what + ": " + std::strerror(error));
}

// Starts `argv` with standard input read from the file `in`, standard error written to the file
// `err`, and standard output written to the file `out` or, where that is empty, to `outFd`.
pid_t spawn(const std::vector<std::string>& argv, const Environment& environment,
            const std::string& in, const std::string& out, int outFd, const std::string& err) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable(*entry);
        if (environment.count(variable.substr(0, variable.find('='))) == 0)
            variables.push_back(variable);
    }
    for (const auto& [name, value] : environment)
        if (value)
            variables.push_back(name + "=" + *value);

    std::vector<char*> argPointers, envPointers;
    for (const std::string& arg : argv)
        argPointers.push_back(const_cast<char*>(arg.c_str()));
    argPointers.push_back(nullptr);
    for (const std::string& variable : variables)
        envPointers.push_back(const_cast<char*>(variable.c_str()));
    envPointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    if (out.empty())
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv.at(0).c_str(), &actions, nullptr, argPointers.data(),
                                    envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        fail("cannot start " + argv.at(0), spawned);
    return pid;
}

int exitCodeOf(pid_t pid, const std::string& program) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            fail("cannot wait for " + program, errno);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Both ends of a pipe, or the master and the slave of a pseudo-terminal, closed on exec and on
// leaving.
struct Channel {
    int reader = -1;
    int writer = -1;

    explicit Channel(OutputTo output) {
        if (output == OutputTo::pipe) {
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0)
                fail("cannot make a pipe", errno);
            reader = ends[0];
            writer = ends[1];
            return;
        }
        if (openpty(&reader, &writer, nullptr, nullptr, nullptr) != 0)
            fail("cannot open a pseudo-terminal", errno);
        fcntl(reader, F_SETFD, FD_CLOEXEC);
        fcntl(writer, F_SETFD, FD_CLOEXEC);
        // Raw: the bytes as the program wrote them, with no CR put before each LF.
        termios mode{};
        if (tcgetattr(writer, &mode) != 0)
            fail("cannot read the pseudo-terminal's mode", errno);
        cfmakeraw(&mode);
        if (tcsetattr(writer, TCSANOW, &mode) != 0)
            fail("cannot set the pseudo-terminal's mode", errno);
    }
    ~Channel() {
        closeWrite();
        ::close(reader);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    void closeWrite() {
        if (writer >= 0)
            ::close(writer);
        writer = -1;
    }

    // All that comes, until every writer has gone: a pipe's end of file, a pseudo-terminal's
    // EIO once its last slave is closed.
    std::string readAll() const {
        std::string bytes;
        char buffer[4096];
        while (true) {
            const ssize_t got = ::read(reader, buffer, sizeof buffer);
            if (got > 0)
                bytes.append(buffer, static_cast<std::size_t>(got));
            else if (got == 0 || errno == EIO)
                return bytes;
            else if (errno != EINTR)
                fail("cannot read the program's output", errno);
        }
    }
};

} // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const Environment& environment,
                         const std::string& input) {
    // Files, not pipes: nothing can fill up and stall either side.
    const TempDir dir;
    const std::string in = writeFile(dir.file("in"), input);
    const std::string out = dir.file("out");
    const std::string err = dir.file("err");
    const pid_t pid = spawn(argv, environment, in, out, -1, err);
    ProcessResult result;
    result.exitCode = exitCodeOf(pid, argv.at(0));
    result.out = readFile(out);
    result.err = readFile(err);
    return result;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const Environment& environment,
                         const std::string& input, OutputTo output) {
    const TempDir dir;
    const std::string in = writeFile(dir.file("in"), input);
    const std::string err = dir.file("err");
    Channel channel(output);
    const pid_t pid = spawn(argv, environment, in, "", channel.writer, err);
    channel.closeWrite(); // so that the program's exit ends the output
    ProcessResult result;
    try {
        result.out = channel.readAll();
    } catch (...) {
        exitCodeOf(pid, argv.at(0));
        throw;
    }
    result.exitCode = exitCodeOf(pid, argv.at(0));
    result.err = readFile(err);
    return result;
}

} // namespace QxTest
