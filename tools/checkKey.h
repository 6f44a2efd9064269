// SPDX-License-Identifier: Apache-2.0
// qx-plemvar-decrypt --check-key.
#ifndef QX_PLEMVAR_TOOLS_CHECK_KEY_H
#define QX_PLEMVAR_TOOLS_CHECK_KEY_H

namespace Qx {
namespace PlemvarTools {

// Reads the configured key file with the library's own reader, then decrypts one random trial
// text, encrypted with the key's public half, through the library's export, and tells whether
// the key is usable: on standard output the file, the key size and the public exponent, exit 0;
// otherwise the reason on standard error, exit 1. Nothing of the key itself is printed, and
// control characters in the path are shown escaped.
int checkKeySetting(const char* program);

} // namespace PlemvarTools
} // namespace Qx

#endif
