// SPDX-License-Identifier: Apache-2.0
#include "keyfile/posixAcl.h"

#include "support/namedBytes.h"

#include <gtest/gtest.h>

#include <string>

using namespace Qx::PlemvarDecrypt;

namespace {

// The attribute's bytes as the kernel writes them: version 2, then tag, permissions, id.
std::string attribute(std::initializer_list<AclEntry> entries, unsigned version = 2) {
    // Nothing here checks, sorts or completes the entries, so the malformed cases can be built
    // with the same helper as the good ones. An empty list leaves the four header bytes alone, and
    // three entries make 4 + 3 * 8 = 28 bytes.
    std::string bytes;
    // Appends the low width bytes of value, lowest byte first whatever the host's own byte order.
    // put(70000, 4), which is 0x11170, gives 70 11 01 00.
    const auto put = [&](unsigned value, int width) {
        // The widths used here are at most 4, so the shift stops at 24. A shift by the full width
        // of a 32-bit unsigned would be undefined.
        for (int i = 0; i < width; ++i)
            bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    };
    put(version, 4);
    for (const AclEntry& entry : entries) {
        // The tag goes out as its bare number, so a value cast to AclTag that names no tag, such
        // as 0x40, is written as 40 00 for the parser to judge.
        put(static_cast<unsigned>(entry.tag), 2);
        put(entry.permissions, 2);
        put(entry.id, 4);
    }
    return bytes;
}

// The id written for entries that name no one: the owner, the owning group, the mask and the
// others. It comes out as four ff bytes. On a named user or group it means that the id is missing,
// which the NamedUserWithoutId case expects to be refused.
constexpr unsigned undefinedId = 0xffffffff;

// One entry of every kind, with ids chosen for their width: 70000 does not fit in 16 bits, so a
// parser that read only two bytes of the id would report 4464.
TEST(PosixAcl, ReadsEveryEntryWithItsId) {
    std::vector<AclEntry> entries;
    // An ASSERT, as the checks below index into entries and must not run on a failed parse.
    ASSERT_TRUE(parseAccessAcl(attribute({{AclTag::owner, 6, undefinedId},
                                          {AclTag::user, 4, 70000},
                                          {AclTag::owningGroup, 0, undefinedId},
                                          {AclTag::group, 5, 65534},
                                          {AclTag::mask, 4, undefinedId},
                                          {AclTag::other, 0, undefinedId}}),
                               entries));
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[1].tag, AclTag::user);
    EXPECT_EQ(entries[1].permissions, 4u);
    EXPECT_EQ(entries[1].id, 70000u);
    EXPECT_EQ(entries[3].id, 65534u);
}

// The mask is 4. It cuts the named user from 6 to 4, the owning group from 5 to 4 and the named
// group from 7 to 4. The owner's 7 and the others' 1 must come through whole: masked by mistake,
// they would read 4 and 0.
TEST(PosixAcl, TheMaskLimitsNamedEntriesAndTheOwningGroupOnly) {
    std::vector<AclEntry> entries;
    ASSERT_TRUE(parseAccessAcl(attribute({{AclTag::owner, 7, undefinedId},
                                          {AclTag::user, 6, 1},
                                          {AclTag::owningGroup, 5, undefinedId},
                                          {AclTag::group, 7, 2},
                                          {AclTag::mask, 4, undefinedId},
                                          {AclTag::other, 1, undefinedId}}),
                               entries));
    // In the order of the entries above, the mask's own entry included, which keeps its 4.
    const std::vector<unsigned> expected{7, 4, 4, 4, 4, 1};
    for (std::size_t i = 0; i < entries.size(); ++i)
        EXPECT_EQ(effectivePermissions(entries[i], entries), expected[i]) << i;

    // No mask: entries grant what they say.
    ASSERT_TRUE(parseAccessAcl(attribute({{AclTag::owner, 6, undefinedId},
                                          {AclTag::owningGroup, 6, undefinedId},
                                          {AclTag::other, 0, undefinedId}}),
                               entries));
    // The same vector is parsed into a second time, so the earlier entries must be replaced and
    // not added to. Were they still there, entries[1] would be the named user under the old mask
    // and give 4.
    EXPECT_EQ(effectivePermissions(entries[1], entries), 6u);
}

using Malformed = QxTest::NamedBytes;

// Holds no state; the parameter carries the case's name and the raw bytes to parse.
class MalformedAcl : public testing::TestWithParam<Malformed> {};

TEST_P(MalformedAcl, IsNotRead) {
    std::vector<AclEntry> entries;
    EXPECT_FALSE(parseAccessAcl(GetParam().bytes, entries));
    // A refusal must not leave a partial list behind. In PermissionOutOfRange, for example, the
    // first entry is sound and the defect comes in the second, so a parser that stores entries as
    // it goes has to clear them.
    EXPECT_TRUE(entries.empty());
}

// The smallest list the parser takes: owner, owning group, others, 28 bytes in all. The table cuts
// it to 3 bytes, inside the header, and to 27, which leaves the last entry one byte short of its
// 8.
const std::string good = attribute({{AclTag::owner, 6, undefinedId},
                                    {AclTag::owningGroup, 0, undefinedId},
                                    {AclTag::other, 0, undefinedId}});

// Beside the cut and out-of-range inputs, the rows break the rules of order, number and presence.
// Where a tag or id comes twice, the two entries mostly differ in permissions (0 and 4 for
// SameUserTwice), so the access granted would depend on which one is taken. Permission 8 is the
// first value beyond read, write and execute together, 7. The names become test names, so they
// must be unique and hold only characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedAcl,
    testing::Values(
        Malformed{"Empty", ""}, Malformed{"ShortHeader", good.substr(0, 3)},
        Malformed{"PartEntry", good.substr(0, good.size() - 1)},
        Malformed{"Version1", attribute({{AclTag::owner, 6, undefinedId}}, 1)},
        Malformed{"UnknownTag",
                  attribute({{AclTag::owner, 6, undefinedId}, {static_cast<AclTag>(0x40), 4, 1}})},
        Malformed{"PermissionOutOfRange",
                  attribute({{AclTag::owner, 6, undefinedId}, {AclTag::user, 8, 1}})},
        // Well formed, but refused by the kernel's own check; a parser that read
        // them would apply a mask that the kernel does not, or miss an entry.
        Malformed{"HeaderOnly", attribute({})},
        Malformed{"MaskBeforeNamedUser", attribute({{AclTag::owner, 6, undefinedId},
                                                    {AclTag::mask, 0, undefinedId},
                                                    {AclTag::user, 4, 1},
                                                    {AclTag::owningGroup, 0, undefinedId},
                                                    {AclTag::other, 0, undefinedId}})},
        Malformed{"MaskAfterOthers", attribute({{AclTag::owner, 6, undefinedId},
                                                {AclTag::user, 4, 1},
                                                {AclTag::owningGroup, 0, undefinedId},
                                                {AclTag::other, 0, undefinedId},
                                                {AclTag::mask, 0, undefinedId}})},
        Malformed{"TwoMasks", attribute({{AclTag::owner, 6, undefinedId},
                                         {AclTag::user, 4, 1},
                                         {AclTag::owningGroup, 0, undefinedId},
                                         {AclTag::mask, 0, undefinedId},
                                         {AclTag::mask, 4, undefinedId},
                                         {AclTag::other, 0, undefinedId}})},
        Malformed{"NamedUserWithoutMask", attribute({{AclTag::owner, 6, undefinedId},
                                                     {AclTag::user, 4, 1},
                                                     {AclTag::owningGroup, 0, undefinedId},
                                                     {AclTag::other, 0, undefinedId}})},
        Malformed{"NamedGroupWithoutMask", attribute({{AclTag::owner, 6, undefinedId},
                                                      {AclTag::owningGroup, 0, undefinedId},
                                                      {AclTag::group, 4, 1},
                                                      {AclTag::other, 0, undefinedId}})},
        Malformed{"SameUserTwice", attribute({{AclTag::owner, 6, undefinedId},
                                              {AclTag::user, 0, 1},
                                              {AclTag::user, 4, 1},
                                              {AclTag::owningGroup, 0, undefinedId},
                                              {AclTag::mask, 4, undefinedId},
                                              {AclTag::other, 0, undefinedId}})},
        Malformed{"SameGroupTwice", attribute({{AclTag::owner, 6, undefinedId},
                                               {AclTag::owningGroup, 0, undefinedId},
                                               {AclTag::group, 0, 1},
                                               {AclTag::group, 4, 1},
                                               {AclTag::mask, 4, undefinedId},
                                               {AclTag::other, 0, undefinedId}})},
        Malformed{"OwnerTwice", attribute({{AclTag::owner, 6, undefinedId},
                                           {AclTag::owner, 4, undefinedId},
                                           {AclTag::owningGroup, 0, undefinedId},
                                           {AclTag::other, 0, undefinedId}})},
        Malformed{"OthersTwice", attribute({{AclTag::owner, 6, undefinedId},
                                            {AclTag::owningGroup, 0, undefinedId},
                                            {AclTag::other, 0, undefinedId},
                                            {AclTag::other, 4, undefinedId}})},
        Malformed{"NoOwner", attribute({{AclTag::owningGroup, 0, undefinedId},
                                        {AclTag::other, 0, undefinedId}})},
        Malformed{"NoOthers", attribute({{AclTag::owner, 6, undefinedId},
                                         {AclTag::owningGroup, 0, undefinedId}})},
        Malformed{"GroupBeforeUser", attribute({{AclTag::owner, 6, undefinedId},
                                                {AclTag::owningGroup, 0, undefinedId},
                                                {AclTag::user, 4, 1},
                                                {AclTag::mask, 4, undefinedId},
                                                {AclTag::other, 0, undefinedId}})},
        Malformed{"NamedUserWithoutId", attribute({{AclTag::owner, 6, undefinedId},
                                                   {AclTag::user, 4, undefinedId},
                                                   {AclTag::owningGroup, 0, undefinedId},
                                                   {AclTag::mask, 4, undefinedId},
                                                   {AclTag::other, 0, undefinedId}})}),
    [](const auto& info) { return std::string(info.param.name); });

// The order rule covers tags, not ids: user 9 may stand before user 3. Id 3 as both a user and a
// group is no duplicate either, as repeats count within one tag.
TEST(PosixAcl, TakesAnyOrderOfIdsAndAnUnneededMask) {
    std::vector<AclEntry> entries;
    EXPECT_TRUE(parseAccessAcl(attribute({{AclTag::owner, 6, undefinedId},
                                          {AclTag::user, 4, 9},
                                          {AclTag::user, 4, 3},
                                          {AclTag::owningGroup, 0, undefinedId},
                                          {AclTag::group, 4, 3},
                                          {AclTag::mask, 4, undefinedId},
                                          {AclTag::other, 0, undefinedId}}),
                               entries));
    // A mask is required once a user or group is named, but allowed without one.
    EXPECT_TRUE(parseAccessAcl(attribute({{AclTag::owner, 6, undefinedId},
                                          {AclTag::owningGroup, 0, undefinedId},
                                          {AclTag::mask, 4, undefinedId},
                                          {AclTag::other, 0, undefinedId}}),
                               entries));
}

// The mode the kernel keeps beside the ACL: owner, mask (else the owning group), others.
TEST(PosixAcl, AgreesWithTheModeOnlyWhereTheKernelKeepsThemInStep) {
    std::vector<AclEntry> masked;
    ASSERT_TRUE(parseAccessAcl(attribute({{AclTag::owner, 6, undefinedId},
                                          {AclTag::user, 4, 1},
                                          {AclTag::owningGroup, 0, undefinedId},
                                          {AclTag::mask, 4, undefinedId},
                                          {AclTag::other, 0, undefinedId}}),
                               masked));
    // Owner 6, mask 4 and others 0 make 0640. The owning group's own 0 plays no part while there
    // is a mask.
    EXPECT_TRUE(agreesWithMode(masked, 0640));
    // This is the mode that a comparison with the owning group in place of the mask would accept.
    EXPECT_FALSE(agreesWithMode(masked, 0600)); // group bits 0: the kernel ignores the ACL
    EXPECT_FALSE(agreesWithMode(masked, 0644)); // others read by the mode's own rule
    // Only the owner's digit differs here, 7 against 6, so the owner must be compared too.
    EXPECT_FALSE(agreesWithMode(masked, 0740));

    // Without a mask the middle digit comes from the owning group, whose 4 gives 0640 again.
    std::vector<AclEntry> plain;
    ASSERT_TRUE(parseAccessAcl(attribute({{AclTag::owner, 6, undefinedId},
                                          {AclTag::owningGroup, 4, undefinedId},
                                          {AclTag::other, 0, undefinedId}}),
                               plain));
    EXPECT_TRUE(agreesWithMode(plain, 0640));
    // The group digit alone is off, 0 against 4: the comparison holds for a list without a mask as
    // well.
    EXPECT_FALSE(agreesWithMode(plain, 0600));
}

} // namespace
