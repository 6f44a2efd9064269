// SPDX-License-Identifier: Apache-2.0
// Why a key file was refused, as facts: the kind of refusal and what the reader found. The
// words for them are the tools' (tools/explain); nothing here holds any part of the key.
#ifndef QX_PLEMVAR_KEYFILE_KEY_REFUSAL_H
#define QX_PLEMVAR_KEYFILE_KEY_REFUSAL_H

#include "keyfile/posixAcl.h"
#include "platform/keyFileAccess.h"

#include <cstddef>
#include <string>

namespace Qx {
namespace PlemvarDecrypt {

// What is wrong with the file, as callers tell refusals apart.
enum class KeyFileError {
    none,
    notFound,
    cannotOpen,
    notRegularFile,
    tooLarge,
    readFailed,
    tooOpen,
    notParsable,
    encrypted,
    notRsa,
    publicOnly,
    tooManyPrimes,
    tooSmall,
    inconsistent,
};

// Each way a key file is refused, one kind per fix; the facts each one fills are named.
enum class Refusal {
    none,
    // Reaching and reading the file.
    notFound,       // errorNumber (ENOENT)
    accessDenied,   // errorNumber (EACCES); which directory or file refuses is not looked for
    cannotOpen,     // errorNumber, any other
    notRegularFile, //
    cannotRead,     // errorNumber
    replaced,       // the open file is not the one looked up
    tooLarge,       //
    // Who may read or change it: file, readOnlyMount, and the grant at fault where there is one.
    ownerNotAllowed, // file.owner is neither this process's user nor root
    aclUnreadable,   // its access ACL is there but cannot be read
    everyoneMay,     // grant: what others may do
    userThroughAcl,  // grant: a named user's entry, other than read for this process's user or root
    groupMayChange,  // grant: the owning group's, or a named group's entry
    groupMayRead,    // grant: a group that reads a file root does not own
    // What it holds.
    encrypted,           //
    noPrivateKey,        // nothing the decoders take
    notRsa,              // keyType
    publicOnly,          //
    otherForm,           // an RSA private key, but not in a form the reader takes
    tooManyPrimes,       //
    incomplete,          // no primes and CRT values
    unknownVersion,      // a PKCS #1 version other than 0
    versionOneTwoPrimes, // PKCS #1 version 1 (the multi-prime form) with two primes
    headerLines,         // a PEM private key block with header lines (Comment: ...)
    nestedTooDeep,       // PKCS #8 wrappers inside one another, more than a key has
    severalPrivateKeys,  // privateKeyBlocks
    tooSmall,            // modulusBytes
    inconsistent,        // the components do not fit together
};

constexpr KeyFileError errorOf(Refusal refusal) noexcept {
    switch (refusal) {
    case Refusal::none:
        return KeyFileError::none;
    case Refusal::notFound:
        return KeyFileError::notFound;
    case Refusal::accessDenied:
    case Refusal::cannotOpen:
        return KeyFileError::cannotOpen;
    case Refusal::notRegularFile:
        return KeyFileError::notRegularFile;
    case Refusal::cannotRead:
    case Refusal::replaced:
        return KeyFileError::readFailed;
    case Refusal::tooLarge:
        return KeyFileError::tooLarge;
    case Refusal::ownerNotAllowed:
    case Refusal::aclUnreadable:
    case Refusal::everyoneMay:
    case Refusal::userThroughAcl:
    case Refusal::groupMayChange:
    case Refusal::groupMayRead:
        return KeyFileError::tooOpen;
    case Refusal::encrypted:
        return KeyFileError::encrypted;
    case Refusal::noPrivateKey:
    case Refusal::otherForm:
    case Refusal::incomplete:
    case Refusal::unknownVersion:
    case Refusal::versionOneTwoPrimes:
    case Refusal::headerLines:
    case Refusal::nestedTooDeep:
    case Refusal::severalPrivateKeys:
        return KeyFileError::notParsable;
    case Refusal::notRsa:
        return KeyFileError::notRsa;
    case Refusal::publicOnly:
        return KeyFileError::publicOnly;
    case Refusal::tooManyPrimes:
        return KeyFileError::tooManyPrimes;
    case Refusal::tooSmall:
        return KeyFileError::tooSmall;
    case Refusal::inconsistent:
        return KeyFileError::inconsistent;
    }
    return KeyFileError::none;
}

// An entry of what the file grants, from its ACL or its mode; `id` is the user or group it
// names (the owner's and the owning group's for theirs).
struct AclGrant {
    AclTag who = AclTag::other;
    unsigned id = 0;
    unsigned permissions = 0; // 4 read, 2 write, 1 execute, once the mask applies
};

// The outcome of reading a key file. Empty facts where the key was taken.
struct KeyFileStatus {
    KeyFileError error = KeyFileError::none;
    Refusal refusal = Refusal::none;
    std::string path;
    int errorNumber = 0;        // the errno value
    platform::FileFacts file{}; // owner, group and mode of the open file
    bool readOnlyMount = false; // whether the open file's file system is mounted read-only
    AclGrant grant{};
    std::string keyType;              // the decoders' name for a key that is not RSA; may be empty
    std::size_t modulusBytes = 0;     // a modulus too small for one block
    std::size_t privateKeyBlocks = 0; // a PEM file's private-key blocks, where more than one

    bool ok() const { return error == KeyFileError::none; }
};

inline KeyFileStatus refused(Refusal refusal, const std::string& path) {
    KeyFileStatus status;
    status.error = errorOf(refusal);
    status.refusal = refusal;
    status.path = path;
    return status;
}

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
