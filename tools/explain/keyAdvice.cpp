// SPDX-License-Identifier: Apache-2.0
#include "explain/keyAdvice.h"

#include "platform/keyFileAccess.h"

#include <cstdio>

namespace Qx {
namespace PlemvarExplain {

namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
    return !prefix.empty() && text.compare(0, prefix.size(), prefix) == 0;
}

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
    return startsWith(baseName(directory), "..") &&
           isSymbolicLink(directoryOf(directory) + "/..data", target);
}

bool inSystemdCredentials(const std::string& path) {
    const std::string directory = Decrypt::platform::environmentValue("CREDENTIALS_DIRECTORY");
    return startsWith(path, "/run/credentials/") ||
           (!directory.empty() && startsWith(path, directory + "/"));
}

std::string named(const std::string& name, const char* kind, unsigned id) {
    const std::string number = std::string("(") + kind + " " + std::to_string(id) + ")";
    return name.empty() ? number : name + " " + number;
}

} // namespace

KeySource keySourceOf(const std::string& path, bool readOnly) {
    if (inSystemdCredentials(path))
        return KeySource::systemdCredential;
    if (inKubernetesVolume(path))
        return KeySource::kubernetesSecret;
    if (startsWith(path, "/run/secrets/"))
        return KeySource::dockerSecret;
    return readOnly ? KeySource::readOnlyMount : KeySource::plainFile;
}

std::string modeText(unsigned mode) {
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
    std::string fix;
    if (facts.owner == host.user)
        fix = "make it private with: chmod 600 " + path;
    else if (facts.owner == 0 && host.inGroup(facts.group))
        fix = "let only root and its group read it with: chmod 640 " + path;
    else if (facts.owner == 0)
        fix = "let only root and this process's group read it with: chgrp " +
              groupArgument(host.group) + " " + path + " && chmod 640 " + path;
    else
        fix = "give it to this process's user with: chown " + userArgument(host.user) + " " + path +
              " && chmod 600 " + path;
    if (source == KeySource::readOnlyMount)
        return "it is on a read-only mount: where the mount comes from, " + fix;
    return fix;
}

} // namespace PlemvarExplain
} // namespace Qx
