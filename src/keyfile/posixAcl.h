// SPDX-License-Identifier: Apache-2.0
// The access ACL as Linux keeps it in the `system.posix_acl_access` attribute. Read from the
// attribute rather than through libacl, so that the library needs no other library to run.
#ifndef QX_PLEMVAR_KEYFILE_POSIX_ACL_H
#define QX_PLEMVAR_KEYFILE_POSIX_ACL_H

#include <string_view>
#include <vector>

namespace Qx {
namespace PlemvarDecrypt {

inline constexpr const char* accessAclAttribute = "system.posix_acl_access";

enum class AclTag : unsigned {
    owner = 0x01,       // ACL_USER_OBJ
    user = 0x02,        // ACL_USER
    owningGroup = 0x04, // ACL_GROUP_OBJ
    group = 0x08,       // ACL_GROUP
    mask = 0x10,        // ACL_MASK
    other = 0x20,       // ACL_OTHER
};

struct AclEntry {
    AclTag tag;
    unsigned permissions; // 4 read, 2 write, 1 execute, as written: before the mask
    unsigned id;          // the user or group of a user or group entry
};

// The entries of the attribute's value, or false where it is not a well-formed version 2 ACL
// (little-endian: a 32-bit version, then 8 bytes per entry: 16-bit tag and permissions, 32-bit
// id) that the kernel itself would accept: entries in order, each once, a mask where needed.
bool parseAccessAcl(std::string_view value, std::vector<AclEntry>& entries);

// Whether the mode's bits are the ACL's owner, mask (the owning group without one) and others.
// The kernel keeps them in step, and checks the owner, and everyone while the group bits are 0,
// by the mode alone: an ACL that disagrees is read by neither rule.
bool agreesWithMode(const std::vector<AclEntry>& entries, unsigned mode);

// What an entry grants once the mask applies, as the kernel checks it: the mask limits named
// users and groups and the owning group, never the owner or others.
unsigned effectivePermissions(const AclEntry& entry, const std::vector<AclEntry>& entries);

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
