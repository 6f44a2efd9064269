// SPDX-License-Identifier: Apache-2.0
#include "explain/keyAdvice.h"

#include "explain/shellWords.h"
#include "keyfile/posixAcl.h"
#include "platform/keyFileAccess.h"

#include <cerrno>
#include <cstdio>
#include <vector>

namespace Qx {
namespace PlemvarExplain {

namespace {

#if defined(QX_DPKG_KEY_DIRECTORY) && QX_DPKG_KEY_DIRECTORY
constexpr bool keyDirectoryFromDpkg = true;
#else
constexpr bool keyDirectoryFromDpkg = false;
#endif

// Turns the facts of a key file or directory and the identity of the process into advice: a phrase
// that ends in a shell command or a mount setting. Where the path lies decides between the two.
// For commands, modeFix chooses by ownership, and an ACL found by hasAcl adds its removal in front
// or, for a directory, leads to a named-user entry. Nothing is changed here; the functions look
// things up and return text. Paths enter a command through shellPath once writableInCommand has
// accepted them, names through commandName or, failing that, as numbers.
bool startsWith(const std::string& text, const std::string& prefix) {
    return !prefix.empty() && text.compare(0, prefix.size(), prefix) == 0;
}

// The root needs its own case, since the text before its slash is empty: "/key" gives "/",
// "/etc/key" gives "/etc" and "key" gives ".".
std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The kubelet writes a Secret volume's files into a hidden timestamped directory and links
// `..data` to it; the names in the volume are links through `..data`.
bool inKubernetesVolume(const std::string& path) {
    if (path.find("/..data/") != std::string::npos)
        return true;
    std::string target;
    const std::string directory = directoryOf(path);
    if (isSymbolicLink(directory + "/..data", target))
        return true;
    // Catches a path already resolved into the hidden directory: for /vol/..stamp/key the parent's
    // name starts with "..", so the link is looked for one level up, at /vol/..data.
    return startsWith(baseName(directory), "..") &&
           isSymbolicLink(directoryOf(directory) + "/..data", target);
}

bool inSystemdCredentials(const std::string& path) {
    const std::string directory = Decrypt::platform::environmentValue("CREDENTIALS_DIRECTORY");
    // An unset variable must be ruled out first, because an empty directory would make the prefix
    // "/" and match every absolute path. The added slash keeps /run/app2/key from matching a
    // directory /run/app.
    return startsWith(path, "/run/credentials/") ||
           (!directory.empty() && startsWith(path, directory + "/"));
}

std::string named(const std::string& name, const char* kind, unsigned id) {
    const std::string number = std::string("(") + kind + " " + std::to_string(id) + ")";
    return name.empty() ? number : name + " " + number;
}

// A name as a command takes it: where it could be split, read as an option or as a number, or
// break a setfacl entry, the number instead, which chown, chgrp and setfacl take as well.
std::string commandName(const std::string& name, unsigned id) {
    bool digits = true;
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '@';
        if (!plain)
            return std::to_string(id);
        digits = digits && c >= '0' && c <= '9';
    }
    // An all-digit name such as "1000" and one with a leading dash become the id; "user1" stays as
    // it is.
    return name.empty() || digits || name[0] == '-' ? std::to_string(id) : name;
}

std::string commandUser(unsigned id) {
    return commandName(userName(id), id);
}

std::string commandGroup(unsigned id) {
    return commandName(groupName(id), id);
}

// Whether the file or directory has an ACL beyond its mode; `entries` are its entries where
// they can be read. An attribute that does not parse counts: it may grant anything.
bool hasAcl(const std::string& path, std::vector<Decrypt::AclEntry>& entries) {
    entries.clear();
    std::string value;
    const int error = accessAclOf(path, value);
    // Only these two errors prove that there is no ACL. Any other one is answered with true and no
    // entries, so callers must not take an empty list for a missing ACL.
    if (error == ENODATA || error == ENOTSUP)
        return false;
    if (error != 0 || !Decrypt::parseAccessAcl(value, entries)) {
        entries.clear();
        return true;
    }
    // Three entries (owner, owning group, others) say no more than the mode bits do; a fourth
    // means a named user, a named group or a mask.
    return entries.size() > 3;
}

struct Fix {
    std::string phrase;  // "make it private"
    std::string command; // "chmod 600 KEY"
};

// The mode and owner the rule wants, for a file without an ACL; `p` is the path as a word.
Fix modeFix(const std::string& p, const Decrypt::platform::FileFacts& facts, const Identity& host) {
    // Ownership by the process is tested before ownership by root, so a root process with a
    // root-owned file gets the private mode 600 and not a group-readable one.
    if (facts.owner == host.user)
        return {"make it private", "chmod 600 " + p};
    if (facts.owner == 0 && host.inGroup(facts.group))
        return {"let only root and its group read it", "chmod 640 " + p};
    // The group changes before the mode opens the file to it, and && stops the chmod if chgrp
    // fails, so the old group is not given read access.
    if (facts.owner == 0)
        return {"let only root and this process's group read it",
                "chgrp " + commandGroup(host.group) + " " + p + " && chmod 640 " + p};
    return {"give it to this process's user",
            "chown " + commandUser(host.user) + " " + p + " && chmod 600 " + p};
}

// Whether a file of these facts, with no ACL, is taken by the rule and readable by `host`.
bool takenWithoutAcl(const Decrypt::platform::FileFacts& facts, const Identity& host) {
    const unsigned owner = (facts.mode >> 6) & 7u;
    const unsigned group = (facts.mode >> 3) & 7u;
    // Mode 0640 splits into owner 6, group 4 and others 0. It passes for a file owned by root, but
    // fails for one owned by a non-root process, where group read is refused; 0600 passes for
    // both. Group write or execute, or any bit for others, fails whoever the owner is.
    if ((facts.owner != host.user && facts.owner != 0) || (facts.mode & 7u) != 0 ||
        (group & 3u) != 0 || ((group & 4u) && facts.owner != 0))
        return false;
    if (host.user == 0)
        return true;
    // The kernel judges an owner by the owner bits alone, so a group bit cannot make up for a
    // missing owner read bit.
    if (facts.owner == host.user)
        return (owner & 4u) != 0;
    return host.inGroup(facts.group) && (group & 4u) != 0;
}

std::string withCommand(const Fix& fix) {
    return fix.phrase + " with: " + fix.command;
}

} // namespace

KeySource keySourceOf(const std::string& path, bool readOnly) {
    // The order matters: a path under /run/secrets/ that has a ..data link beside it counts as a
    // Kubernetes volume, not a Docker secret. The read-only flag decides only when no known place
    // matches.
    if (inSystemdCredentials(path))
        return KeySource::systemdCredential;
    if (inKubernetesVolume(path))
        return KeySource::kubernetesSecret;
    if (startsWith(path, "/run/secrets/"))
        return KeySource::dockerSecret;
    return readOnly ? KeySource::readOnlyMount : KeySource::plainFile;
}

std::string modeText(unsigned mode) {
    // The mask leaves at most four octal digits, which fit with the terminator, and drops the file
    // type: 0100640 becomes "0640".
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777u);
    return text;
}

std::string userText(unsigned id) {
    return named(userName(id), "uid", id);
}

std::string groupText(unsigned id) {
    return named(groupName(id), "gid", id);
}

std::string identityText(const Identity& identity) {
    std::string text = "user " + userText(identity.user) + ", group";
    text += identity.groups.size() > 1 ? "s " : " ";
    for (std::size_t i = 0; i < identity.groups.size(); ++i)
        text += (i ? ", " : "") + groupText(identity.groups[i]);
    return text;
}

// Returns the name unfiltered, for display; text that goes into a command takes commandUser
// instead, which falls back to the number.
std::string userArgument(unsigned id) {
    const std::string name = userName(id);
    return name.empty() ? std::to_string(id) : name;
}

std::string groupArgument(unsigned id) {
    const std::string name = groupName(id);
    return name.empty() ? std::to_string(id) : name;
}

std::string factsText(const Decrypt::platform::FileFacts& facts) {
    return "owner " + userArgument(facts.owner) + ", group " + groupArgument(facts.group) +
           ", mode " + modeText(facts.mode);
}

std::string permissionFix(const std::string& path, const Decrypt::platform::FileFacts& facts,
                          const Identity& host, KeySource source) {
    const bool rootHost = host.user == 0;
    const std::string uid = std::to_string(host.user);
    const std::string gid = std::to_string(host.group);
    switch (source) {
    case KeySource::systemdCredential:
        return "systemd credentials are the service's alone and need no change: check the key "
               "from within the service (ExecStartPre=), as the service's user";
    case KeySource::kubernetesSecret:
        if (rootHost)
            return "its mode is the Secret volume's: set defaultMode: 0400 in the pod's volume";
        // A process that is not root reads through the group, hence 0440 together with an fsGroup
        // equal to its effective group.
        return "its mode and group are the Secret volume's: set defaultMode: 0440 in the pod's "
               "volume and fsGroup: " +
               gid + " in its securityContext";
    case KeySource::dockerSecret:
        if (rootHost)
            return "its mode is the Docker secret's: set mode: 0400 in the service's secrets";
        return "its mode and owner are the Docker secret's: set mode: 0400 and uid: \"" + uid +
               "\" in the service's secrets";
    case KeySource::readOnlyMount:
    case KeySource::plainFile:
        break;
    }
    // Reached only by plain files and read-only mounts, whose fix is a command that has to contain
    // the path.
    if (!writableInCommand(path))
        return unwritablePathAdvice();
    const std::string p = shellPath(path);
    Fix fix = modeFix(p, facts, host);
    std::vector<Decrypt::AclEntry> entries;
    // The removal goes in front of the mode fix, giving for example "remove its ACL and make it
    // private with: setfacl -b KEY && chmod 600 KEY".
    if (hasAcl(path, entries))
        fix = {"remove its ACL and " + fix.phrase, "setfacl -b " + p + " && " + fix.command};
    if (source == KeySource::readOnlyMount)
        return "it is on a read-only mount: where the mount comes from, " + withCommand(fix);
    return withCommand(fix);
}

std::string aclRemovalFix(const std::string& path, const Decrypt::platform::FileFacts& facts,
                          const Identity& host) {
    if (!writableInCommand(path))
        return unwritablePathAdvice();
    const std::string p = shellPath(path);
    const Fix removal{"remove its ACL", "setfacl -b " + p};
    // What is left is the mode with the owning group's entry in place of the mask.
    std::vector<Decrypt::AclEntry> entries;
    // The result is not needed: if the ACL could not be read or parsed, the list is empty, known
    // stays false and a full mode fix is added below.
    hasAcl(path, entries);
    Decrypt::platform::FileFacts left = facts;
    bool known = false;
    for (const Decrypt::AclEntry& entry : entries)
        if (entry.tag == Decrypt::AclTag::owningGroup) {
            // With an ACL the group bits of the mode show the mask. For mode 0640 and an owning
            // group entry of 0, clearing 070 gives 0600 and the entry adds nothing, so 0600 is
            // what remains; if the process owns the file, removal alone is enough.
            left.mode = (facts.mode & ~070u) | ((entry.permissions & 7u) << 3);
            known = true;
        }
    if (known && takenWithoutAcl(left, host))
        return withCommand(removal);
    const Fix mode = modeFix(p, left, host);
    return withCommand(
        {removal.phrase + " and " + mode.phrase, removal.command + " && " + mode.command});
}

std::string directoryFix(const std::string& directory, const Decrypt::platform::FileFacts& facts,
                         const Identity& host, const std::string& defaultDirectory) {
    if (!writableInCommand(directory))
        return unwritablePathAdvice();
    const std::string d = shellPath(directory);
    if (facts.owner == host.user)
        return "let its owner enter it with: chmod u+x " + d;
    // Through an ACL, chmod would change only the mask, and an entry may name this process.
    std::vector<Decrypt::AclEntry> entries;
    if (hasAcl(directory, entries))
        return "let this process's user enter it through its ACL with: setfacl -m u:" +
               commandUser(host.user) + ":x " + d;
    if (directory == defaultDirectory && facts.owner == 0) {
        const std::string group = commandGroup(host.group);
        // dpkg sets what a package installed back to the package's owner and mode unless a
        // statoverride says otherwise; it knows nothing of a source install's directory, whose
        // group cmake --install leaves as it is.
        if (keyDirectoryFromDpkg)
            return "give this process's group the directory, in a way package upgrades keep, "
                   "with: dpkg-statoverride --update --add root " +
                   group + " 0750 " + d;
        return "give this process's group the directory with: chgrp " + group + " " + d +
               ((facts.mode & 010u) ? "" : " && chmod g+x " + d);
    }
    if (host.inGroup(facts.group))
        return "let its group enter it with: chmod g+x " + d;
    return "put the key elsewhere, or let this process's group enter it with: chgrp " +
           commandGroup(host.group) + " " + d + " && chmod g+x " + d;
}

} // namespace PlemvarExplain
} // namespace Qx
