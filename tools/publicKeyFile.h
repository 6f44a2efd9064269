// SPDX-License-Identifier: Apache-2.0
// The sender tool's reading of the host's public key file.
#ifndef QX_PLEMVAR_TOOLS_PUBLIC_KEY_FILE_H
#define QX_PLEMVAR_TOOLS_PUBLIC_KEY_FILE_H

#include "keyfile/decodeKey.h"

#include <string>

namespace Qx {
namespace PlemvarTools {

using PlemvarDecrypt::PkeyPtr;

struct PublicKey {
    PkeyPtr pkey;       // the public half only; null when refused
    std::string reason; // why it was refused, naming the file and the fix
};

// Reads the RSA public key in `path`: PEM or DER, SubjectPublicKeyInfo or PKCS #1. A private key
// file is accepted too: only its public half is kept, and the file's bytes are wiped.
PublicKey readPublicKey(const std::string& path);

} // namespace PlemvarTools
} // namespace Qx

#endif
