// SPDX-License-Identifier: Apache-2.0
#include "publicKeyFile.h"

#include "cipher/openssl.h"
#include "cipher/wipe.h"
#include "explain/shellWords.h"
#include "keyfile/decodeKey.h"
#include "keyfile/keyFileBytes.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>

namespace Qx {
namespace PlemvarTools {

namespace {

using PlemvarDecrypt::maxKeyFileSize;

PublicKey refuse(std::string reason) {
    return PublicKey{nullptr, std::move(reason)};
}

// The key in the first `length` bytes of `bytes`, of type `keyType` (any where null). The type
// matters for DER: a bare PKCS #1 public key, two integers, reads as other kinds of key too.
PkeyPtr decodeKey(const std::string& bytes, std::size_t length, const char* keyType,
                  bool& askedForPassphrase) {
    PkeyPtr key = PlemvarDecrypt::decodeKey(std::string_view(bytes.data(), length), nullptr,
                                            keyType, 0, askedForPassphrase);
    ERR_clear_error();
    return key;
}

// The public half of `pkey`, by way of its SubjectPublicKeyInfo, so that no private component
// stays in memory while encrypting.
PkeyPtr publicHalf(EVP_PKEY* pkey) {
    unsigned char* raw = nullptr;
    const int length = i2d_PUBKEY(pkey, &raw);
    if (length <= 0)
        return nullptr;
    const PlemvarDecrypt::Owned<unsigned char, PlemvarDecrypt::opensslFree> der(raw);
    const unsigned char* data = der.get();
    return PkeyPtr(d2i_PUBKEY(nullptr, &data, length));
}

// The file's bytes, read as the library reads its key file: only a regular file is opened, and
// without waiting, so that a FIFO or a device cannot block the tool. Empty when it was read.
std::string readFileBytes(const std::string& path, std::string& bytes, std::size_t& length) {
    namespace platform = PlemvarDecrypt::platform;
    using PlemvarDecrypt::FileFailure;
    platform::OpenFile file;
    platform::FileFacts facts;
    PlemvarDecrypt::FileOutcome outcome = PlemvarDecrypt::openKeyFile(path, file, facts);
    if (outcome.ok())
        outcome = PlemvarDecrypt::readKeyFileBytes(file, bytes, length);
    switch (outcome.failure) {
    case FileFailure::none:
        break;
    case FileFailure::cannotOpen:
        if (outcome.error == ENOENT)
            return path + " does not exist; give the file of the host's public key";
        return path + " cannot be opened: " + std::strerror(outcome.error);
    case FileFailure::notRegularFile:
        return path + " is not a regular file; give the file of the host's public key";
    case FileFailure::cannotDescribe:
    case FileFailure::cannotRead:
        return path + " cannot be read: " + std::strerror(outcome.error);
    case FileFailure::replaced:
        return path + " was replaced while it was being opened; try again";
    case FileFailure::tooLarge:
        return path + " is larger than " + std::to_string(maxKeyFileSize / 1024) +
               " KiB: not a key file";
    }
    return {};
}

} // namespace

PublicKey readPublicKey(const std::string& path) {
    std::string bytes;
    const PlemvarDecrypt::WipeOnExit wipeBytes(bytes);
    std::size_t length = 0;
    if (std::string why = readFileBytes(path, bytes, length); !why.empty())
        return refuse(std::move(why));

    bool askedForPassphrase = false;
    PkeyPtr key = decodeKey(bytes, length, "RSA", askedForPassphrase);
    if (!key && !askedForPassphrase) {
        // Not RSA: decoded again without the type only to say what it is instead.
        if (const PkeyPtr other = decodeKey(bytes, length, nullptr, askedForPassphrase)) {
            const char* type = EVP_PKEY_get0_type_name(other.get());
            return refuse(path + " holds a key of type " + (type ? type : "unknown") +
                          "; the host's RSA public key is needed");
        }
    }
    if (!key) {
        if (askedForPassphrase) {
            const std::string refusal =
                path + " holds an encrypted private key; give the public key instead, ";
            if (!PlemvarExplain::writableInCommand(path))
                return refuse(refusal + "made with openssl pkey -pubout; " +
                              PlemvarExplain::unwritablePathAdvice());
            return refuse(refusal + "made with: openssl pkey -in " +
                          PlemvarExplain::shellPath(path) + " -pubout -out public-key.pem");
        }
        return refuse(path + " holds no RSA key in PEM or DER (SubjectPublicKeyInfo, PKCS #1 or "
                             "a private key)");
    }
    PkeyPtr publicKey = publicHalf(key.get());
    if (!publicKey || !EVP_PKEY_is_a(publicKey.get(), "RSA"))
        return refuse(path + " holds an RSA key without a usable public half");
    return PublicKey{std::move(publicKey), {}};
}

} // namespace PlemvarTools
} // namespace Qx
