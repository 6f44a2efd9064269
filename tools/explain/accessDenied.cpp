// SPDX-License-Identifier: Apache-2.0
#include "explain/accessDenied.h"

#include "explain/keyAdvice.h"
#include "explain/lookups.h"
#include "platform/keyFileAccess.h"

#include <algorithm>
#include <cerrno>
#include <vector>

namespace Qx {
namespace PlemvarExplain {

namespace {

constexpr const char* denied = " cannot be opened: Permission denied";

#if !defined(_WIN32)

// The first directory on the way to `path` that this process may not enter, symbolic links
// followed as the kernel follows them, so that a link into a closed directory names that
// directory; and the last link that led there. False where every directory may be entered.
bool closedDirectoryOn(const std::string& path, std::string& closed, std::string& throughLink) {
    constexpr int mostLinks = 40;   // as the kernel allows
    std::vector<std::string> names; // still to walk, the next one last
    const auto push = [&names](const std::string& rest) {
        std::vector<std::string> parts;
        for (std::size_t at = 0; at <= rest.size();) {
            const std::size_t slash = std::min(rest.find('/', at), rest.size());
            if (slash > at)
                parts.push_back(rest.substr(at, slash - at));
            at = slash + 1;
        }
        names.insert(names.end(), parts.rbegin(), parts.rend());
    };
    std::string reached = path.empty() || path[0] != '/' ? "." : "/";
    push(path);
    int links = 0;
    while (!names.empty()) {
        const std::string name = names.back();
        names.pop_back();
        if (name == ".")
            continue;
        if (maySearch(reached) == EACCES) {
            closed = reached;
            return true;
        }
        const std::string next = reached == "/"   ? "/" + name
                                 : reached == "." ? name
                                                  : reached + "/" + name;
        std::string target;
        if (name != ".." && links < mostLinks && isSymbolicLink(next, target) && !target.empty()) {
            ++links;
            throughLink = next;
            // Not `= "/"`: GCC 12 at -O3 warns of an overlap there (-Wrestrict) that is not.
            if (target[0] == '/')
                reached.assign(1, '/');
            push(target);
            continue;
        }
        reached = next;
    }
    return false;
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
    std::string directory;
    std::string link;
    if (closedDirectoryOn(path, directory, link)) {
        std::string reason = path + denied + who + ", and may not enter the directory " +
                             directory + (link.empty() ? "" : ", reached through the link " + link);
        Decrypt::platform::FileFacts facts;
        if (Decrypt::platform::lookUp(directory, facts) != 0)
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
