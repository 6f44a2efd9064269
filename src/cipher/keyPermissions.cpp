#include "cipher/keyPermissions.h"

#include <cstdio>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace Qx {
namespace PlemvarDecrypt {

#if defined(_WIN32)

// Windows has no mode bits: the key file is protected by its ACL, which is the administrator's.
KeyFileStatus checkPermissions(const std::string&, const platform::FileFacts&,
                               const platform::OpenFile&) {
    return {};
}

#else

namespace {

std::string modeText(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777u);
    return text;
}

KeyFileStatus tooOpen(std::string reason) {
    return KeyFileStatus{KeyFileError::tooOpen, std::move(reason)};
}

} // namespace

// The rule servers apply to their own key files: nothing for others, nothing but reading for
// the group, and group reading only where root owns the file.
KeyFileStatus checkPermissions(const std::string& path, const platform::FileFacts& facts,
                               const platform::OpenFile&) {
    const unsigned mode = facts.mode;
    const std::string fix = "; make it private with: chmod 600 " + path;
    if (mode & S_IRWXO)
        return tooOpen(path + " may be read or changed by others (mode " + modeText(mode) + ")" +
                       fix);
    if (mode & (S_IWGRP | S_IXGRP))
        return tooOpen(path + " may be changed or run by its group (mode " + modeText(mode) + ")" +
                       fix);
    if ((mode & S_IRGRP) && facts.owner != 0)
        return tooOpen(path + " may be read by its group and is not owned by root (mode " +
                       modeText(mode) + ")" + fix);
    return {};
}

#endif

} // namespace PlemvarDecrypt
} // namespace Qx
