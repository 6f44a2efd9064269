// SPDX-License-Identifier: Apache-2.0
#include "keyfile/keyPermissions.h"

#include "keyfile/posixAcl.h"
#include "platform/accessFacts.h"

#include <algorithm>
#include <cerrno>
#include <vector>

namespace Qx {
namespace PlemvarDecrypt {

#if defined(_WIN32)

// Windows has no mode bits: the key file is protected by its ACL, which is the administrator's.
KeyFileStatus checkPermissions(const std::string&, const platform::FileFacts&,
                               const platform::OpenFile&) {
    return {};
}

#else

// The rule, the one servers apply to their own key files, and why:
// - The owner must be this process's user or root: an owner can read the key, change its mode
//   and replace it, so any other owner is a reader and a writer nobody chose.
// - Nobody but the owner, root and this process's user may read it: others never, and a group
//   only where root owns the file. Root owning and a service's group reading is how an
//   administrator hands a key to a service that does not run as root; a group on a file some
//   user owns is whoever that user lets in.
// - Nobody but the owner may change or run it: a key is not a program.
// Only what the group and others may do counts: the owner's bits and the set-user-ID,
// set-group-ID and sticky bits are not looked at (0700 passes), as OpenSSH and PostgreSQL check
// their key files.
// The access ACL, where there is one, is held to the same: a named user only for this process's
// user or root, reading; a named group as the owning group. The mask limits both and the owning
// group, as the kernel applies it; the mode's group bits are then the mask, not the group's.

namespace {

constexpr unsigned readBit = 4;

using Grant = AclGrant;

// What the file grants, from its ACL where it has one, from its mode otherwise.
bool grantsOf(const platform::FileFacts& facts, const platform::OpenFile& file,
              std::vector<Grant>& grants) {
    grants.clear();
    std::string value;
    const int error = platform::readAttribute(file, accessAclAttribute, value);
    std::vector<AclEntry> entries;
    if (error == 0 && parseAccessAcl(value, entries)) {
        if (!agreesWithMode(entries, facts.mode))
            return false;
        for (const AclEntry& entry : entries) {
            if (entry.tag == AclTag::mask)
                continue;
            const unsigned id = entry.tag == AclTag::owner         ? facts.owner
                                : entry.tag == AclTag::owningGroup ? facts.group
                                                                   : entry.id;
            grants.push_back(Grant{entry.tag, id, effectivePermissions(entry, entries)});
        }
        return true;
    }
    if (error == 0 || (error != ENODATA && error != ENOTSUP))
        return false; // an ACL that cannot be read may grant anything
    grants = {Grant{AclTag::owner, facts.owner, (facts.mode >> 6) & 7u},
              Grant{AclTag::owningGroup, facts.group, (facts.mode >> 3) & 7u},
              Grant{AclTag::other, 0, facts.mode & 7u}};
    return true;
}

} // namespace

KeyFileStatus checkPermissions(const std::string& path, const platform::FileFacts& facts,
                               const platform::OpenFile& file) {
    const unsigned hostUser = platform::effectiveUser();
    // No names are looked up and no text is made: the tools word the refusal from these facts.
    const auto tooOpen = [&](Refusal refusal, const Grant& grant = {}) {
        KeyFileStatus status = refused(refusal, path);
        status.file = facts;
        status.readOnlyMount = platform::onReadOnlyMount(file);
        status.grant = grant;
        return status;
    };

    if (facts.owner != hostUser && facts.owner != 0)
        return tooOpen(Refusal::ownerNotAllowed);

    std::vector<Grant> grants;
    if (!grantsOf(facts, file, grants))
        return tooOpen(Refusal::aclUnreadable);

    // Everyone first: that is the widest opening, and the one to tell.
    for (std::size_t i = 1; i < grants.size(); ++i)
        if (grants[i].who == AclTag::other)
            std::rotate(grants.begin(), grants.begin() + static_cast<std::ptrdiff_t>(i),
                        grants.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    for (const Grant& grant : grants) {
        const unsigned permissions = grant.permissions;
        switch (grant.who) {
        case AclTag::owner:
        case AclTag::mask:
            break;
        case AclTag::other:
            if (permissions != 0)
                return tooOpen(Refusal::everyoneMay, grant);
            break;
        case AclTag::user:
            if (grant.id == facts.owner)
                break; // the owner's own entry never applies
            if ((permissions & ~readBit) != 0 ||
                ((permissions & readBit) && grant.id != hostUser && grant.id != 0))
                return tooOpen(Refusal::userThroughAcl, grant);
            break;
        case AclTag::owningGroup:
        case AclTag::group: {
            const bool changes = (permissions & ~readBit) != 0;
            if (!changes && !((permissions & readBit) && facts.owner != 0))
                break;
            return tooOpen(changes ? Refusal::groupMayChange : Refusal::groupMayRead, grant);
        }
        }
    }
    return {};
}

#endif

} // namespace PlemvarDecrypt
} // namespace Qx
