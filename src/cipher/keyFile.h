// SPDX-License-Identifier: Apache-2.0
// Reading the key setting: the private key file that a deployment points the library at.
#ifndef QX_PLEMVAR_CIPHER_KEY_FILE_H
#define QX_PLEMVAR_CIPHER_KEY_FILE_H

#include "cipher/KeyComponents.h"
#include "cipher/lowLevelRsa.h"

#include <cstddef>
#include <string>

namespace Qx {
namespace PlemvarDecrypt {

// The environment variable naming the key file; unset or empty means the default path.
inline constexpr const char* keyFileVariable = "QX_PLEMVAR_DECRYPTION_KEY_FILE";
inline constexpr std::size_t maxKeyFileSize = 64 * 1024;
// One OAEP block with SHA-1 needs twice the hash and two bytes more around its plaintext, and an
// empty plaintext does not count as one: a smaller modulus can never decrypt anything.
inline constexpr std::size_t minModulusBytes = 43;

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

// Why a key file was refused, in plain words with the fix; `reason` is empty when it was not.
// Never holds any part of the key.
struct KeyFileStatus {
    KeyFileError error = KeyFileError::none;
    std::string reason;

    bool ok() const { return error == KeyFileError::none; }
};

// The path fixed at build time.
std::string defaultKeyPath();

// The key file this process uses: the environment variable, or the default path.
std::string configuredKeyPath();

// Opens, checks and parses the key file at `path` and fills `components`. On refusal the
// components are left empty.
KeyFileStatus readKeyFile(const std::string& path, KeyComponents& components);

struct LoadedKey {
    RsaPtr rsa; // null when refused
    KeyFileStatus status;
};

// readKeyFile, then the key object assembled from the components and checked for agreement.
LoadedKey loadKey(const std::string& path);

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
