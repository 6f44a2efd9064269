// SPDX-License-Identifier: Apache-2.0
// platform/accessFacts.h on Windows, where the permission rule does not apply.
#include "platform/accessFacts.h"

#include <cerrno>

// Windows protects the key file by its ACL, which is the administrator's: nothing here is
// looked at, and the permission rule does not apply.
namespace Qx {
namespace PlemvarDecrypt {
namespace platform {

unsigned effectiveUser() {
    return 0;
}

int readAttribute(const OpenFile&, const char*, std::string&) {
    return ENOTSUP;
}

bool onReadOnlyMount(const OpenFile&) {
    return false;
}

} // namespace platform
} // namespace PlemvarDecrypt
} // namespace Qx
