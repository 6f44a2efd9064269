// SPDX-License-Identifier: Apache-2.0
#include "explain/accessDenied.h"

#include "explain/keyAdvice.h"
#include "explain/lookups.h"
#include "platform/keyFileAccess.h"

#include <cerrno>
#include <vector>

namespace Qx {
namespace PlemvarExplain {

namespace {

constexpr const char* denied = " cannot be opened: Permission denied";

#if !defined(_WIN32)

// "/", "/etc", "/etc/keys" for "/etc/keys/key.pem"; ".", "keys" for "keys/key.pem".
std::vector<std::string> directoriesOn(const std::string& path) {
    std::vector<std::string> directories;
    if (path.empty() || path[0] != '/')
        directories.push_back(".");
    for (std::size_t at = 0; (at = path.find('/', at)) != std::string::npos; ++at) {
        if (at == 0)
            directories.push_back("/");
        else if (path[at - 1] != '/')
            directories.push_back(path.substr(0, at));
    }
    return directories;
}

std::string directoryFix(const std::string& directory, const Decrypt::platform::FileFacts& facts,
                         const Identity& host, const std::string& defaultDirectory) {
    if (directory == defaultDirectory && facts.owner == 0)
        return "give this process's group the directory, in a way package upgrades keep, "
               "with: dpkg-statoverride --update --add root " +
               groupArgument(host.group) + " 0750 " + directory;
    if (facts.owner == host.user)
        return "let its owner enter it with: chmod u+x " + directory;
    if (host.inGroup(facts.group))
        return "let its group enter it with: chmod g+x " + directory;
    return "let this process's group enter it with: chgrp " + groupArgument(host.group) + " " +
           directory + " && chmod g+x " + directory + ", or put the key elsewhere";
}

#endif

} // namespace

std::string explainDenied(const std::string& path, const std::string& defaultDirectory) {
#if defined(_WIN32)
    (void)defaultDirectory;
    return path + denied;
#else
    const Identity host = processIdentity();
    const std::string who = ": this process runs as " + identityText(host);
    for (const std::string& directory : directoriesOn(path)) {
        if (maySearch(directory) != EACCES)
            continue;
        Decrypt::platform::FileFacts facts;
        const bool known = Decrypt::platform::lookUp(directory, facts) == 0;
        std::string link;
        const std::string through =
            isSymbolicLink(directory, link) ? " (a link to " + link + ")" : "";
        std::string reason =
            path + denied + who + ", and may not enter the directory " + directory + through;
        if (!known)
            return reason;
        const KeySource source = keySourceOf(path, false);
        reason += " (" + factsText(facts) + "); ";
        if (source == KeySource::systemdCredential)
            return reason + permissionFix(path, facts, host, source);
        return reason + directoryFix(directory, facts, host, defaultDirectory);
    }
    Decrypt::platform::FileFacts facts;
    if (mayRead(path) == EACCES && Decrypt::platform::lookUp(path, facts) == 0) {
        // Which fix fits depends on the mount; the file could not be opened to ask it, so a
        // mount is told by its place.
        return path + denied + who + ", and may not read the file (" + factsText(facts) + "); " +
               permissionFix(path, facts, host, keySourceOf(path, false));
    }
    return path + denied + who +
           ", and neither the file's mode nor a directory's refuses it: a security module "
           "(AppArmor, SELinux) or the mount may";
#endif
}

} // namespace PlemvarExplain
} // namespace Qx
