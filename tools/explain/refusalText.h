// SPDX-License-Identifier: Apache-2.0
// The words for a refused key file: what is wrong and the fix, made from the facts the key
// reader returns. A new refusal kind gets its words here.
#ifndef QX_PLEMVAR_EXPLAIN_REFUSAL_TEXT_H
#define QX_PLEMVAR_EXPLAIN_REFUSAL_TEXT_H

#include "keyfile/keyRefusal.h"

#include <string>

namespace Qx {
namespace PlemvarExplain {

// The refusal in plain words, starting with the file's path; empty where the key was taken.
// Looks up names and, for "Permission denied", the directories on the path, as this process.
std::string refusalText(const PlemvarDecrypt::KeyFileStatus& status);

} // namespace PlemvarExplain
} // namespace Qx

#endif
