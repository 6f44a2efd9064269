// SPDX-License-Identifier: Apache-2.0
// The key setting: which key file a deployment points the library at.
#ifndef QX_PLEMVAR_KEYFILE_KEY_SETTING_H
#define QX_PLEMVAR_KEYFILE_KEY_SETTING_H

#include <string>

namespace Qx {
namespace PlemvarDecrypt {

// The environment variable naming the key file; unset or empty means the default path.
inline constexpr const char* keyFileVariable = "QX_PLEMVAR_DECRYPTION_KEY_FILE";

// The path fixed at build time.
std::string defaultKeyPath();

// The key file this process uses: the environment variable, or the default path.
std::string configuredKeyPath();

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
