// SPDX-License-Identifier: Apache-2.0
// "Permission denied", explained: which directory on the path this process may not enter, or
// that it may not read the file itself, with the owner, group and mode found there, who this
// process is, and the fix.
#ifndef QX_PLEMVAR_EXPLAIN_ACCESS_DENIED_H
#define QX_PLEMVAR_EXPLAIN_ACCESS_DENIED_H

#include <string>

namespace Qx {
namespace PlemvarExplain {

// The reason for a key file at `path` that could not be looked at or opened with EACCES.
// `defaultDirectory` is the directory of the build's default key file, which the package makes.
std::string explainDenied(const std::string& path, const std::string& defaultDirectory);

} // namespace PlemvarExplain
} // namespace Qx

#endif
