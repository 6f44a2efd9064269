// SPDX-License-Identifier: Apache-2.0
// Who this process is and what the file system says about access, for the permission rule and
// for explaining a refusal. POSIX answers; on Windows every function reports nothing.
#ifndef QX_PLEMVAR_PLATFORM_ACCESS_FACTS_H
#define QX_PLEMVAR_PLATFORM_ACCESS_FACTS_H

#include "platform/keyFileAccess.h"

#include <string>
#include <vector>

namespace Qx {
namespace PlemvarDecrypt {
namespace platform {

// The identity file access is checked against: the effective user and group, and the
// supplementary groups.
struct Identity {
    unsigned user = 0;
    unsigned group = 0;
    std::vector<unsigned> groups; // the effective group first, then the supplementary ones

    bool inGroup(unsigned id) const;
};

Identity processIdentity();

// Names from the user and group databases; empty where there is none.
std::string userName(unsigned id);
std::string groupName(unsigned id);

// The raw value of the open file's extended attribute `name` in `value`. Returns 0, or the
// errno value: ENODATA where the file has no such attribute, ENOTSUP where its file system
// keeps none.
int readAttribute(const OpenFile& file, const char* name, std::string& value);

// Whether the open file's file system is mounted read-only.
bool onReadOnlyMount(const OpenFile& file);

// Whether this process may search the directory, or read the file, at `path` (the kernel's
// answer for the effective identity). 0, or the errno value.
int maySearch(const std::string& path);
int mayRead(const std::string& path);

// Whether `path` itself is a symbolic link, and where it leads.
bool isSymbolicLink(const std::string& path, std::string& target);

} // namespace platform
} // namespace PlemvarDecrypt
} // namespace Qx

#endif
