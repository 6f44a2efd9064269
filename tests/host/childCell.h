// SPDX-License-Identifier: Apache-2.0
// One cell of host conditions in a forked child of the test: its priorities, affinity and
// crashes stay there, and a hang is ended by the parent. The child reports in lines.
#ifndef QX_TEST_HOST_CHILD_CELL_H
#define QX_TEST_HOST_CHILD_CELL_H

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace QxTest {

// The child's side: any thread may report.
class CellReport {
public:
    explicit CellReport(int fd) : fd_(fd) {}
    void fail(const std::string& what) { send('F', what); }
    void skip(const std::string& why) { send('S', why); }
    void note(const std::string& what) { send('N', what); }
    // For a child of the cell's own: it must not hold the parent's pipe open.
    void closeInChild() const;

private:
    void send(char kind, const std::string& text);
    std::mutex mutex_;
    int fd_;
};

struct CellOutcome {
    std::vector<std::string> failures, notes;
    std::optional<std::string> skipped;
    std::string ending; // empty when the child exited with 0
};

// Runs `cell` in a child; one that does not end within `limit` is killed and said to hang.
CellOutcome runInChild(const std::function<void(CellReport&)>& cell, std::chrono::seconds limit);

} // namespace QxTest

#endif
