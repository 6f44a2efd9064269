// SPDX-License-Identifier: Apache-2.0
#include "keyfile/posixAcl.h"

#include <cstdint>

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

bool knownTag(std::uint32_t tag) {
    switch (static_cast<AclTag>(tag)) {
    case AclTag::owner:
    case AclTag::user:
    case AclTag::owningGroup:
    case AclTag::group:
    case AclTag::mask:
    case AclTag::other:
        return true;
    }
    return false;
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
        if (!knownTag(tag) || permissions > 7) {
            entries.clear();
            return false;
        }
        entries.push_back(
            AclEntry{static_cast<AclTag>(tag), permissions, littleEndian(value, at + 4, 4)});
    }
    return true;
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
