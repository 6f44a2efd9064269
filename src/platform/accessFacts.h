// SPDX-License-Identifier: Apache-2.0
// What the permission rule asks of the system beyond the file's own facts: who this process is,
// the open file's ACL attribute, and how its file system is mounted. POSIX answers; on Windows
// every function reports nothing. No name service is asked and no directory looked at.
#ifndef QX_PLEMVAR_PLATFORM_ACCESS_FACTS_H
#define QX_PLEMVAR_PLATFORM_ACCESS_FACTS_H

#include "platform/keyFileAccess.h"

#include <string>

namespace Qx {
namespace PlemvarDecrypt {
namespace platform {

// The effective user that file access is checked against.
unsigned effectiveUser();

// The raw value of the open file's extended attribute `name` in `value`. Returns 0, or the
// errno value: ENODATA where the file has no such attribute, ENOTSUP where its file system
// keeps none.
int readAttribute(const OpenFile& file, const char* name, std::string& value);

// Whether the open file's file system is mounted read-only.
bool onReadOnlyMount(const OpenFile& file);

} // namespace platform
} // namespace PlemvarDecrypt
} // namespace Qx

#endif
