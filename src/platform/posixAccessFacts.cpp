// SPDX-License-Identifier: Apache-2.0
// platform/accessFacts.h on POSIX: geteuid, the ACL attribute through fgetxattr, fstatvfs.
#include "platform/accessFacts.h"

#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

namespace Qx {
namespace PlemvarDecrypt {
namespace platform {

unsigned effectiveUser() {
    return static_cast<unsigned>(geteuid());
}

int readAttribute(const OpenFile& file, const char* name, std::string& value) {
    // An ACL attribute is a few dozen bytes; retry if it grows between the two calls.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size = fgetxattr(file.descriptor(), name, nullptr, 0);
        if (size < 0)
            return errno == ENOTSUP || errno == EOPNOTSUPP ? ENOTSUP : errno;
        value.assign(static_cast<std::size_t>(size), '\0');
        const ssize_t got = fgetxattr(file.descriptor(), name, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return 0;
        }
        if (errno != ERANGE)
            return errno;
    }
    return ERANGE;
}

bool onReadOnlyMount(const OpenFile& file) {
    struct statvfs info {};
    return fstatvfs(file.descriptor(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

} // namespace platform
} // namespace PlemvarDecrypt
} // namespace Qx
