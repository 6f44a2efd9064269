// SPDX-License-Identifier: Apache-2.0
// POSIX; processWindows.cpp is the Windows twin.
#include "process.h"

#include "files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace QxTest {

ProcessResult runProcess(const std::vector<std::string>& argv, const Environment& environment,
                         const std::string& input) {
    // Files, not pipes: nothing can fill up and stall either side.
    const TempDir dir;
    // The input is complete on disk before the child starts, so the child sees its end of file
    // without the parent having to close anything.
    const std::string in = writeFile(dir.file("in"), input);
    const std::string out = dir.file("out");
    const std::string err = dir.file("err");

    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable(*entry);
        // Each variable named in the changes is dropped here, whether it is to be replaced or
        // removed: "PATH=/bin" is looked up as "PATH". The next loop adds back those with a value,
        // so no name occurs twice.
        if (environment.count(variable.substr(0, variable.find('='))) == 0)
            variables.push_back(variable);
    }
    for (const auto& [name, value] : environment)
        if (value)
            variables.push_back(name + "=" + *value);

    // These point into the strings of argv and variables, which must not change until posix_spawn
    // returns. It takes char* but does not write through them, hence the casts.
    std::vector<char*> argPointers, envPointers;
    for (const std::string& arg : argv)
        argPointers.push_back(const_cast<char*>(arg.c_str()));
    // Both arrays carry no length, so a null pointer has to end each.
    argPointers.push_back(nullptr);
    for (const std::string& variable : variables)
        envPointers.push_back(const_cast<char*>(variable.c_str()));
    envPointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Carried out in the child, which finds the files open as its descriptors 0, 1 and 2; the
    // parent's own stay as they are.
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] must be a path. It returns the error number
    // instead of setting errno, which is why spawned goes to strerror.
    const int spawned = posix_spawn(&pid, argv.at(0).c_str(), &actions, nullptr, argPointers.data(),
                                    envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error("cannot start " + argv.at(0) + ": " + std::strerror(spawned));

    int status = 0;
    // A signal handled in the parent can interrupt the wait with EINTR; the child is still running
    // then, so wait again.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw std::runtime_error("cannot wait for " + argv.at(0) + ": " + std::strerror(errno));
    }
    ProcessResult result;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read only after the child has ended, and before dir removes the files on return.
    result.out = readFile(out);
    result.err = readFile(err);
    return result;
}

} // namespace QxTest
