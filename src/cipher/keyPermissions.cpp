// SPDX-License-Identifier: Apache-2.0
#include "cipher/keyPermissions.h"

#include "cipher/keyAdvice.h"
#include "cipher/posixAcl.h"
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
// - Nobody but the owner may change it, and nobody may run it: a key is not a program.
// The access ACL, where there is one, is held to the same: a named user only for this process's
// user or root, reading; a named group as the owning group. The mask limits both and the owning
// group, as the kernel applies it; the mode's group bits are then the mask, not the group's.

namespace {

constexpr unsigned readBit = 4;
constexpr unsigned writeBit = 2;
constexpr unsigned runBit = 1;

struct Grant {
    AclTag who;
    unsigned id;
    unsigned permissions;
};

KeyFileStatus tooOpen(std::string reason) {
    return KeyFileStatus{KeyFileError::tooOpen, std::move(reason)};
}

// "read", "read and changed", "read, changed and run"
std::string permissionWords(unsigned permissions, bool passive) {
    std::vector<std::string> words;
    if (permissions & readBit)
        words.push_back("read");
    if (permissions & writeBit)
        words.push_back(passive ? "changed" : "change");
    if (permissions & runBit)
        words.push_back("run");
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i)
        text += (i == 0 ? "" : i + 1 == words.size() ? " and " : ", ") + words[i];
    return text;
}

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
    const platform::Identity host = platform::processIdentity();
    // Names come from the user and group databases, which may mean a name service: asked only
    // for a refusal, never on the way to a usable key.
    const auto seen = [&] {
        return " (" + factsText(facts) + ")";
    };
    const auto fix = [&] {
        return "; " +
               permissionFix(path, facts, host, keySourceOf(path, platform::onReadOnlyMount(file)));
    };
    const std::string aclFix = "; remove its ACL with: setfacl -b " + path;

    if (facts.owner != host.user && facts.owner != 0)
        return tooOpen(path + " is owned by " + userText(facts.owner) + " rather than " +
                       (host.user == 0
                            ? "root, this process's user"
                            : "this process's user " + userText(host.user) + " or root") +
                       ": its owner may read and replace the key" + seen() + fix());

    std::vector<Grant> grants;
    if (!grantsOf(facts, file, grants))
        return tooOpen(path + " has an access ACL that cannot be read, which may let others in" +
                       seen() + aclFix);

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
                return tooOpen(path + " may be " + permissionWords(permissions, true) +
                               " by everyone" + seen() + fix());
            break;
        case AclTag::user:
            if (grant.id == facts.owner)
                break; // the owner's own entry never applies
            if ((permissions & ~readBit) != 0 ||
                ((permissions & readBit) && grant.id != host.user && grant.id != 0))
                return tooOpen(path + " lets user " + userText(grant.id) + " " +
                               permissionWords(permissions, false) + " it through its ACL" +
                               seen() + aclFix);
            break;
        case AclTag::owningGroup:
        case AclTag::group: {
            const bool changes = (permissions & ~readBit) != 0;
            if (!changes && !((permissions & readBit) && facts.owner != 0))
                break;
            const bool named = grant.who == AclTag::group;
            const std::string who = named ? "group " + groupText(grant.id) + " through its ACL"
                                          : "its group " + groupArgument(grant.id);
            const std::string how = named ? aclFix : fix();
            if (changes)
                return tooOpen(path + " may be " + permissionWords(permissions & ~readBit, true) +
                               " by " + who + seen() + how);
            return tooOpen(path + " may be read by " + who +
                           ", and only a file root owns may be read by a group" + seen() + how);
        }
        }
    }
    return {};
}

#endif

} // namespace PlemvarDecrypt
} // namespace Qx
