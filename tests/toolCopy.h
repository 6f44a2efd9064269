// SPDX-License-Identifier: Apache-2.0
// qx-plemvar-decrypt and its library copied where any user may run them, for the tests that
// check a key as another user: the build tree may be closed to them.
#ifndef QX_TEST_TOOL_COPY_H
#define QX_TEST_TOOL_COPY_H

#include "support/files.h"

#include <filesystem>
#include <string>

namespace QxTest {

struct ToolCopy {
    TempDir dir;
    std::string tool;
    ToolCopy() {
        namespace fs = std::filesystem;
        fs::permissions(dir.path(), fs::perms(0755));
        tool = dir.file("qx-plemvar-decrypt");
        fs::copy_file(QX_TEST_DECRYPT_TOOL, tool);
        fs::copy_file(QX_TEST_LIBRARY_FILE, dir.file(QX_TEST_LIBRARY_SONAME));
        fs::permissions(tool, fs::perms(0755));
        fs::permissions(dir.file(QX_TEST_LIBRARY_SONAME), fs::perms(0755));
    }
};

inline const ToolCopy& toolCopy() {
    static const ToolCopy copy;
    return copy;
}

} // namespace QxTest

#endif
