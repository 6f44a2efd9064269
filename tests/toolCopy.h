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

// Why this process may not mount in a mount namespace of its own (not root, a container or a
// chroot that forbids it), in unshare's words; empty where it may.
inline const std::string& mountRefusal() {
    static const std::string why = [] {
        const ProcessResult run =
            runProcess({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                        "mount -t tmpfs qx-test /mnt && mount -o remount,ro /mnt"},
                       {}, "");
        if (run.exitCode == 0)
            return std::string();
        std::string said = run.err.substr(0, run.err.find('\n'));
        if (said.empty())
            said = "exit status " + std::to_string(run.exitCode);
        return "cannot mount in a mount namespace of its own here (unshare -m needs root, and / "
               "a mount point, which a chroot's is not): " +
               said;
    }();
    return why;
}

inline bool canMount() {
    return mountRefusal().empty();
}

} // namespace QxTest

#endif
