// SPDX-License-Identifier: Apache-2.0
// Who may read or change the key file.
#ifndef QX_PLEMVAR_KEYFILE_KEY_PERMISSIONS_H
#define QX_PLEMVAR_KEYFILE_KEY_PERMISSIONS_H

#include "keyfile/keyRefusal.h"
#include "platform/keyFileAccess.h"

#include <string>

namespace Qx {
namespace PlemvarDecrypt {

// Refuses a key file that others than its owner, root and this process's user may read, that
// anyone but its owner may change, or whose owner is neither this process's user nor root; with
// the grant at fault and the kind of mount. `file` is the open file that `facts` describe.
KeyFileStatus checkPermissions(const std::string& path, const platform::FileFacts& facts,
                               const platform::OpenFile& file);

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
