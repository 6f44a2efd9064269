// SPDX-License-Identifier: Apache-2.0
#include "keyfile/keyFile.h"

#include "cipher/openssl.h"
#include "keyfile/decodeKey.h"
#include "keyfile/keyAssembly.h"
#include "keyfile/keyFileBytes.h"
#include "keyfile/keyPermissions.h"
#include "keyfile/keyVersion.h"
#include "keyfile/pemBlocks.h"
#include "platform/keyFileAccess.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace Qx {
namespace PlemvarDecrypt {

namespace {

KeyFileStatus refusal(const std::string& path, const FileOutcome& outcome) {
    KeyFileStatus status;
    switch (outcome.failure) {
    case FileFailure::none:
        return status;
    case FileFailure::cannotOpen:
        status = refused(outcome.error == ENOENT   ? Refusal::notFound
                         : outcome.error == EACCES ? Refusal::accessDenied
                                                   : Refusal::cannotOpen,
                         path);
        break;
    case FileFailure::notRegularFile:
        status = refused(Refusal::notRegularFile, path);
        break;
    case FileFailure::cannotDescribe:
    case FileFailure::cannotRead:
        status = refused(Refusal::cannotRead, path);
        break;
    case FileFailure::replaced:
        status = refused(Refusal::replaced, path);
        break;
    case FileFailure::tooLarge:
        status = refused(Refusal::tooLarge, path);
        break;
    }
    status.errorNumber = outcome.error;
    return status;
}

// Reads the whole file into `bytes` and sets `length`; who may read or change it is checked on
// the open file before a byte is read.
KeyFileStatus readFileBytes(const std::string& path, std::string& bytes, std::size_t& length) {
    for (int attempt = 1;; ++attempt) {
        platform::OpenFile file;
        platform::FileFacts facts;
        const FileOutcome opened = openKeyFile(path, file, facts);
        if (opened.failure == FileFailure::replaced && attempt < openAttempts)
            continue;
        if (!opened.ok())
            return refusal(path, opened);
        if (KeyFileStatus status = checkPermissions(path, facts, file); !status.ok())
            return status;
        return refusal(path, readKeyFileBytes(file, bytes, length));
    }
}

KeyFileStatus notRsa(const std::string& path, const EVP_PKEY* pkey) {
    KeyFileStatus status = refused(Refusal::notRsa, path);
    const char* type = EVP_PKEY_get0_type_name(pkey);
    status.keyType = type ? type : "";
    return status;
}

bool takeComponent(const EVP_PKEY* pkey, const char* name, std::string& out) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1)
        return false;
    const BnPtr bn(raw);
    out.assign(static_cast<std::size_t>(BN_num_bytes(bn.get())), '\0');
    BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(out.data()));
    return true;
}

// What the file holds when it is no key of the forms the reader takes: the broad decoding,
// used only to name it. `keyBlock`: `content` is the file's one private-key block, whose header
// lines are its own (lines around other blocks, such as a certificate's attributes, are not).
KeyFileStatus nameRefusedContent(const std::string& path, std::string_view content, bool pem,
                                 bool keyBlock, bool askedForPassphrase) {
    PkeyPtr pkey;
    if (!askedForPassphrase)
        pkey = decodeKey(content, nullptr, nullptr, 0, askedForPassphrase);
    if (askedForPassphrase)
        return refused(Refusal::encrypted, path);
    if (!pkey) {
        if (keyBlock && hasHeaders(content))
            return refused(Refusal::headerLines, path);
        // Version 1 is the form for more than two primes; OpenSSL reads none with two.
        const KeyVersion version = rsaKeyVersion(content, pem);
        if (version.tooDeep)
            return refused(Refusal::nestedTooDeep, path);
        if (version.version == 1)
            return refused(Refusal::versionOneTwoPrimes, path);
        if (version.version > 1)
            return refused(Refusal::unknownVersion, path);
        return refused(Refusal::noPrivateKey, path);
    }
    if (!EVP_PKEY_is_a(pkey.get(), "RSA"))
        return notRsa(path, pkey.get());
    BIGNUM* d = nullptr;
    const bool hasPrivate = EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_D, &d) == 1;
    BN_clear_free(d);
    if (!hasPrivate)
        return refused(Refusal::publicOnly, path);
    return refused(Refusal::otherForm, path);
}

KeyFileStatus parseKey(const std::string& path, const std::string& bytes, std::size_t length,
                       KeyComponents& components) {
    // The decoder leaves copies of what it tries in freed memory, unwiped: ask it for exactly
    // what a usable file holds, and only when that fails try every form, to say what it holds.
    std::string_view content(bytes.data(), length);
    const bool pem = content.find("-----BEGIN") != std::string_view::npos;
    bool keyBlock = false;
    // A PEM file may hold other blocks too (a certificate, the public key): its one private key
    // is the key.
    if (pem) {
        const std::vector<std::string_view> blocks = privateKeyBlocks(content);
        if (blocks.size() > 1) {
            KeyFileStatus status = refused(Refusal::severalPrivateKeys, path);
            status.privateKeyBlocks = blocks.size();
            return status;
        }
        keyBlock = blocks.size() == 1;
        if (keyBlock)
            content = blocks.front();
    }
    bool askedForPassphrase = false;
    std::size_t left = 0;
    const PkeyPtr pkey = decodeKey(content, pem ? "PEM" : "DER", "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR,
                                   askedForPassphrase, &left);
    // A DER key is the whole file; PEM may have text around it.
    if (!pkey || (!pem && left != 0))
        return nameRefusedContent(path, content, pem, keyBlock, askedForPassphrase);
    if (!EVP_PKEY_is_a(pkey.get(), "RSA"))
        return notRsa(path, pkey.get());

    KeyComponents probe;
    if (takeComponent(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR3, probe.p))
        return refused(Refusal::tooManyPrimes, path);
    if (!takeComponent(pkey.get(), OSSL_PKEY_PARAM_RSA_D, components.d))
        return refused(Refusal::publicOnly, path);
    const bool complete =
        takeComponent(pkey.get(), OSSL_PKEY_PARAM_RSA_N, components.n) &&
        takeComponent(pkey.get(), OSSL_PKEY_PARAM_RSA_E, components.e) &&
        takeComponent(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, components.p) &&
        takeComponent(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, components.q) &&
        takeComponent(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, components.dP) &&
        takeComponent(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, components.dQ) &&
        takeComponent(pkey.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, components.qInv);
    if (!complete)
        return refused(Refusal::incomplete, path);
    // A version beyond 1 is none this reader knows; 1 (more primes) was refused above.
    if (rsaKeyVersion(content, pem).version != 0)
        return refused(Refusal::unknownVersion, path);
    // Leading zero bytes are not kept, so this is the modulus's length.
    if (components.n.size() < minModulusBytes) {
        KeyFileStatus status = refused(Refusal::tooSmall, path);
        status.modulusBytes = components.n.size();
        return status;
    }
    return {};
}

void clear(KeyComponents& components) {
    for (std::string* part : {&components.n, &components.e, &components.d, &components.p,
                              &components.q, &components.dP, &components.dQ, &components.qInv}) {
        wipe(*part);
        part->clear();
    }
}

} // namespace

KeyFileStatus readKeyFile(const std::string& path, KeyComponents& components) {
    std::string bytes;
    const WipeOnExit wipeBytes(bytes);
    std::size_t length = 0;
    KeyFileStatus status = readFileBytes(path, bytes, length);
    if (status.ok())
        status = parseKey(path, bytes, length, components);
    if (!status.ok())
        clear(components);
    return status;
}

LoadedKey loadKey(const std::string& path) {
    LoadedKey key;
    KeyComponents components;
    key.status = readKeyFile(path, components);
    if (!key.status.ok())
        return key;
    key.rsa = assembleKey(components);
    if (!key.rsa || !componentsAgree(key.rsa.get())) {
        key.rsa.reset();
        key.status = refused(Refusal::inconsistent, path);
    }
    return key;
}

} // namespace PlemvarDecrypt
} // namespace Qx
