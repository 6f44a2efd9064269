// SPDX-License-Identifier: Apache-2.0
// qx-plemvar-decrypt --check-key.
#ifndef QX_PLEMVAR_TOOLS_CHECK_KEY_H
#define QX_PLEMVAR_TOOLS_CHECK_KEY_H

#include <string>

namespace Qx {
namespace PlemvarTools {

// Reads the configured key file with the library's own reader, then decrypts one random trial
// text, encrypted with the key's public half, through the library's export, and tells whether
// the key is usable: on standard output the file, the key size and the public exponent, exit 0;
// otherwise the reason on standard error, exit 1. Nothing of the key itself is printed, and
// control characters in the path are shown escaped. Run as root, it says how to check again as
// a service's user, with the same --key FILE where `keyOption` (the option's value) is given.
int checkKeySetting(const char* program, const std::string* keyOption);

} // namespace PlemvarTools
} // namespace Qx

#endif
