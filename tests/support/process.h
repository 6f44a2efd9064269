// SPDX-License-Identifier: Apache-2.0
// Runs a program in a process of its own: the key setting is read once per process, so tests
// of other settings need fresh processes.
#ifndef QX_TEST_PROCESS_H
#define QX_TEST_PROCESS_H

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace QxTest {

struct ProcessResult {
    int exitCode = -1; // -1 when killed by a signal
    std::string out;
    std::string err;
};

// Environment changes: a value sets the variable, std::nullopt removes it.
using Environment = std::map<std::string, std::optional<std::string>>;

ProcessResult runProcess(const std::vector<std::string>& argv, const Environment& environment,
                         const std::string& input);

#if !defined(_WIN32)
enum class OutputTo { pipe, terminal };

// As above, with standard output on a pipe or on a pseudo-terminal (raw: bytes as written, no
// CR added), read while the program runs.
ProcessResult runProcess(const std::vector<std::string>& argv, const Environment& environment,
                         const std::string& input, OutputTo output);
#endif

} // namespace QxTest

#endif
