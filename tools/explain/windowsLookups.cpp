// SPDX-License-Identifier: Apache-2.0
// explain/lookups.h on Windows, where nothing is looked up.
#include "explain/lookups.h"

#include <algorithm>
#include <cerrno>

// Windows protects the key file by its ACL, which is the administrator's: nothing here is
// looked at, and a refusal is told by the error alone.
namespace Qx {
namespace PlemvarExplain {

bool Identity::inGroup(unsigned id) const {
    return std::find(groups.begin(), groups.end(), id) != groups.end();
}

Identity processIdentity() {
    return {};
}

std::string userName(unsigned) {
    return {};
}

std::string groupName(unsigned) {
    return {};
}

int maySearch(const std::string&) {
    return 0;
}

int mayRead(const std::string&) {
    return 0;
}

bool isSymbolicLink(const std::string&, std::string&) {
    return false;
}

int accessAclOf(const std::string&, std::string&) {
    return ENOTSUP;
}

} // namespace PlemvarExplain
} // namespace Qx
