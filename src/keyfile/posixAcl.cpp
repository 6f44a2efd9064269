// SPDX-License-Identifier: Apache-2.0
#include "keyfile/posixAcl.h"

#include <cstdint>
#include <vector>

namespace Qx {
namespace PlemvarDecrypt {

namespace {

constexpr std::uint32_t aclVersion = 2;
constexpr std::size_t headerSize = 4;
constexpr std::size_t entrySize = 8;

std::uint32_t littleEndian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = width; i-- > 0;)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

constexpr std::uint32_t undefinedId = 0xffffffff;

// The kernel's own check of an ACL (posix_acl_valid), which every ACL it writes passes: the
// owner, named users, the owning group, named groups, the mask, others, in that order; each of
// the four single tags once, each named id once; a mask wherever there are named entries. An
// attribute that fails it came from elsewhere (an image, a network or FUSE file system), and
// the kernel's reading of it need not be this parser's: where a mask stands decides what it
// limits.
bool validAsTheKernelChecks(const std::vector<AclEntry>& entries) {
    enum class Next { owner, user, group, other, done } next = Next::owner;
    bool named = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const AclEntry& entry = entries[i];
        switch (entry.tag) {
        case AclTag::owner:
            if (next != Next::owner)
                return false;
            next = Next::user;
            break;
        case AclTag::user:
        case AclTag::group:
            if (next != (entry.tag == AclTag::user ? Next::user : Next::group) ||
                entry.id == undefinedId)
                return false;
            for (std::size_t j = 0; j < i; ++j)
                if (entries[j].tag == entry.tag && entries[j].id == entry.id)
                    return false;
            named = true;
            break;
        case AclTag::owningGroup:
            if (next != Next::user)
                return false;
            next = Next::group;
            break;
        case AclTag::mask:
            if (next != Next::group)
                return false;
            next = Next::other;
            break;
        case AclTag::other:
            if (next != Next::other && (next != Next::group || named))
                return false;
            next = Next::done;
            break;
        default:
            return false;
        }
    }
    return next == Next::done;
}

} // namespace

bool parseAccessAcl(std::string_view value, std::vector<AclEntry>& entries) {
    entries.clear();
    if (value.size() < headerSize || (value.size() - headerSize) % entrySize != 0 ||
        littleEndian(value, 0, 4) != aclVersion)
        return false;
    for (std::size_t at = headerSize; at < value.size(); at += entrySize) {
        const std::uint32_t tag = littleEndian(value, at, 2);
        const std::uint32_t permissions = littleEndian(value, at + 2, 2);
        if (permissions > 7) {
            entries.clear();
            return false;
        }
        entries.push_back(
            AclEntry{static_cast<AclTag>(tag), permissions, littleEndian(value, at + 4, 4)});
    }
    if (!validAsTheKernelChecks(entries)) {
        entries.clear();
        return false;
    }
    return true;
}

bool agreesWithMode(const std::vector<AclEntry>& entries, unsigned mode) {
    const auto bits = [&](AclTag tag) {
        for (const AclEntry& entry : entries)
            if (entry.tag == tag)
                return static_cast<int>(entry.permissions);
        return -1;
    };
    const int groupBits = bits(AclTag::mask) >= 0 ? bits(AclTag::mask) : bits(AclTag::owningGroup);
    return bits(AclTag::owner) == static_cast<int>((mode >> 6) & 7u) &&
           groupBits == static_cast<int>((mode >> 3) & 7u) &&
           bits(AclTag::other) == static_cast<int>(mode & 7u);
}

unsigned effectivePermissions(const AclEntry& entry, const std::vector<AclEntry>& entries) {
    if (entry.tag == AclTag::owner || entry.tag == AclTag::other || entry.tag == AclTag::mask)
        return entry.permissions;
    for (const AclEntry& other : entries)
        if (other.tag == AclTag::mask)
            return entry.permissions & other.permissions;
    return entry.permissions;
}

} // namespace PlemvarDecrypt
} // namespace Qx
