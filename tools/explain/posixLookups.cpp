// SPDX-License-Identifier: Apache-2.0
// explain/lookups.h on POSIX: the user and group databases, getgroups, faccessat, readlink,
// getxattr.
#include "explain/lookups.h"

#include "keyfile/posixAcl.h"

#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>

namespace Qx {
namespace PlemvarExplain {

namespace {

// Database entries are small; a bound keeps a broken name service from taking all memory.
constexpr std::size_t maxEntryBuffer = 1 << 20;

// Shared loop for getpwuid_r and getgrgid_r, which differ only in entry type and name field. The
// name points into the local buffer, so it is returned as a string copy. A failed lookup and an
// unknown id both give an empty string.
template <typename Entry, typename Lookup>
std::string nameOf(unsigned id, Lookup lookup, char* Entry::*field) {
    std::vector<char> buffer(1024);
    for (;;) {
        Entry entry{};
        Entry* found = nullptr;
        const int error = lookup(id, &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means that the entry did not fit. The buffer grows from 1024 by fours and reaches
        // the bound exactly after five steps; an ERANGE at that size falls through to the empty
        // result.
        if (error == ERANGE && buffer.size() < maxEntryBuffer) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (error != 0 || found == nullptr || found->*field == nullptr)
            return {};
        return found->*field;
    }
}

int mayAccess(const std::string& path, int how) {
    // AT_EACCESS makes the check use the effective ids; without it faccessat would go by the real
    // ones.
    return faccessat(AT_FDCWD, path.c_str(), how, AT_EACCESS) == 0 ? 0 : errno;
}

} // namespace

bool Identity::inGroup(unsigned id) const {
    return std::find(groups.begin(), groups.end(), id) != groups.end();
}

Identity processIdentity() {
    Identity identity;
    identity.user = static_cast<unsigned>(geteuid());
    identity.group = static_cast<unsigned>(getegid());
    identity.groups.push_back(identity.group);
    // A size of zero only asks for the number of groups. If the second call fails it returns -1,
    // the loop does not run and the effective group alone remains.
    const int count = getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> supplementary(static_cast<std::size_t>(count));
        const int got = getgroups(count, supplementary.data());
        for (int i = 0; i < got; ++i) {
            const unsigned id = static_cast<unsigned>(supplementary[static_cast<std::size_t>(i)]);
            // The system's list may contain the effective group as well, which is already in first
            // place.
            if (!identity.inGroup(id))
                identity.groups.push_back(id);
        }
    }
    return identity;
}

std::string userName(unsigned id) {
    return nameOf<passwd>(
        id,
        [](unsigned uid, passwd* entry, char* buffer, std::size_t size, passwd** found) {
            return getpwuid_r(static_cast<uid_t>(uid), entry, buffer, size, found);
        },
        &passwd::pw_name);
}

std::string groupName(unsigned id) {
    return nameOf<group>(
        id,
        [](unsigned gid, group* entry, char* buffer, std::size_t size, group** found) {
            return getgrgid_r(static_cast<gid_t>(gid), entry, buffer, size, found);
        },
        &group::gr_name);
}

int maySearch(const std::string& path) {
    return mayAccess(path, X_OK);
}

int mayRead(const std::string& path) {
    return mayAccess(path, R_OK);
}

bool isSymbolicLink(const std::string& path, std::string& target) {
    std::vector<char> buffer(4096);
    const ssize_t got = readlink(path.c_str(), buffer.data(), buffer.size());
    // A missing path and a file that is not a link both end here, with target left unchanged.
    if (got < 0)
        return false;
    // readlink writes no terminating zero, so the length has to come from its result.
    target.assign(buffer.data(), static_cast<std::size_t>(got));
    return true;
}

int accessAclOf(const std::string& path, std::string& value) {
    // An ACL of the most entries a file system keeps is well under this.
    std::vector<char> buffer(64 * 1024);
    const ssize_t got =
        getxattr(path.c_str(), PlemvarDecrypt::accessAclAttribute, buffer.data(), buffer.size());
    // An attribute larger than the buffer fails with ERANGE, which hasAcl counts as an ACL being
    // present.
    if (got < 0)
        return errno;
    // The attribute is binary and may hold zero bytes, so it is copied by length.
    value.assign(buffer.data(), static_cast<std::size_t>(got));
    return 0;
}

} // namespace PlemvarExplain
} // namespace Qx
