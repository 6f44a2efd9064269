// SPDX-License-Identifier: Apache-2.0
// For the tests that check a key as another user: qx-plemvar-decrypt and its library copied where
// any user may run them (the build tree may be closed to them), and whether a read-only mount
// can be made for a case.
#ifndef QX_TEST_TOOL_COPY_H
#define QX_TEST_TOOL_COPY_H

#include "support/files.h"
#include "support/process.h"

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

// Whether this process may mount in a mount namespace of its own (root, outside a container
// that forbids it).
inline bool canMount() {
    static const bool can = runProcess({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                        "mount -t tmpfs qx-test /mnt && mount -o remount,ro /mnt"},
                                       {}, "")
                                .exitCode == 0;
    return can;
}

} // namespace QxTest

#endif
