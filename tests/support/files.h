// SPDX-License-Identifier: Apache-2.0
// Scratch files for tests.
#ifndef QX_TEST_FILES_H
#define QX_TEST_FILES_H

#include <string>
#include <sys/types.h>

namespace QxTest {

// A fresh directory under the system's temporary directory, removed with all it holds.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes `bytes` to `path` and gives it exactly `mode`; returns `path`.
std::string writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0600);
std::string readFile(const std::string& path);

} // namespace QxTest

#endif
