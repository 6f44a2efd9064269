// SPDX-License-Identifier: Apache-2.0
#include "host/childCell.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace QxTest {

// Runs a cell in a forked child and turns what it writes to a pipe, and how it ended, into a
// CellOutcome. Each report is a line whose first character is its kind; the parent collects bytes
// until end of file or the deadline, reaps the child and then parses. End of file comes once every
// copy of the write end is closed, so the parent closes its own after the fork and a child forked
// by the cell has to call closeInChild.
void CellReport::closeInChild() const {
    close(fd_);
}

void CellReport::send(char kind, const std::string& text) {
    std::string line(1, kind);
    // A newline ends a report, so one inside the text becomes a space: "a" and "b" on two lines
    // are sent by fail() as "Fa b".
    for (const char c : text)
        line += c == '\n' ? ' ' : c;
    line += '\n';
    // Held for the whole line, since write may take only part of it and another thread's report
    // must not get in between.
    const std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t sent = 0; sent < line.size();) {
        const ssize_t wrote = write(fd_, line.data() + sent, line.size() - sent);
        if (wrote < 0 && errno != EINTR)
            return;
        sent += wrote > 0 ? static_cast<std::size_t>(wrote) : 0;
    }
}

namespace {

void addLines(const std::string& text, CellOutcome& outcome) {
    std::size_t start = 0;
    // Text after the last newline is dropped: it is the start of a report the child did not
    // finish.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string body = text.substr(start + 1, end - start - 1);
        switch (text[start]) {
        case 'F':
            outcome.failures.push_back(body);
            break;
        case 'S':
            outcome.skipped = body;
            break;
        default:
            outcome.notes.push_back(body);
        }
    }
}

} // namespace

CellOutcome runInChild(const std::function<void(CellReport&)>& cell, std::chrono::seconds limit) {
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    // Empties the stdio buffers before the fork, or the child would inherit unwritten output and
    // print it a second time if it flushed.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (child == 0) {
        close(fds[0]);
        {
            CellReport report(fds[1]);
            try {
                cell(report);
            } catch (const std::exception& e) {
                report.fail(std::string("the cell threw: ") + e.what());
            }
        }
        // Nothing of the test runner's own exit: the parent reports.
        _exit(0);
    }
    close(fds[1]);
    CellOutcome outcome;
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool hung = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            hung = true;
            break;
        }
        pollfd wanted{fds[0], POLLIN, 0};
        const int ready = poll(&wanted, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        // A timeout goes back to the top, where the deadline decides.
        if (ready <= 0)
            continue;
        char chunk[4096];
        const ssize_t got = read(fds[0], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    if (hung)
        kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    addLines(text, outcome);
    // Tested first, as the parent's own SIGKILL would otherwise be reported as signal 9.
    if (hung)
        outcome.ending = "hung: killed after " + std::to_string(limit.count()) + " s";
    else if (WIFSIGNALED(status))
        outcome.ending = std::string("killed by signal ") + std::to_string(WTERMSIG(status)) +
                         " (" + strsignal(WTERMSIG(status)) + ")";
    else if (WEXITSTATUS(status) != 0)
        outcome.ending = "exited with " + std::to_string(WEXITSTATUS(status));
    return outcome;
}

} // namespace QxTest
