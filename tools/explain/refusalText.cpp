// SPDX-License-Identifier: Apache-2.0
#include "explain/refusalText.h"

#include "explain/accessDenied.h"
#include "explain/keyAdvice.h"
#include "explain/lookups.h"
#include "explain/shellWords.h"
#include "keyfile/keyFile.h"
#include "keyfile/keyFileBytes.h"
#include "keyfile/keySetting.h"

#include <system_error>
#include <vector>

namespace Qx {
namespace PlemvarExplain {

namespace {

using Decrypt::AclGrant;
using Decrypt::AclTag;
using Decrypt::KeyFileStatus;
using Decrypt::Refusal;

// Turns the status of a refused key file into a sentence that names the fault and, for many kinds,
// the remedy. refusalText switches on the refusal; most kinds need only the path and a field or
// two of the status. The owner, ACL and group kinds go through a temporary PermissionText, which
// joins the fault, the file's facts in parentheses and a fix after "; ". That object looks up this
// process's identity, so the plain kinds do without the lookup.
constexpr unsigned readBit = 4;
// The bits of one octal digit of a mode, tested against a grant's permissions: 6 is read and
// change.
constexpr unsigned writeBit = 2;
constexpr unsigned runBit = 1;

constexpr const char* forms = "PEM or DER (PKCS #8 or PKCS #1)";

// Takes a POSIX errno value, which the generic category maps to its message.
std::string errnoText(int error) {
    return std::generic_category().message(error);
}

// "read", "read and changed", "read, changed and run"
std::string permissionWords(unsigned permissions, bool passive) {
    // Gathered before joining, because the joint in front of a word depends on how many there are;
    // no bits set gives an empty text.
    std::vector<std::string> words;
    if (permissions & readBit)
        words.push_back("read");
    // Only this word differs between the two voices: "may be changed" against "lets user X change
    // it".
    if (permissions & writeBit)
        words.push_back(passive ? "changed" : "change");
    if (permissions & runBit)
        words.push_back("run");
    std::string text;
    // The last word gets " and ", those between get a comma: 5 gives "read and run", while 7 puts
    // ", " before the second word and " and " before the third.
    for (std::size_t i = 0; i < words.size(); ++i)
        text += (i == 0 ? "" : i + 1 == words.size() ? " and " : ", ") + words[i];
    return text;
}

// The directory of the build's default key file, which the package makes.
std::string defaultDirectory() {
    // Cuts before the last slash, so /a/b/key gives /a/b; a path without a slash would come back
    // whole, since rfind then returns npos.
    const std::string path = Decrypt::defaultKeyPath();
    return path.substr(0, path.rfind('/'));
}

// The permission refusals: what is wrong, the file's facts, and the fix, which for an ACL entry
// is to remove the ACL (and mend the mode it leaves) and otherwise fits the file, this process
// and the mount.
class PermissionText {
public:
    // Keeps references into `status`, which must outlive this object; refusalText uses it within a
    // single return expression.
    explicit PermissionText(const KeyFileStatus& status)
        : status_(status), path_(status.path), host_(processIdentity()) {}

    // For user 0 the two permitted owners are the same, so root is named once instead of as "user
    // root or root".
    std::string ownerNotAllowed() const {
        return path_ + " is owned by " + userText(status_.file.owner) + " rather than " +
               (host_.user == 0 ? "root, this process's user"
                                : "this process's user " + userText(host_.user) + " or root") +
               ": its owner may read and replace the key" + seen() + fix();
    }

    // Uses no grant, since the entries could not be read; the fix goes straight to removing the
    // ACL.
    std::string aclUnreadable() const {
        return path_ + " has an access ACL that cannot be read, which may let others in" + seen() +
               aclFix();
    }

    std::string everyoneMay() const {
        return path_ + " may be " + permissionWords(grant().permissions, true) + " by everyone" +
               seen() + fix();
    }

    // The grant's id is a user id here, whereas in the group texts it is a group id.
    std::string userThroughAcl() const {
        return path_ + " lets user " + userText(grant().id) + " " +
               permissionWords(grant().permissions, false) + " it through its ACL" + seen() +
               aclFix();
    }

    std::string groupMayChange() const {
        // Reading is masked out so that only the graver rights are named: a grant of 6 becomes 2,
        // "changed", and 7 becomes 3, "changed and run". A grant of reading alone belongs to
        // groupMayRead.
        return path_ + " may be " + permissionWords(grant().permissions & ~readBit, true) + " by " +
               group() + seen() + groupFix();
    }

    std::string groupMayRead() const {
        return path_ + " may be read by " + group() +
               ", and only a file root owns may be read by a group" + seen() + groupFix();
    }

private:
    const AclGrant& grant() const { return status_.grant; }
    // Tells a group named in an ACL entry from the file's own group; both the wording and the
    // choice of fix hang on it.
    bool namedGroup() const { return grant().who == AclTag::group; }

    std::string seen() const { return " (" + factsText(status_.file) + ")"; }
    std::string fix() const {
        // The source is worked out here because a file on a mount is mended where the mount is
        // declared, not by chmod.
        return "; " +
               permissionFix(path_, status_.file, host_, keySourceOf(path_, status_.readOnlyMount));
    }
    std::string aclFix() const { return "; " + aclRemovalFix(path_, status_.file, host_); }
    // The file's own group is written as the facts after it show it; a group from an ACL entry
    // also gets its number.
    std::string group() const {
        return namedGroup() ? "group " + groupText(grant().id) + " through its ACL"
                            : "its group " + groupArgument(grant().id);
    }
    // A named group's access comes from an ACL entry, so the ACL has to go; the file's own group
    // is dealt with through its permissions.
    std::string groupFix() const { return namedGroup() ? aclFix() : fix(); }

    const KeyFileStatus& status_;
    const std::string& path_;
    // Held by value and looked up once, so the fault and the fix speak of the same identity.
    const Identity host_;
};

} // namespace

std::string refusalText(const KeyFileStatus& status) {
    const std::string& path = status.path;
    // Has no default, so a compiler that warns about unhandled enumerators can point out a new
    // refusal kind without words.
    switch (status.refusal) {
    case Refusal::none:
        return {};
    case Refusal::notFound:
        return path + " does not exist; put the private key there, or name its file in " +
               Decrypt::keyFileVariable;
    case Refusal::accessDenied:
        // The whole text comes from explainDenied, which is also given the default key's
        // directory.
        return explainDenied(path, defaultDirectory());
    case Refusal::cannotOpen:
        return path + " cannot be opened: " + errnoText(status.errorNumber);
    case Refusal::notRegularFile:
        return path + " is not a regular file";
    case Refusal::cannotRead:
        return path + " cannot be read: " + errnoText(status.errorNumber);
    case Refusal::replaced:
        return path + " was replaced each of the " + std::to_string(Decrypt::openAttempts) +
               " times it was opened; try again once it stays in place";
    case Refusal::tooLarge:
        // Whole KiB by integer division: a limit of 1536 bytes would be told as 1 KiB.
        return path + " is larger than " + std::to_string(Decrypt::maxKeyFileSize / 1024) +
               " KiB: not a key file";
    case Refusal::ownerNotAllowed:
        return PermissionText(status).ownerNotAllowed();
    case Refusal::aclUnreadable:
        return PermissionText(status).aclUnreadable();
    case Refusal::everyoneMay:
        return PermissionText(status).everyoneMay();
    case Refusal::userThroughAcl:
        return PermissionText(status).userThroughAcl();
    case Refusal::groupMayChange:
        return PermissionText(status).groupMayChange();
    case Refusal::groupMayRead:
        return PermissionText(status).groupMayRead();
    case Refusal::encrypted:
        // Must come before shellPath, which takes only paths a command can hold; otherwise advice
        // stands in place of the command.
        if (!writableInCommand(path))
            return path + " holds an encrypted key; store it unencrypted; " +
                   unwritablePathAdvice();
        return path +
               " holds an encrypted key; store it unencrypted, e.g. with: "
               "openssl pkey -in ENCRYPTED.pem -out " +
               shellPath(path);
    case Refusal::noPrivateKey:
        return path + " holds no private key in " + forms;
    case Refusal::notRsa:
        // The type is named only where the status has one, so the sentence never ends in a blank.
        return path + " holds " +
               (status.keyType.empty() ? "a non-RSA key" : "a key of type " + status.keyType) +
               "; an RSA private key is needed";
    case Refusal::publicOnly:
        return path + " holds only a public key; the private key is needed here";
    case Refusal::otherForm:
        return path +
               " holds an RSA private key in another form (such as Microsoft's key blob or PVK, "
               "or with bytes after it); store it in " +
               forms;
    case Refusal::tooManyPrimes:
        return path + " holds an RSA key with more than two primes; make a two-prime key";
    case Refusal::incomplete:
        return path + " holds an RSA key without its primes and CRT values";
    case Refusal::unknownVersion:
        return path + " holds a PKCS #1 key of an unknown version; store it in " + forms;
    // OAEP with a hash of h bytes leaves k - 2h - 2 bytes of a k-byte block for plaintext: with h
    // = 32, a block of 66 leaves none and one of 67 leaves one.
    case Refusal::tooSmall:
        return path + " holds an RSA key whose modulus has " + std::to_string(status.modulusBytes) +
               " bytes, too few for even one byte of plaintext in an RSA-OAEP block (" +
               std::to_string(Decrypt::minModulusBytes) +
               " at least); make a key of 2048 bits or more";
    case Refusal::versionOneTwoPrimes:
        return path +
               " holds a PKCS #1 RSA key of version 1, the form for more than two primes, with two "
               "primes, which OpenSSL does not read; store it as version 0, or make a new key";
    case Refusal::headerLines:
        return path + " holds a PEM private key block with header lines (such as Comment:), which "
                      "OpenSSL does not read; delete those lines";
    case Refusal::nestedTooDeep:
        return path +
               " holds PKCS #8 private key wrappers nested inside one another, more than "
               "any key has (one): not a key file; store the key in " +
               forms;
    case Refusal::severalPrivateKeys:
        return path + " holds " + std::to_string(status.privateKeyBlocks) +
               " private keys; leave only the one this host is to use in it";
    case Refusal::inconsistent:
        return path + " holds an RSA key whose components do not fit together; make a new key";
    }
    // Reached only by a value outside the cases above; the result equals that for none, so a new
    // kind needs its own case.
    return {};
}

} // namespace PlemvarExplain
} // namespace Qx
