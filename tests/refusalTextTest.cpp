// SPDX-License-Identifier: Apache-2.0
// The tools' words for a refused key file, made from the facts the key reader returns: each
// kind word for word where no name or errno text enters it, and the permission refusals of
// real files, whose words name their owners and the fix.
#include "explain/refusalText.h"

#include "keyfile/keyFile.h"
#include "keyfile/keySetting.h"
#include "support/files.h"
#include "support/process.h"
#include "support/testKeys.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <cerrno>
#include <functional>

using namespace Qx::PlemvarDecrypt;
using Qx::PlemvarExplain::refusalText;

namespace {

// Checks refusalText from two sides. The table suite makes each KeyFileStatus by hand with
// refused(), lets the case's callback add facts, and compares the words, so the path below need
// not exist. The later tests write real files into a TempDir and go through wordsFor, which hands
// what readKeyFile returns straight to refusalText; the ACL suite also runs setfacl on the file
// first. Tests that depend on mode bits or POSIX ACLs skip themselves on Windows.
constexpr const char* path = "/srv/keys/host.pem";

// One row of the table: the refusal and the extra facts go in, the words must come out. The same
// refusal may stand in several rows with different facts, as notRsa does with and without a key
// type.
struct WordsCase {
    const char* name;
    Refusal refusal;
    // Sets what refused() is not given, such as errorNumber or file.mode. Rows that need nothing
    // more pass nullptr, which makes an empty function.
    std::function<void(KeyFileStatus&)> facts;
    std::string text; // exact; where it ends in "...", the words up to there
};

// GoogleTest finds this operator through the parameter's namespace and prints a failing case by
// its name, rather than as the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const WordsCase& c) {
    return out << c.name;
}

// Holds no state; it only ties the suite to its parameter type, which is why the ACL cases further
// down need a fixture of their own.
class RefusalWords : public testing::TestWithParam<WordsCase> {};

TEST_P(RefusalWords, AreTheToolsText) {
    KeyFileStatus status = refused(GetParam().refusal, path);
    // Calling an empty std::function throws std::bad_function_call, so rows without facts must
    // pass this by.
    if (GetParam().facts)
        GetParam().facts(status);
    const std::string text = refusalText(status);
    const std::string& expected = GetParam().text;
    // The size test comes first because size() - 3 would wrap round for shorter texts, such as the
    // empty one of None, and compare would then throw std::out_of_range.
    if (expected.size() > 3 && expected.compare(expected.size() - 3, 3, "...") == 0) {
        const std::string start = expected.substr(0, expected.size() - 3);
        // Compares only the fixed part. For CannotOpen that is the path and " cannot be opened: ",
        // since the errno text after it differs between C libraries.
        EXPECT_EQ(text.substr(0, start.size()), start);
        // Something must follow the fixed part: words that broke off right after "cannot be
        // opened: " or "chown " would pass the comparison above.
        EXPECT_GT(text.size(), start.size()) << text;
    } else {
        EXPECT_EQ(text, expected);
    }
}

// A std::string, so that + joins it to the literals in the table; two plain character pointers
// could not be added.
const std::string p = path;

// The last argument names each test after its row, so names must be unique and hold only letters,
// digits and underscores. The expected texts are written out in full, so a change of wording in
// refusalText has to be made here too. In TooSmall, 43 follows from OAEP with a 20-byte hash: the
// padding takes 2 * 20 + 2 = 42 bytes, which leaves room for one byte of plaintext in 43, and the
// row's 32 is below that.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusalWords,
    testing::Values(
        WordsCase{"None", Refusal::none, nullptr, ""},
        WordsCase{"NotFound", Refusal::notFound, nullptr,
                  p + " does not exist; put the private key there, or name its file in "
                      "QX_PLEMVAR_DECRYPTION_KEY_FILE"},
        WordsCase{"CannotOpen", Refusal::cannotOpen, [](auto& s) { s.errorNumber = EIO; },
                  p + " cannot be opened: ..."},
        WordsCase{"NotRegularFile", Refusal::notRegularFile, nullptr, p + " is not a regular file"},
        WordsCase{"CannotRead", Refusal::cannotRead, [](auto& s) { s.errorNumber = EIO; },
                  p + " cannot be read: ..."},
        WordsCase{"Replaced", Refusal::replaced, nullptr,
                  p + " was replaced each of the 5 times it was opened; try again once it stays "
                      "in place"},
        WordsCase{"TooLarge", Refusal::tooLarge, nullptr,
                  p + " is larger than 64 KiB: not a key file"},
        WordsCase{"Encrypted", Refusal::encrypted, nullptr,
                  p +
                      " holds an encrypted key; store it unencrypted, e.g. with: openssl pkey -in "
                      "ENCRYPTED.pem -out " +
                      p},
        WordsCase{"NoPrivateKey", Refusal::noPrivateKey, nullptr,
                  p + " holds no private key in PEM or DER (PKCS #8 or PKCS #1)"},
        WordsCase{"NotRsa", Refusal::notRsa, [](auto& s) { s.keyType = "EC"; },
                  p + " holds a key of type EC; an RSA private key is needed"},
        WordsCase{"NotRsaUnnamed", Refusal::notRsa, nullptr,
                  p + " holds a non-RSA key; an RSA private key is needed"},
        WordsCase{"PublicOnly", Refusal::publicOnly, nullptr,
                  p + " holds only a public key; the private key is needed here"},
        WordsCase{"OtherForm", Refusal::otherForm, nullptr,
                  p + " holds an RSA private key in another form (such as Microsoft's key blob "
                      "or PVK, or with bytes after it); store it in PEM or DER (PKCS #8 or "
                      "PKCS #1)"},
        WordsCase{"TooManyPrimes", Refusal::tooManyPrimes, nullptr,
                  p + " holds an RSA key with more than two primes; make a two-prime key"},
        WordsCase{"Incomplete", Refusal::incomplete, nullptr,
                  p + " holds an RSA key without its primes and CRT values"},
        WordsCase{"UnknownVersion", Refusal::unknownVersion, nullptr,
                  p + " holds a PKCS #1 key of an unknown version; store it in PEM or DER "
                      "(PKCS #8 or PKCS #1)"},
        WordsCase{"TooSmall", Refusal::tooSmall, [](auto& s) { s.modulusBytes = 32; },
                  p + " holds an RSA key whose modulus has 32 bytes, too few for even one byte "
                      "of plaintext in an RSA-OAEP block (43 at least); make a key of 2048 bits "
                      "or more"},
        WordsCase{"NestedTooDeep", Refusal::nestedTooDeep, nullptr,
                  p + " holds PKCS #8 private key wrappers nested inside one another, more than "
                      "any key has (one): not a key file; store the key in PEM or DER (PKCS #8 "
                      "or PKCS #1)"},
        WordsCase{"VersionOneTwoPrimes", Refusal::versionOneTwoPrimes, nullptr,
                  p + " holds a PKCS #1 RSA key of version 1, the form for more than two primes, "
                      "with two primes, which OpenSSL does not read; store it as version 0, or "
                      "make a new key"},
        WordsCase{"HeaderLines", Refusal::headerLines, nullptr,
                  p + " holds a PEM private key block with header lines (such as Comment:), "
                      "which OpenSSL does not read; delete those lines"},
        WordsCase{"SeveralPrivateKeys", Refusal::severalPrivateKeys,
                  [](auto& s) { s.privateKeyBlocks = 2; },
                  p + " holds 2 private keys; leave only the one this host is to use in it"},
        WordsCase{"Inconsistent", Refusal::inconsistent, nullptr,
                  p + " holds an RSA key whose components do not fit together; make a new key"},
        // Names enter the permission refusals; an ID with no name is shown as the number. An
        // owner the rule does not take is mended in the same command that removes the ACL.
        WordsCase{"AclUnreadable", Refusal::aclUnreadable,
                  [](auto& s) {
                      // The expected words show the bare numbers, so this row relies on no account
                      // or group of the machine having these IDs. The owner is also not the user
                      // running the test, which brings the chown into the fix; its argument
                      // depends on that user, so the text ends in "...".
                      s.file.owner = 4000001;
                      s.file.group = 4000002;
                      // Grants nothing to group or others, yet the file is refused: with the ACL
                      // unreadable, the mode alone cannot show who gets in.
                      s.file.mode = 0600;
                  },
                  p +
                      " has an access ACL that cannot be read, which may let others in (owner "
                      "4000001, group 4000002, mode 0600); remove its ACL and give it to this "
                      "process's user with: "
                      "setfacl -b " +
                      p + " && chown ..."},
        WordsCase{"UserThroughAcl", Refusal::userThroughAcl,
                  [](auto& s) {
                      s.file.owner = 4000001;
                      s.file.group = 4000002;
                      s.file.mode = 0640;
                      // Tag, ID and permission bits. 6 is 4 (read) + 2 (write), which the words
                      // give as "read and change"; they follow these bits, while the mode above is
                      // only printed.
                      s.grant = {AclTag::user, 4000003, 6};
                  },
                  p +
                      " lets user (uid 4000003) read and change it through its ACL (owner "
                      "4000001, group 4000002, mode 0640); remove its ACL and give it to this "
                      "process's user with: "
                      "setfacl -b " +
                      p + " && chown ..."},
        // No command names a path it cannot show safely.
        WordsCase{"EncryptedUnwritablePath", Refusal::encrypted,
                  [](auto& s) { s.path = "/srv/keys/\x1b]0;x\x07.pem"; },
                  "/srv/keys/\x1b]0;x\x07.pem holds an encrypted key; store it unencrypted; no "
                  "command is shown, as the path holds control or invisible characters or bytes "
                  "that are not UTF-8, which cannot be written safely in one: rename what holds "
                  "them, and check again"},
        WordsCase{"EncryptedBidiPath", Refusal::encrypted,
                  [](auto& s) { s.path = "/srv/keys/\xe2\x80\xaemep.pem"; },
                  "/srv/keys/\xe2\x80\xaemep.pem holds an encrypted key; store it unencrypted; "
                  "no command is shown, ..."},
        WordsCase{
            "EveryoneMayUnwritablePath", Refusal::everyoneMay,
            [](auto& s) {
                // Takes the place of the path given to refused(). The words still open with it as
                // it is, but shown in a command, the part after the newline would stand on a line
                // of its own and read as a second command.
                s.path = "/srv/keys/a\nchmod 777 b.pem";
                s.file.owner = 4000001;
                s.file.group = 4000002;
                s.file.mode = 0644;
                // The entry for everyone else has no ID that the words could name, so 0 is just a
                // filler here. 4 is read alone, hence "may be read".
                s.grant = {AclTag::other, 0, 4};
            },
            "/srv/keys/a\nchmod 777 b.pem may be read by everyone (owner 4000001, group "
            "4000002, mode 0644); no command is shown, as the path holds control or invisible "
            "characters or bytes that are not UTF-8, which cannot be written safely in one: "
            "rename what holds them, and check again"},
        WordsCase{"NamedGroupMayChange", Refusal::groupMayChange,
                  [](auto& s) {
                      s.file.owner = 4000001;
                      s.file.group = 4000002;
                      s.file.mode = 0670;
                      // 7 is 4 + 2 + 1, and for this refusal the words name the change and the run
                      // but not the read. The tag makes it a group with a gid, where the user row
                      // above has a uid.
                      s.grant = {AclTag::group, 4000004, 7};
                  },
                  p +
                      " may be changed and run by group (gid 4000004) through its ACL (owner "
                      "4000001, group 4000002, mode 0670); remove its ACL and give it to this "
                      "process's user with: "
                      "setfacl -b " +
                      p + " && chown ..."}),
    [](const auto& info) { return std::string(info.param.name); });

#if defined(_WIN32)
// A constant rather than #if around the tests: their bodies are compiled on both platforms, and
// the skip is decided at run time.
constexpr bool onWindows = true;
#else
constexpr bool onWindows = false;
#endif

// The key is generated on the first call and kept for the rest of the run, as making an RSA key is
// slow; each call only encodes it again. The files hold a real private key so that their
// permissions are what the reader has to object to.
std::string privateKeyPem() {
    static const QxTest::PkeyPtr key = QxTest::generateRsaKey();
    return QxTest::encodePrivateKey(key.get(), QxTest::KeyFormat::pemPkcs8);
}

// The words of what the reader says of a real file, as the tools show them.
std::string wordsFor(const std::string& file) {
    // The reader needs somewhere to put the key's parts; they are dropped here, as only the status
    // matters.
    KeyComponents components;
    // Refusal::none gives empty words, as the table's None row shows, so a status without a
    // refusal fails the callers' checks.
    return refusalText(readKeyFile(file, components));
}

TEST(RefusalWordsOfAFile, NameTheModeAndTheFix) {
    if (onWindows)
        GTEST_SKIP() << "Windows has no mode bits: the key file's ACL protects it";
    const QxTest::TempDir dir;
    // 0644 adds read for the group and for others to 0600. The words are expected to name
    // everyone, the wider of the two.
    const std::string file = QxTest::writeFile(dir.file("key.pem"), privateKeyPem(), 0644);
    const std::string text = wordsFor(file);
    // rfind with position 0 can match only at the very start, so this asks whether the text begins
    // with the path and these words.
    EXPECT_EQ(text.rfind(file + " may be read by everyone", 0), 0u) << text;
    EXPECT_NE(text.find("mode 0644"), std::string::npos) << text;
    // The file belongs to the user running the test, so chmod alone is the fix, with no chown. The
    // path is looked for unquoted, which relies on the temporary directory's name needing no
    // quotes.
    EXPECT_NE(text.find("; make it private with: chmod 600 " + file), std::string::npos) << text;
}

// A Hangul filler shows as nothing: "key<U+3164>.pem" would look like key.pem in a command.
TEST(RefusalWordsOfAFile, GiveNoCommandForAPathWithAnInvisibleCharacter) {
    if (onWindows)
        GTEST_SKIP() << "Windows has no mode bits: the key file's ACL protects it";
    const QxTest::TempDir dir;
    const std::string file =
        QxTest::writeFile(dir.file("key\xe3\x85\xa4.pem"), privateKeyPem(), 0644);
    const std::string text = wordsFor(file);
    // The path is still shown as it is at the front; it is only kept out of a command.
    EXPECT_EQ(text.rfind(file + " may be read by everyone", 0), 0u) << text;
    EXPECT_NE(text.find("; no command is shown"), std::string::npos) << text;
    EXPECT_EQ(text.find("chmod"), std::string::npos) << text;
}

TEST(RefusalWordsOfAFile, StartWithThePath) {
    const QxTest::TempDir dir;
    // A path where nothing exists, a directory in place of a file, and a file that holds no key:
    // three different refusals, whose words must all start the same way.
    for (const std::string& file :
         {dir.file("absent.pem"), dir.path(), QxTest::writeFile(dir.file("junk"), "junk")}) {
        const std::string text = wordsFor(file);
        // The space after the path makes sure that the path ends there and stands without quotes.
        EXPECT_EQ(text.rfind(file + " ", 0), 0u) << text;
    }
}

// The access ACL, set with setfacl (package acl) on a 0600 file of the test's own user, and
// another user that is not the test's.
struct AclWordsCase {
    const char* name;
    std::vector<std::string> entries; // setfacl -m arguments in turn; {other}: not the test's id
    std::string refusal;              // part of the words
};

std::ostream& operator<<(std::ostream& out, const AclWordsCase& c) {
    return out << c.name;
}

class AclRefusalWords : public testing::TestWithParam<AclWordsCase> {};

TEST_P(AclRefusalWords, NameTheEntryAndRemoveTheAcl) {
#if defined(_WIN32)
    // Left out by the preprocessor, unlike the tests above, because the other branch calls
    // geteuid, which is declared only where unistd.h is included.
    GTEST_SKIP()
        << "POSIX ACLs: on Windows the key file's own ACL, the administrator's, protects it";
#else
    const QxTest::TempDir dir;
    const std::string file = QxTest::writeFile(dir.file("key.pem"), privateKeyPem(), 0600);
    // Run as uid 1000 this gives "1"; run as uid 1 it gives "2", since an entry for the file's own
    // owner would not let another user in. The g: case uses the same number as a group ID.
    const std::string other = geteuid() == 1 ? "2" : "1";
    // A copy, because the parameter is const and the placeholder is replaced in place.
    for (std::string entry : GetParam().entries) {
        // "{other}" is 7 characters long: in "u:{other}:r" it is found at 2, and the entry becomes
        // "u:1:r".
        if (const std::size_t at = entry.find("{other}"); at != std::string::npos)
            entry.replace(at, 7, other);
        // The program is given by its full path, as runProcess does not search PATH. Besides
        // adding the entry, setfacl recalculates the ACL's mask, which then shows as the mode's
        // group bits.
        const QxTest::ProcessResult set =
            QxTest::runProcess({"/usr/bin/setfacl", "-m", entry, file}, {}, "");
        // Has to come before the exit code is checked, or a file system without ACLs would fail
        // the test instead of skipping it.
        if (set.err.find("not supported") != std::string::npos)
            GTEST_SKIP() << "the temporary directory's file system keeps no ACLs: " << set.err;
        ASSERT_EQ(set.exitCode, 0) << "setfacl (package acl): " << set.err;
    }
    const std::string text = wordsFor(file);
    // Only a part of the words, because the user or group with this ID may have a name, and that
    // differs between systems.
    EXPECT_NE(text.find(GetParam().refusal), std::string::npos) << text;
    // Unlike in the table's rows, the file is the test user's own, so removing the ACL is enough
    // and no chown follows.
    EXPECT_NE(text.find("; remove its ACL with: setfacl -b " + file), std::string::npos) << text;
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Table, AclRefusalWords,
    testing::Values(AclWordsCase{"AnotherUserReads", {"u:{other}:r"}, "lets user "},
                    AclWordsCase{
                        "AnotherUserChanges", {"u:{other}:w"}, " change it through its ACL"},
                    AclWordsCase{"NamedGroupChanges", {"g:{other}:w"}, "may be changed by group "}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
