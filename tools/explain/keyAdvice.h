// SPDX-License-Identifier: Apache-2.0
// The fix for a key file that is refused or cannot be read, fitted to the file's owner and
// group, to who this process is, and to where the file comes from: a file an administrator may
// chmod, or a mount whose modes are set where it is declared.
#ifndef QX_PLEMVAR_EXPLAIN_KEY_ADVICE_H
#define QX_PLEMVAR_EXPLAIN_KEY_ADVICE_H

#include "explain/lookups.h"
#include "platform/keyFileAccess.h"

#include <string>

namespace Qx {
namespace PlemvarExplain {

namespace Decrypt = PlemvarDecrypt;

enum class KeySource {
    plainFile,
    readOnlyMount,
    kubernetesSecret,  // a Secret volume: files behind `..data` links, modes set by the pod
    dockerSecret,      // /run/secrets/NAME, mode and owner from the service's secret
    systemdCredential, // $CREDENTIALS_DIRECTORY, private to the service already
};

// Where the file at `path` comes from; `readOnly` is whether its file system is mounted so.
KeySource keySourceOf(const std::string& path, bool readOnly);

std::string modeText(unsigned mode);
std::string userText(unsigned id);  // "nobody (uid 65534)"
std::string groupText(unsigned id); // "nogroup (gid 65534)"
// "user nobody (uid 65534), groups nogroup (gid 65534)"
std::string identityText(const Identity& identity);
// "owner root, group root, mode 0640"
std::string factsText(const Decrypt::platform::FileFacts& facts);

// How to give the file the permissions the rule wants so that this process can read it:
// private to the owner where this process owns it, readable by this process's group where root
// owns it, given to this process's user otherwise, its ACL removed first where it has one (on
// a file with an ACL, chmod sets only the mask); on a mount, what to set where it is declared.
// A phrase to follow "; ", ending in the command; a path that no command can hold safely is
// said so instead.
std::string permissionFix(const std::string& path, const Decrypt::platform::FileFacts& facts,
                          const Identity& host, KeySource source);

// For a refusal of the file's ACL: remove it, and where the mode left then still keeps this
// process out or breaks the rule, fix the mode in the same command.
std::string aclRemovalFix(const std::string& path, const Decrypt::platform::FileFacts& facts,
                          const Identity& host);

// How to let this process enter the directory: its owner's bits where this process owns it, a
// named-user entry where it has an ACL, the group otherwise (for the default key file's
// directory, in a way package upgrades keep where a Debian package installed it: a build with
// QX_DPKG_KEY_DIRECTORY).
std::string directoryFix(const std::string& directory, const Decrypt::platform::FileFacts& facts,
                         const Identity& host, const std::string& defaultDirectory);

// Name where there is one, the number otherwise, as the facts show them.
std::string userArgument(unsigned id);
std::string groupArgument(unsigned id);

} // namespace PlemvarExplain
} // namespace Qx

#endif
