// SPDX-License-Identifier: Apache-2.0
#include "keyfile/keySetting.h"

#include "platform/keyFileAccess.h"

#ifndef QX_PLEMVAR_DEFAULT_KEY_FILE
#error "QX_PLEMVAR_DEFAULT_KEY_FILE must be set by the build"
#endif

namespace Qx {
namespace PlemvarDecrypt {

// Picks the key file's path afresh on each call, without caching it: a non-empty environment value
// wins over the one compiled in.
std::string defaultKeyPath() {
    return QX_PLEMVAR_DEFAULT_KEY_FILE;
}

std::string configuredKeyPath() {
    std::string path = platform::environmentValue(keyFileVariable);
    return path.empty() ? defaultKeyPath() : path;
}

} // namespace PlemvarDecrypt
} // namespace Qx
