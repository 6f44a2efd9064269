// SPDX-License-Identifier: Apache-2.0
// Reading the private key file: its bytes, who may read it, what it holds, and the key built
// from it. A refusal comes back as facts (keyfile/keyRefusal.h).
#ifndef QX_PLEMVAR_KEYFILE_KEY_FILE_H
#define QX_PLEMVAR_KEYFILE_KEY_FILE_H

#include "cipher/openssl.h"
#include "keyfile/KeyComponents.h"
#include "keyfile/keyRefusal.h"

#include <cstddef>
#include <string>

namespace Qx {
namespace PlemvarDecrypt {

// One OAEP block with SHA-1 needs twice the hash and two bytes more around its plaintext, and an
// empty plaintext does not count as one: a smaller modulus can never decrypt anything.
inline constexpr std::size_t minModulusBytes = 43;
// A key file swapped while it is opened (a deployment renaming a new key into place) is looked
// up again this many times in all: the refusal would last the process's life.
inline constexpr int openAttempts = 5;

// Opens, checks and parses the key file at `path` and fills `components`. On refusal the
// components are left empty and the status holds its facts; no text is made, no name looked up.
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
