// SPDX-License-Identifier: Apache-2.0
// OpenSSL's decoders over a key file's bytes, for the key reader and the sender tool.
#ifndef QX_PLEMVAR_KEYFILE_DECODE_KEY_H
#define QX_PLEMVAR_KEYFILE_DECODE_KEY_H

#include "cipher/openssl.h"

#include <string_view>

namespace Qx {
namespace PlemvarDecrypt {

// One attempt of OpenSSL's decoders, those of keyContext(), on `bytes`, narrowed to `inputType`
// ("PEM", "DER"), `keyType` and `selection` where given (null, null, 0 for any). Null when it
// fails. Encrypted content is never decrypted: `askedForPassphrase` is set instead. Where `left`
// is given, it receives how many bytes the decoder did not take.
PkeyPtr decodeKey(std::string_view bytes, const char* inputType, const char* keyType, int selection,
                  bool& askedForPassphrase, std::size_t* left = nullptr);

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
