// SPDX-License-Identifier: Apache-2.0
// What the words need to know that the library never asks: who this process is with all its
// groups, the names of users and groups (the user and group databases, so perhaps a name
// service), and what the directories on a path allow, ACLs included. POSIX answers; on Windows
// every function reports nothing.
#ifndef QX_PLEMVAR_EXPLAIN_LOOKUPS_H
#define QX_PLEMVAR_EXPLAIN_LOOKUPS_H

#include <string>
#include <vector>

namespace Qx {
namespace PlemvarExplain {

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

// Whether this process may search the directory, or read the file, at `path` (the kernel's
// answer for the effective identity). 0, or the errno value.
int maySearch(const std::string& path);
int mayRead(const std::string& path);

// Whether `path` itself is a symbolic link, and where it leads.
bool isSymbolicLink(const std::string& path, std::string& target);

// The raw access ACL attribute of the file or directory at `path`, links followed: 0, or the
// errno value (ENODATA where it has none, ENOTSUP where its file system keeps none). Read by
// path, which needs no permission on the file itself.
int accessAclOf(const std::string& path, std::string& value);

} // namespace PlemvarExplain
} // namespace Qx

#endif
