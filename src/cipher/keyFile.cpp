// SPDX-License-Identifier: Apache-2.0
#include "cipher/keyFile.h"

#include "cipher/accessDenied.h"
#include "cipher/decodeKey.h"
#include "cipher/keyAssembly.h"
#include "cipher/keyFileBytes.h"
#include "cipher/keyPermissions.h"
#include "cipher/keyVersion.h"
#include "cipher/pemBlocks.h"
#include "platform/keyFileAccess.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#ifndef QX_PLEMVAR_DEFAULT_KEY_FILE
#error "QX_PLEMVAR_DEFAULT_KEY_FILE must be set by the build"
#endif

namespace Qx {
namespace PlemvarDecrypt {

namespace {

// A key file swapped while it is opened (a deployment renaming a new key into place) is looked
// up again: the refusal would last the process's life.
constexpr int openAttempts = 5;

KeyFileStatus refuse(KeyFileError error, std::string reason) {
    return KeyFileStatus{error, std::move(reason)};
}

std::string errnoText(int error) {
    return std::generic_category().message(error);
}

// ENOENT keeps its own error code, since the remedy is to put a file there or set the variable.
// Each other error becomes cannotOpen, with a longer explanation for EACCES and the system's text
// for the rest.
KeyFileStatus cannotReach(const std::string& path, int error) {
    if (error == ENOENT)
        return refuse(KeyFileError::notFound,
                      path + " does not exist; put the private key there, or name its file in " +
                          keyFileVariable);
    if (error == EACCES) {
        // The directory comes from the default path, whatever path was being opened: a default of
        // /a/b/key.pem gives /a/b. With no slash in it, rfind returns npos and substr keeps the
        // whole string.
        const std::string directory = defaultKeyPath().substr(0, defaultKeyPath().rfind('/'));
        return refuse(KeyFileError::cannotOpen, explainDenied(path, directory));
    }
    return refuse(KeyFileError::cannotOpen, path + " cannot be opened: " + errnoText(error));
}

// Turns the outcome of either opening or reading into a status. FileFailure::none leaves the
// switch and yields an ok status, so readFileBytes can return the result of its last step through
// here unconditionally. outcome.error is used only for the failures whose message quotes a system
// error.
KeyFileStatus refusal(const std::string& path, const FileOutcome& outcome) {
    switch (outcome.failure) {
    case FileFailure::none:
        break;
    case FileFailure::cannotOpen:
        return cannotReach(path, outcome.error);
    case FileFailure::notRegularFile:
        return refuse(KeyFileError::notRegularFile, path + " is not a regular file");
    case FileFailure::cannotDescribe:
    case FileFailure::cannotRead:
        return refuse(KeyFileError::readFailed,
                      path + " cannot be read: " + errnoText(outcome.error));
    case FileFailure::replaced:
        return refuse(KeyFileError::readFailed,
                      path + " was replaced each of the " + std::to_string(openAttempts) +
                          " times it was opened; try again once it stays in place");
    case FileFailure::tooLarge:
        return refuse(KeyFileError::tooLarge, path + " is larger than " +
                                                  std::to_string(maxKeyFileSize / 1024) +
                                                  " KiB: not a key file");
    }
    return {};
}

// Reads the whole file into `bytes` and sets `length`; who may read or change it is checked on
// the open file before a byte is read.
KeyFileStatus readFileBytes(const std::string& path, std::string& bytes, std::size_t& length) {
    // The loop has no condition of its own. It ends because a replaced file is retried only while
    // attempt is below openAttempts: attempts 1 to 4 may continue, and the fifth goes on to the
    // refusal. Other failures are final at once. The file and its facts are declared inside, so
    // each attempt starts with fresh ones.
    for (int attempt = 1;; ++attempt) {
        platform::OpenFile file;
        platform::FileFacts facts;
        const FileOutcome opened = openKeyFile(path, file, facts);
        if (opened.failure == FileFailure::replaced && attempt < openAttempts)
            continue;
        if (!opened.ok())
            return refusal(path, opened);
        // The facts and the handle come from the same successful open, and the read below uses
        // that handle too. Looking the path up again between these steps could judge one file and
        // read another.
        if (KeyFileStatus status = checkPermissions(path, facts, file); !status.ok())
            return status;
        return refusal(path, readKeyFileBytes(file, bytes, length));
    }
}

// Copies one number out of the key as big-endian bytes, or returns false and leaves `out`
// untouched when the key has no such number. parseKey relies on false to tell public keys,
// two-prime keys and incomplete keys apart.
bool takeComponent(const EVP_PKEY* pkey, const char* name, std::string& out) {
    // It must start as null: OpenSSL then allocates the number itself, and BnPtr below clears and
    // frees it.
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1)
        return false;
    const BnPtr bn(raw);
    // BN_bn2bin writes exactly BN_num_bytes bytes without checking the room, so the string gets
    // that size first. An exponent of 65537 takes 3 bytes (01 00 01), and a zero gives an empty
    // string.
    out.assign(static_cast<std::size_t>(BN_num_bytes(bn.get())), '\0');
    BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(out.data()));
    return true;
}

// What the file holds when it is no key of the forms the reader takes: the broad decoding,
// used only to name it.
KeyFileStatus nameRefusedContent(const std::string& path, std::string_view content, bool pem,
                                 bool askedForPassphrase) {
    PkeyPtr pkey;
    // A passphrase request in the narrow attempt already settles the answer, so the broad decoding
    // is skipped. Otherwise this attempt may set the flag itself, which is why it is tested again
    // below.
    if (!askedForPassphrase)
        pkey = decodeKey(content, nullptr, nullptr, 0, askedForPassphrase);
    // This goes before the test for a null key: an encrypted key that could not be decoded is null
    // as well, and would be reported as no private key at all.
    if (askedForPassphrase)
        return refuse(KeyFileError::encrypted,
                      path +
                          " holds an encrypted key; store it unencrypted, e.g. with: "
                          "openssl pkey -in ENCRYPTED.pem -out " +
                          path);
    const std::string forms = "PEM or DER (PKCS #8 or PKCS #1)";
    // Nothing could be decoded, so the causes that can be told from the content itself are tried
    // first, and the general message comes last.
    if (!pkey) {
        if (pem && hasHeaders(content))
            return refuse(KeyFileError::notParsable,
                          path + " holds a PEM private key block with header lines (such as "
                                 "Comment:), which OpenSSL does not read; delete those lines");
        // Version 1 is the form for more than two primes; OpenSSL reads none with two.
        if (const int version = rsaKeyVersion(content, pem); version == 1)
            return refuse(KeyFileError::notParsable,
                          path + " holds a PKCS #1 RSA key of version 1, the form for more than "
                                 "two primes, with two primes, which OpenSSL does not read; store "
                                 "it as version 0, or make a new key");
        else if (version > 1)
            return refuse(KeyFileError::notParsable,
                          path + " holds a PKCS #1 key of an unknown version; store it in " +
                              forms);
        return refuse(KeyFileError::notParsable, path + " holds no private key in " + forms);
    }
    if (!EVP_PKEY_is_a(pkey.get(), "RSA")) {
        const char* type = EVP_PKEY_get0_type_name(pkey.get());
        return refuse(KeyFileError::notRsa, path + " holds a " + (type ? type : "non-RSA") +
                                                " key; an RSA private key is needed");
    }
    // Asking for the private exponent is the test for a private key. The copy OpenSSL makes is
    // cleared at once, as only its presence matters; BN_clear_free accepts the null left by a
    // failed call.
    BIGNUM* d = nullptr;
    const bool hasPrivate = EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_D, &d) == 1;
    BN_clear_free(d);
    if (!hasPrivate)
        return refuse(KeyFileError::publicOnly,
                      path + " holds only a public key; the private key is needed here");
    // Only an RSA private key gets this far: the broad decoding accepted it, though the narrow one
    // failed or left bytes of a DER file unread.
    return refuse(KeyFileError::notParsable,
                  path +
                      " holds an RSA private key in another form (such as Microsoft's key "
                      "blob or PVK, or with bytes after it); store it in " +
                      forms);
}

// Checks run from the outside in: the number of PEM blocks, the decoding, the key type, the
// primes, the private exponent, the CRT values, the version and the size. A refusal late in this
// order can leave `components` partly filled, and readKeyFile clears them.
KeyFileStatus parseKey(const std::string& path, const std::string& bytes, std::size_t length,
                       KeyComponents& components) {
    // The decoder leaves copies of what it tries in freed memory, unwiped: ask it for exactly
    // what a usable file holds, and only when that fails try every form, to say what it holds.
    std::string_view content(bytes.data(), length);
    // The marker is searched for anywhere, not just at the start, because text may stand before
    // the first block.
    const bool pem = content.find("-----BEGIN") != std::string_view::npos;
    // A PEM file may hold other blocks too (a certificate, the public key): its one private key
    // is the key.
    if (pem) {
        // The blocks are views into `bytes`, so narrowing `content` to one of them makes no
        // further copy of the key. With no private key block found, `content` stays whole and the
        // decoding below decides what to report.
        const std::vector<std::string_view> blocks = privateKeyBlocks(content);
        if (blocks.size() > 1)
            return refuse(KeyFileError::notParsable,
                          path + " holds " + std::to_string(blocks.size()) +
                              " private keys; leave only the one this host is to use in it");
        if (blocks.size() == 1)
            content = blocks.front();
    }
    // Starts false and is carried into nameRefusedContent, so a request made during the narrow
    // attempt is not lost.
    bool askedForPassphrase = false;
    std::size_t left = 0;
    const PkeyPtr pkey = decodeKey(content, pem ? "PEM" : "DER", "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR,
                                   askedForPassphrase, &left);
    // A DER key is the whole file; PEM may have text around it.
    if (!pkey || (!pem && left != 0))
        return nameRefusedContent(path, content, pem, askedForPassphrase);
    if (!EVP_PKEY_is_a(pkey.get(), "RSA")) {
        const char* type = EVP_PKEY_get0_type_name(pkey.get());
        return refuse(KeyFileError::notRsa, path + " holds a " + (type ? type : "non-RSA") +
                                                " key; an RSA private key is needed");
    }

    // A scratch holder: a third prime is asked for only to learn whether there is one. Using
    // KeyComponents means that its destructor wipes the prime if it was found.
    KeyComponents probe;
    if (takeComponent(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR3, probe.p))
        return refuse(KeyFileError::tooManyPrimes,
                      path + " holds an RSA key with more than two primes; make a two-prime key");
    // Asked for before the other values, so that a public key gets its own message rather than the
    // one about missing primes.
    if (!takeComponent(pkey.get(), OSSL_PKEY_PARAM_RSA_D, components.d)) {
        return refuse(KeyFileError::publicOnly,
                      path + " holds only a public key; the private key is needed here");
    }
    // The chain stops at the first value the key lacks. All seven are needed, because assembleKey
    // sets the CRT values along with the key and its factors.
    const bool complete =
        takeComponent(pkey.get(), OSSL_PKEY_PARAM_RSA_N, components.n) &&
        takeComponent(pkey.get(), OSSL_PKEY_PARAM_RSA_E, components.e) &&
        takeComponent(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, components.p) &&
        takeComponent(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, components.q) &&
        takeComponent(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, components.dP) &&
        takeComponent(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, components.dQ) &&
        takeComponent(pkey.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, components.qInv);
    if (!complete)
        return refuse(KeyFileError::notParsable,
                      path + " holds an RSA key without its primes and CRT values");
    // A version beyond 1 is none this reader knows; 1 (more primes) was refused above.
    if (rsaKeyVersion(content, pem) != 0)
        return refuse(KeyFileError::notParsable,
                      path + " holds a PKCS #1 key of an unknown version; store it in PEM or DER "
                             "(PKCS #8 or PKCS #1)");
    // Leading zero bytes are not kept, so this is the modulus's length.
    if (components.n.size() < minModulusBytes)
        return refuse(
            KeyFileError::tooSmall,
            path + " holds an RSA key whose modulus has " + std::to_string(components.n.size()) +
                " bytes, too few for even one byte of plaintext in an RSA-OAEP block (" +
                std::to_string(minModulusBytes) + " at least); make a key of 2048 bits or more");
    return {};
}

// The wipe must come before clear(): wipe overwrites size() bytes, and after clear() that would be
// none. For the same reason the destructor of KeyComponents could no longer reach those bytes.
void clear(KeyComponents& components) {
    for (std::string* part : {&components.n, &components.e, &components.d, &components.p,
                              &components.q, &components.dP, &components.dQ, &components.qInv}) {
        wipe(*part);
        part->clear();
    }
}

} // namespace

std::string defaultKeyPath() {
    return QX_PLEMVAR_DEFAULT_KEY_FILE;
}

std::string configuredKeyPath() {
    std::string path = platform::environmentValue(keyFileVariable);
    return path.empty() ? defaultKeyPath() : path;
}

KeyFileStatus readKeyFile(const std::string& path, KeyComponents& components) {
    std::string bytes;
    // Declared after `bytes`, so it is destroyed first and wipes the string while it still exists,
    // on each way out.
    const WipeOnExit wipeBytes(bytes);
    // Kept apart from bytes.size(): the parser looks at the first `length` bytes only, while the
    // wipe covers the string's full size.
    std::size_t length = 0;
    KeyFileStatus status = readFileBytes(path, bytes, length);
    if (status.ok())
        status = parseKey(path, bytes, length, components);
    if (!status.ok())
        clear(components);
    return status;
}

// The component strings live only in this function and are wiped when it returns; afterwards the
// key is held by `rsa` alone.
LoadedKey loadKey(const std::string& path) {
    LoadedKey key;
    KeyComponents components;
    key.status = readKeyFile(path, components);
    if (!key.status.ok())
        return key;
    key.rsa = assembleKey(components);
    // A failed assembly and numbers that disagree end in the same refusal. The null test goes
    // first because componentsAgree reads through the pointer.
    if (!key.rsa || !componentsAgree(key.rsa.get())) {
        // Keeps the rule that a refused key has a null `rsa`, even when the object was built.
        key.rsa.reset();
        key.status = refuse(KeyFileError::inconsistent,
                            path + " holds an RSA key whose components do not fit together; "
                                   "make a new key");
    }
    return key;
}

} // namespace PlemvarDecrypt
} // namespace Qx
