// SPDX-License-Identifier: Apache-2.0
// Each deployment layout built as it is found in the field (plain files, Kubernetes Secret
// volumes, Docker secrets, systemd credentials, read-only mounts) and checked with
// `qx-plemvar-decrypt --check-key` run as the host's user, verdict and advice word for word.
// Runs as root, so that files can be root's and the check can drop to nobody or daemon.
#include "support/files.h"
#include "support/process.h"
#include "support/testKeys.h"
#include "toolCopy.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

namespace {

// Turns each deployment layout into real files, runs the key check on them as a chosen user and
// compares exit code and both outputs with the expected text. A DeployCase's build function fills
// a fresh Place and returns a Check; the Deployment test wraps the tool's command line in a mount
// namespace and a change of user as that Check asks, then fills the paths into the expected
// reason. The RSA key here is generated once and shared by all layouts, and callers only borrow
// the pointer. The last test stands apart: it gives its own copy of the tool a file capability and
// runs it directly.
const EVP_PKEY* deployedKey() {
    static const QxTest::PkeyPtr key = QxTest::generateRsaKey(2048);
    return key.get();
}

// Names and numbers are both used: setpriv takes the names, lchown the numbers, and the expected
// messages quote both. They must therefore agree with the user and group database of the machine
// that runs the test.
struct User {
    const char* name;
    unsigned uid;
    unsigned gid;
    const char* groupName;
};
const User root{"root", 0, 0, "root"};
const User nobody{"nobody", 65534, 65534, "nogroup"};
// A third party, neither root nor the usual host: it owns keys, is named in ACLs, or runs the
// check where someone other than the service does.
const User daemonUser{"daemon", 1, 1, "daemon"};

using QxTest::toolCopy;

// A place in which a layout is built, open to everyone like /etc, and helpers to fill it.
struct Place {
    // Declared before base, because members are initialised in this order and base is taken from
    // temp.path().
    QxTest::TempDir temp;
    std::string base;
    Place() : base(temp.path()) {
        // Others need search permission here, or the check as nobody would be stopped at this
        // directory and not at the one the layout is about.
        std::filesystem::permissions(base, std::filesystem::perms(0755));
    }

    // Makes one level only, so a parent in `name` must have been made before. Without `group` the
    // directory gets the owner's own group.
    std::string directory(const std::string& name, mode_t mode, const User& owner = root,
                          const User* group = nullptr) const {
        const std::string path = this->base + "/" + name;
        // mkdir's mode is cut by the umask; the chmod after it sets exactly the bits asked for,
        // which the expected messages quote.
        if (mkdir(path.c_str(), mode) != 0 || chmod(path.c_str(), mode) != 0)
            throw std::runtime_error("cannot make " + path);
        own(path, owner, group ? *group : owner);
        return path;
    }
    // Has no default owner or group, since these and the mode are what the verdict depends on. The
    // directory part of `name` must exist already.
    std::string key(const std::string& name, mode_t mode, const User& owner,
                    const User& group) const {
        const std::string path = QxTest::writeFile(
            this->base + "/" + name,
            QxTest::encodePrivateKey(deployedKey(), QxTest::KeyFormat::pemPkcs8), mode);
        own(path, owner, group);
        return path;
    }
    // Stores the target as given, so a relative one is resolved from the link's own directory. The
    // path returned is the link's, which is what a service would have configured.
    std::string link(const std::string& name, const std::string& target) const {
        const std::string path = this->base + "/" + name;
        if (symlink(target.c_str(), path.c_str()) != 0)
            throw std::runtime_error("cannot link " + path);
        return path;
    }
    static void own(const std::string& path, const User& owner, const User& group) {
        // lchown acts on the path itself and would not follow a link to its target.
        if (lchown(path.c_str(), owner.uid, group.gid) != 0)
            throw std::runtime_error("cannot chown " + path);
    }
};

// How the check is run: as `user`, with the key variable at `keyPath` and `environment`, inside
// `mountScript` (a shell script run in a mount namespace of its own, "$@" being the check) where
// the layout needs mounts.
struct Check {
    // Becomes the key variable and replaces {key} in the expected reason. Left empty, it says that
    // the layout could not be built, and the test is skipped.
    std::string keyPath;
    // Most layouts are about an unprivileged host, so a Check made from a path alone runs as
    // nobody.
    User user = nobody;
    QxTest::Environment environment = {};
    // Left empty, the check runs without a mount namespace, so the layout also works where
    // mounting is refused.
    std::string mountScript = "";
    std::string skip = ""; // why the layout cannot be built here
};

struct DeployCase {
    const char* name;
    // Called inside the running test, once the Place exists and root is certain; the table itself
    // touches no files.
    std::function<Check(Place&)> build;
    // The verdict: standard output where the key is usable (empty error), or the reason.
    bool usable;
    // The text after "key not usable: ", without the line feed. {key}, {dir} and {keydir} stand
    // for paths known only when the test runs.
    std::string reason = "";
};

std::ostream& operator<<(std::ostream& out, const DeployCase& c) {
    return out << c.name;
}

// Goes on behind the inserted text, so a replacement is never searched again: with "/t/k" for
// "{key}" in "{key} {key}", the search resumes at 4 and finds the second at 5. `from` must not be
// empty, as it would match everywhere and the loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// Only a check as root adds how to check again as the service's user.
std::string checkedAs(const User& user) {
    const std::string identity = "checked as user " + std::string(user.name) + " (uid " +
                                 std::to_string(user.uid) + "), group " + user.groupName +
                                 " (gid " + std::to_string(user.gid) + ")";
    // Any other user gets this one line; root gets the same identity with the hint joined to it by
    // a semicolon.
    if (user.uid != 0)
        return identity + "\n";
    return identity + "; a service that runs as another user may still be refused: check as "
                      "that user with: runuser -u USER -- qx-plemvar-decrypt --check-key\n";
}

class Deployment : public testing::TestWithParam<DeployCase> {};

// Everything this machine may not offer (root, an open temporary directory, ACLs, mounts) leads to
// a skip, so a failure means that the tool's answer differs or that a layout broke while being
// built.
TEST_P(Deployment, CheckKeyAsTheHostsUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make files root's and to run the check as nobody";
    Place place;
    // Looks at the parent of each step up to the root: for /tmp/x first /tmp, then /. The base
    // itself was opened by Place. The loop ends at "/", which is its own parent.
    for (std::filesystem::path up = place.base; up != up.parent_path(); up = up.parent_path()) {
        struct stat info {};
        // Search permission for others is enough to pass through. Without it the tool would name
        // this directory as the obstacle instead of the one the layout closes.
        if (stat(up.parent_path().c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0)
            GTEST_SKIP() << "the temporary directory's " << up.parent_path()
                         << " is closed to other users; set TMPDIR to an open one";
    }
    const Check check = GetParam().build(place);
    // Comes before the look at keyPath, because a Check with a skip reason may carry a path as
    // well.
    if (!check.skip.empty())
        GTEST_SKIP() << check.skip;
    if (check.keyPath.empty())
        GTEST_SKIP() << "the default key file " << QX_TEST_DEFAULT_KEY_FILE
                     << " has no parent directory that a tmpfs could stand in for";
    // Asked only for layouts with a script, so the others still run where no mount namespace can
    // be had.
    if (!check.mountScript.empty() && !QxTest::canMount())
        GTEST_SKIP() << QxTest::mountRefusal();

    // Built from the outside in: unshare, the shell with its mounts, setpriv, then the tool.
    // Mounting needs root, so the change of user has to come after it.
    std::vector<std::string> argv;
    // The final "sh" becomes $0, which leaves whatever is appended below as "$@". With exec the
    // tool takes the shell's place, so its exit code is the one seen. The mounts belong to the new
    // namespace and go away with it.
    if (!check.mountScript.empty())
        argv = {
            "/usr/bin/unshare", "-m", "/bin/sh", "-c", check.mountScript + "\nexec \"$@\"", "sh"};
    // --init-groups loads the user's own supplementary groups; otherwise root's would be kept and
    // could open files that the real host cannot read. A check as root needs no change of user.
    if (check.user.uid != 0)
        argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=" + std::string(check.user.name),
                                 "--regid=" + std::string(check.user.groupName), "--init-groups"});
    argv.insert(argv.end(), {toolCopy().tool, "--check-key"});
    QxTest::Environment environment = check.environment;
    // Set after the layout's environment is copied, so the path in the Check decides even if a
    // layout set the variable too.
    environment["QX_PLEMVAR_DECRYPTION_KEY_FILE"] = check.keyPath;
    environment["LD_LIBRARY_PATH"] = toolCopy().dir.path();
    // A layout's own value is kept, and in every other case the entry is an explicit nullopt, so
    // that a value from the environment of the test run is not mistaken for part of the layout.
    // The right side is evaluated before the left in C++17, so count() does not see the entry that
    // the assignment creates.
    environment["CREDENTIALS_DIRECTORY"] = environment.count("CREDENTIALS_DIRECTORY")
                                               ? environment["CREDENTIALS_DIRECTORY"]
                                               : std::nullopt;
    const QxTest::ProcessResult result = QxTest::runProcess(argv, environment, "");

    // Runs after the build, when the paths are known. "{key}" includes its closing brace and so
    // does not match inside "{keydir}".
    const auto expand = [&](const std::string& text) {
        const std::string keyDirectory =
            std::filesystem::path(QX_TEST_DEFAULT_KEY_FILE).parent_path().string();
        return replaced(replaced(replaced(text, "{key}", check.keyPath), "{dir}", place.base),
                        "{keydir}", keyDirectory);
    };
    if (GetParam().usable) {
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // The size is the one deployedKey() asks for. The whole output is compared, so an extra
        // line would fail the test too.
        EXPECT_EQ(result.out, "key OK: " + check.keyPath + ", RSA 2048 bits, e=65537\n" +
                                  checkedAs(check.user));
        EXPECT_EQ(result.err, "");
    } else {
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, "");
        // Compared in full, since administrators copy the commands in the advice: a wrong group,
        // mode or quote has to show up here.
        EXPECT_EQ(result.err,
                  "qx-plemvar-decrypt: key not usable: " + expand(GetParam().reason) + "\n");
    }
}

// The Kubernetes kubelet's layout of a Secret volume: the files in a timestamped directory,
// `..data` linked to it, and each name linked through `..data`.
Check kubernetesVolume(Place& place, mode_t mode, const User& group, const User& host) {
    // Open to everyone, as is the directory below, so only the key file's own mode and group can
    // decide the verdict.
    place.directory("secret", 01777);
    // The leading dots belong to the name; this is an ordinary directory inside "secret".
    const std::string stamp = "secret/..2026_12_23_03_00_00.123456789";
    place.directory(stamp, 0755);
    place.key(stamp + "/decryption-key.pem", mode, root, group);
    // Relative to "secret", where the link lies, so the target leaves out that part of `stamp`.
    place.link("secret/..data", "..2026_12_23_03_00_00.123456789");
    // Reading the key takes two links: decryption-key.pem leads to ..data/decryption-key.pem, and
    // ..data to the stamped directory. The outer path is returned, and the messages are expected
    // to name it.
    return {place.link("secret/decryption-key.pem", "..data/decryption-key.pem"), host};
}

// A fresh /run in a mount namespace of the check's own, holding /run/secrets/NAME as Docker
// makes it, read-only.
Check dockerSecret(Place& place, mode_t mode, const User& owner, const User& host) {
    // Written outside /run with its final owner and mode; cp -p then carries both into the tmpfs.
    const std::string source = place.key("source.pem", mode, owner, owner);
    // With set -e a failed mount or copy ends the script before the check starts. The remount
    // comes last, since nothing could be copied in once /run is read-only.
    return {"/run/secrets/decryption-key",
            host,
            {},
            "set -e; mount -t tmpfs qx-test /run; mkdir -m 0755 /run/secrets\n"
            "cp -p " +
                source +
                " /run/secrets/decryption-key\n"
                "mount -o remount,ro /run"};
}

// The default key file's directory, as an install leaves it (root's, 0750) or with `mode`, with a
// key for the host's group in it: a tmpfs over its parent, in a mount namespace of the check's own.
Check packageDirectory(Place& place, const char* mode = "0750") {
    const std::filesystem::path key = QX_TEST_DEFAULT_KEY_FILE;
    // Two levels above the key: for /a/b/key.pem this is /a, and b is made anew inside the tmpfs
    // with the mode under test.
    const std::filesystem::path parent = key.parent_path().parent_path();
    for (const char* needed : {"/", "/etc", "/usr", "/usr/lib", "/tmp"})
        if (parent == needed)
            return {}; // the check itself needs what a tmpfs there would hide
    // A mount needs an existing directory. The empty Check makes the test skip.
    if (!std::filesystem::is_directory(parent))
        return {};
    // The key itself is readable by nobody's group, while the directory made by the script has
    // root's group. So the host has to be stopped at the directory.
    const std::string source = place.key("source.pem", 0640, root, nobody);
    return {key.string(),
            nobody,
            {},
            "set -e; mount -t tmpfs qx-test " + parent.string() + "\nmkdir -m " + mode + " " +
                key.parent_path().string() + "\ncp -p " + source + " " + key.string()};
}

Check systemdCredential(Place& place, const User& host) {
    // As systemd sets them up for a service running as nobody.
    const std::string directory = place.directory("credentials", 0500, nobody);
    // Root can write here although the directory's mode is 0500. That mode leaves nothing to other
    // users, so a check as daemon is stopped at the directory and never reaches the file.
    place.key("credentials/decryption-key", 0400, nobody, nobody);
    // The variable names the directory that holds the key; from it the tool can tell a credential
    // from an ordinary file.
    return {directory + "/decryption-key", host, {{"CREDENTIALS_DIRECTORY", directory}}};
}

// A 0600 key with the ACL entries given (setfacl -m, in turn).
Check withAcl(Place& place, const User& host, const std::vector<std::string>& entries,
              const User& owner = root) {
    const std::string path = place.key("decryption-key.pem", 0600, owner, owner);
    // One setfacl call for each entry, because order counts: every call recomputes the mask from
    // the entries unless it sets the mask itself. After u:nobody:r the mask is r, which shows as
    // the group bits of mode 0640.
    for (const std::string& entry : entries) {
        const QxTest::ProcessResult set =
            QxTest::runProcess({"/usr/bin/setfacl", "-m", entry, path}, {}, "");
        // A file system without ACLs is a reason to skip; any other setfacl error throws and fails
        // the test.
        if (set.err.find("not supported") != std::string::npos)
            return {path, host, {}, "", "the temporary directory keeps no ACLs: " + set.err};
        if (set.exitCode != 0)
            throw std::runtime_error("setfacl (package acl) failed: " + set.err);
    }
    return {path, host};
}

// Ends in "and " so that each case adds only what stopped the host: the file, or a directory on
// the way to it.
const std::string deniedAsNobody = "{key} cannot be opened: Permission denied: this process runs "
                                   "as user nobody (uid 65534), group nogroup (gid 65534), and ";
// With root as owner and mode 640 the host reads through its group and cannot change the key.
const std::string chgrpFix = "let only root and this process's group read it with: chgrp "
                             "nogroup {key} && chmod 640 {key}";

// Each entry holds a builder, whether the key is usable and, if not, the reason. Neighbouring
// cases tend to differ in a single mode bit, owner, group or ACL entry, so a changed verdict
// points to the rule behind it.
INSTANTIATE_TEST_SUITE_P(
    Layouts, Deployment,
    testing::Values(
        // The plain file under /etc/QxPlemvarDecrypt10, one recipe for each kind of host.
        DeployCase{"PlainFileRootHost",
                   [](Place& p) {
                       // Root's group and no rights for others: only a root host is served by this
                       // recipe.
                       p.directory("QxPlemvarDecrypt10", 0750);
                       return Check{
                           p.key("QxPlemvarDecrypt10/decryption-key.pem", 0600, root, root), root};
                   },
                   true},
        DeployCase{"PlainFileServiceGroup",
                   [](Place& p) {
                       // The group nogroup gives nobody the right to enter; the key in it grants
                       // reading through the same group.
                       p.directory("QxPlemvarDecrypt10", 0750, root, &nobody);
                       return Check{
                           p.key("QxPlemvarDecrypt10/decryption-key.pem", 0640, root, nobody)};
                   },
                   true},
        DeployCase{"RootsKeyReadableByEveryone",
                   [](Place& p) { return Check{p.key("key.pem", 0644, root, root)}; }, false,
                   "{key} may be read by everyone (owner root, group root, mode 0644); " +
                       chgrpFix},
        DeployCase{"RootsKeyWritableByItsGroup",
                   [](Place& p) { return Check{p.key("key.pem", 0660, root, nobody)}; }, false,
                   "{key} may be changed by its group nogroup (owner root, group nogroup, mode "
                   "0660); let only root and its group read it with: chmod 640 {key}"},
        DeployCase{"RootOnlyKey",
                   [](Place& p) { return Check{p.key("key.pem", 0600, root, root)}; }, false,
                   deniedAsNobody + "may not read the file (owner root, group root, mode 0600); " +
                       chgrpFix},
        DeployCase{"HostNotInTheKeysGroup",
                   [](Place& p) { return Check{p.key("key.pem", 0640, root, daemonUser)}; }, false,
                   deniedAsNobody +
                       "may not read the file (owner root, group daemon, mode 0640); " + chgrpFix},
        DeployCase{"ClosedDirectory",
                   [](Place& p) {
                       // No group is given, so it is root's, and nobody counts as one of the
                       // others, who have no rights in 0750.
                       p.directory("keys", 0750);
                       // The file alone would be readable by nobody, so the reason has to name the
                       // directory.
                       return Check{p.key("keys/key.pem", 0640, root, nobody)};
                   },
                   false,
                   deniedAsNobody +
                       "may not enter the directory {dir}/keys (owner root, group root, mode "
                       "0750); put the key elsewhere, or let this process's group enter it with: "
                       "chgrp nogroup {dir}/keys && chmod g+x {dir}/keys"},
        // A link is followed as the kernel follows it: the directory it leads into is told.
        DeployCase{"LinkIntoClosedDirectory",
                   [](Place& p) {
                       p.directory("secret", 0700);
                       // Readable through its group, which leaves the closed directory behind the
                       // link as the only obstacle.
                       p.key("secret/key.pem", 0640, root, nobody);
                       return Check{p.link("key.pem", "secret/key.pem")};
                   },
                   false,
                   deniedAsNobody +
                       "may not enter the directory {dir}/secret, reached through the link "
                       "{dir}/key.pem (owner root, group root, mode 0700); put the key elsewhere, "
                       "or let this process's group enter it with: chgrp nogroup {dir}/secret && "
                       "chmod g+x {dir}/secret"},
        // Where a path would be split by the shell, it is quoted.
        DeployCase{"PathWithASpaceAndAQuote",
                   [](Place& p) {
                       // The space and the single quote both force quoting in the advice. Inside
                       // single quotes the quote is written '\'': close, an escaped quote, open
                       // again. The first mention of the path is prose and stays unquoted.
                       p.directory("my keys", 0755);
                       return Check{p.key("my keys/host's key.pem", 0644, root, root)};
                   },
                   false,
                   "{key} may be read by everyone (owner root, group root, mode 0644); let only "
                   "root and this process's group read it with: chgrp nogroup '{dir}/my "
                   "keys/host'\\''s key.pem' && chmod 640 '{dir}/my keys/host'\\''s key.pem'"},
        DeployCase{"MissingKeyBehindClosedDirectory",
                   [](Place& p) {
                       // The group is already the host's and lacks only the right to enter, so the
                       // advice is a chmod without a chgrp.
                       p.directory("keys", 0700, root, &nobody);
                       // No key is written. A host that may not enter the directory cannot learn
                       // that the file is absent, so the closed directory is what it is told
                       // about.
                       return Check{p.base + "/keys/absent.pem"};
                   },
                   false,
                   deniedAsNobody +
                       "may not enter the directory {dir}/keys (owner root, group nogroup, mode "
                       "0700); let its group enter it with: chmod g+x {dir}/keys"},
        DeployCase{"PackageDirectoryWithoutTheHostsGroup",
                   [](Place& p) { return packageDirectory(p); }, false,
                   // A source build's directory: dpkg knows nothing of it.
                   deniedAsNobody + "may not enter the directory {keydir} (owner root, group "
                                    "root, mode 0750); give this process's group the directory "
                                    "with: chgrp nogroup {keydir}"},
        DeployCase{"PackageDirectoryClosedToItsGroup",
                   [](Place& p) { return packageDirectory(p, "0700"); }, false,
                   deniedAsNobody + "may not enter the directory {keydir} (owner root, group "
                                    "root, mode 0700); give this process's group the directory "
                                    "with: chgrp nogroup {keydir} && chmod g+x {keydir}"},
        DeployCase{"KubernetesDefaultMode",
                   [](Place& p) { return kubernetesVolume(p, 0644, root, nobody); }, false,
                   "{key} may be read by everyone (owner root, group root, mode 0644); its mode "
                   "and group are the Secret volume's: set defaultMode: 0440 in the pod's volume "
                   "and fsGroup: 65534 in its securityContext"},
        DeployCase{"KubernetesDefaultModeRootHost",
                   [](Place& p) { return kubernetesVolume(p, 0644, root, root); }, false,
                   "{key} may be read by everyone (owner root, group root, mode 0644); its mode "
                   "is the Secret volume's: set defaultMode: 0400 in the pod's volume"},
        DeployCase{"KubernetesWithFsGroup",
                   [](Place& p) { return kubernetesVolume(p, 0440, nobody, nobody); }, true},
        DeployCase{"DockerSecretDefaultMode",
                   [](Place& p) { return dockerSecret(p, 0444, root, nobody); }, false,
                   "{key} may be read by everyone (owner root, group root, mode 0444); its mode "
                   "and owner are the Docker secret's: set mode: 0400 and uid: \"65534\" in the "
                   "service's secrets"},
        DeployCase{"DockerSecretDefaultModeRootHost",
                   [](Place& p) { return dockerSecret(p, 0444, root, root); }, false,
                   "{key} may be read by everyone (owner root, group root, mode 0444); its mode "
                   "is the Docker secret's: set mode: 0400 in the service's secrets"},
        DeployCase{"DockerSecretWithModeAndUid",
                   [](Place& p) { return dockerSecret(p, 0400, nobody, nobody); }, true},
        DeployCase{"ReadOnlyBind",
                   [](Place& p) {
                       p.directory("source", 0755);
                       p.key("source/key.pem", 0644, nobody, nobody);
                       // An empty directory to mount on: the key path below it exists only inside
                       // the namespace of the check.
                       const std::string mounted = p.directory("mounted", 0755);
                       // Two steps, since the read-only flag is applied by remounting the bind
                       // mount; it then holds for this mount and not for the source directory.
                       return Check{mounted + "/key.pem",
                                    nobody,
                                    {},
                                    "set -e; mount --bind " + p.base + "/source " + mounted +
                                        "; mount -o remount,bind,ro " + mounted};
                   },
                   false,
                   "{key} may be read by everyone (owner nobody, group nogroup, mode 0644); it "
                   "is on a read-only mount: where the mount comes from, make it private with: "
                   "chmod 600 {key}"},
        DeployCase{"SystemdCredential", [](Place& p) { return systemdCredential(p, nobody); },
                   true},
        DeployCase{"SystemdCredentialCheckedAsAnotherUser",
                   [](Place& p) { return systemdCredential(p, daemonUser); }, false,
                   "{key} cannot be opened: Permission denied: this process runs as user daemon "
                   "(uid 1), group daemon (gid 1), and may not enter the directory "
                   "{dir}/credentials (owner nobody, group nogroup, mode 0500); systemd "
                   "credentials are the service's alone and need no change: check the key from "
                   "within the service (ExecStartPre=), as the service's user"},
        // A 0600 key that an ACL opens to nobody shows as 0640 (the mask) and root's.
        DeployCase{"AclLetsAnotherUserRead",
                   [](Place& p) { return withAcl(p, root, {"u:nobody:r"}); }, false,
                   "{key} lets user nobody (uid 65534) read it through its ACL (owner root, group "
                   "root, mode 0640); remove its ACL with: setfacl -b {key}"},
        DeployCase{"AclLetsTheHostRead",
                   [](Place& p) { return withAcl(p, nobody, {"u:nobody:r"}); }, true},
        DeployCase{"AclLetsTheHostChange",
                   [](Place& p) { return withAcl(p, nobody, {"u:nobody:rw"}); }, false,
                   "{key} lets user nobody (uid 65534) read and change it through its ACL (owner "
                   "root, group root, mode 0660); remove its ACL and let only root and this "
                   "process's group read it with: setfacl -b {key} && chgrp nogroup {key} && "
                   "chmod 640 {key}"},
        // The ACL keeps nobody out, and chmod would change only its mask.
        DeployCase{"AclLetsAnotherUserReadAsTheHost",
                   [](Place& p) { return withAcl(p, nobody, {"u:daemon:r"}); }, false,
                   deniedAsNobody +
                       "may not read the file (owner root, group root, mode 0640); remove its "
                       "ACL and let only root and this process's group read it with: setfacl -b "
                       "{key} && chgrp nogroup {key} && chmod 640 {key}"},
        DeployCase{"AclClosesTheDirectoryToTheHost",
                   [](Place& p) {
                       // The group bits would let nobody in. The ACL entry for the user is looked
                       // at before any group and grants nothing, so it decides. The mask stays
                       // r-x, and the mode still shows as 0750.
                       const std::string directory = p.directory("keys", 0750, root, &nobody);
                       const std::string key = p.key("keys/key.pem", 0640, root, nobody);
                       const QxTest::ProcessResult set = QxTest::runProcess(
                           {"/usr/bin/setfacl", "-m", "u:nobody:-", directory}, {}, "");
                       // Any setfacl error skips the case, with the tool's own message as the
                       // reason.
                       if (set.exitCode != 0)
                           return Check{key, nobody, {}, "", "no ACL here: " + set.err};
                       return Check{key};
                   },
                   false,
                   deniedAsNobody +
                       "may not enter the directory {dir}/keys (owner root, group nogroup, mode "
                       "0750); let this process's user enter it through its ACL with: setfacl -m "
                       "u:nobody:x {dir}/keys"},
        DeployCase{"AclDeniesTheHost",
                   [](Place& p) {
                       // The entry for the user wins over the one for its group, since rights are
                       // not added up across them. The second entry raises the mask to r, hence
                       // mode 0640 in the message.
                       return withAcl(p, nobody, {"u:nobody:-", "g:nogroup:r"});
                   },
                   false,
                   deniedAsNobody +
                       "may not read the file (owner root, group root, mode 0640); remove its "
                       "ACL and let only root and this process's group read it with: setfacl -b "
                       "{key} && chgrp nogroup {key} && chmod 640 {key}"},
        // As the kernel does: the mask leaves nobody reading only.
        DeployCase{"AclMaskLimitsTheHostToReading",
                   [](Place& p) {
                       // The first entry sets the mask to rw and the second cuts it to r. What
                       // counts is the entry limited by the mask, so nobody can read but not
                       // change the key, unlike in AclLetsTheHostChange.
                       return withAcl(p, nobody, {"u:nobody:rw", "m::r"});
                   },
                   true},
        DeployCase{"AclGroupOnRootsFile",
                   [](Place& p) { return withAcl(p, nobody, {"g:nogroup:r"}); }, true},
        DeployCase{"AclGroupOnAUsersFile",
                   [](Place& p) { return withAcl(p, nobody, {"g:daemon:r"}, nobody); }, false,
                   "{key} may be read by group daemon (gid 1) through its ACL, and only a file "
                   "root owns may be read by a group (owner nobody, group nogroup, mode 0640); "
                   "remove its ACL with: setfacl -b {key}"},
        DeployCase{"OwnedByAThirdUser",
                   [](Place& p) {
                       // Root could open this file whatever its mode, so the refusal is about the
                       // owner and not about access.
                       return Check{p.key("key.pem", 0600, daemonUser, root), root};
                   },
                   false,
                   "{key} is owned by daemon (uid 1) rather than root, this process's user: its "
                   "owner may read and replace the key (owner daemon, group root, mode 0600); "
                   "give it to this process's user with: chown root {key} && chmod 600 {key}"}),
    [](const auto& info) { return std::string(info.param.name); });

// A host with file capabilities is privileged: it sees no key variable and reads the default
// path, whatever the variable says.
TEST(PrivilegedHost, WithFileCapabilitiesIgnoresTheVariable) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to set file capabilities and run as nobody";
    // A privileged program ignores LD_LIBRARY_PATH: this copy finds the library through its run
    // path, in the build tree, which nobody must be able to reach.
    const std::string libraryDirectory =
        std::filesystem::path(QX_TEST_LIBRARY_FILE).parent_path().string();
    // Lets nobody itself try to read the library, which takes in every directory on the way there
    // as well as the file's own mode.
    if (QxTest::runProcess({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                            "--init-groups", "/usr/bin/test", "-r", QX_TEST_LIBRARY_FILE},
                           {}, "")
            .exitCode != 0)
        GTEST_SKIP() << "nobody cannot reach the build tree's " << libraryDirectory;
    Place place;
    struct statvfs mount {};
    // On such a mount the tool would start without the capability, honour the variable and fail
    // the test for a reason that lies in the machine.
    if (statvfs(place.base.c_str(), &mount) == 0 && (mount.f_flag & ST_NOSUID))
        GTEST_SKIP() << "the temporary directory is mounted nosuid, which disregards file "
                        "capabilities";
    // A separate copy, so the capability does not reach the tool that the other tests share.
    const std::string tool = place.base + "/qx-plemvar-decrypt";
    std::filesystem::copy_file(QX_TEST_DECRYPT_TOOL, tool);
    std::filesystem::permissions(tool, std::filesystem::perms(0755));
    // Comes after the copying, because writing to a file drops its capabilities. Binding low ports
    // has no bearing on file access, so the capability makes the process privileged without
    // helping it to read a key.
    const QxTest::ProcessResult set =
        QxTest::runProcess({"/usr/sbin/setcap", "cap_net_bind_service=ep", tool}, {}, "");
    if (set.exitCode != 0)
        GTEST_SKIP() << "cannot set file capabilities here (setcap, package libcap2-bin): "
                     << set.err;
    // A key that nobody could use: if the variable were honoured, the check would succeed with
    // exit code 0.
    const std::string key = place.key("key.pem", 0600, nobody, nobody);

    const QxTest::ProcessResult result =
        QxTest::runProcess({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                            "--init-groups", tool, "--check-key"},
                           {{"QX_PLEMVAR_DECRYPTION_KEY_FILE", key}}, "");
    // Relies on the machine having no key at the default path that nobody can use.
    EXPECT_EQ(result.exitCode, 1) << result.out;
    const std::string said =
        "qx-plemvar-decrypt: key not usable: " + std::string(QX_TEST_DEFAULT_KEY_FILE) + " ";
    // Only the start is compared, because what follows the path depends on the machine: the file
    // may be absent or its directory closed. The space that ends `said` makes sure that the path
    // is complete.
    EXPECT_EQ(result.err.substr(0, said.size()), said) << result.err;
}

} // namespace
