// SPDX-License-Identifier: Apache-2.0
// The fixes that `qx-plemvar-decrypt --check-key` prints, followed literally: each layout is
// checked as the host's user, the command after the last "with: " is pasted into a root shell,
// and the key checked again, up to three times. Each fix must lead to an accepted key within one
// step, two where a directory and the file both need one, and no command may do anything else.
// Runs as root, so that files can be root's and the check can drop to nobody or daemon.
#include "support/files.h"
#include "support/process.h"
#include "support/testKeys.h"
#include "toolCopy.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace {

using QxTest::toolCopy;

struct Host {
    const char* user;
    const char* group;
};
const Host nobody{"nobody", "nogroup"};
const Host root{"root", "root"};

// What following the advice does as root, in the directory of the layout: by default the
// printed command, pasted.
using Follow = std::string (*)(const std::string& said, const std::string& place);

struct FollowCase {
    const char* name;
    // A shell script run as root in an empty directory that everyone may enter and that holds
    // source.pem, a private key (root's, 0600); it lays out the key at `key`.
    std::string layout;
    std::string key; // relative to that directory, or absolute
    Host host = nobody;
    int bound = 1;
    Follow follow = nullptr;
    // Run as root in that directory, in a mount namespace of the check's own, before each check.
    std::string mounts = "";
};

std::ostream& operator<<(std::ostream& out, const FollowCase& c) {
    return out << c.name;
}

constexpr int mostSteps = 3;

QxTest::ProcessResult checkAs(const Host& host, const std::string& key, const std::string& place,
                              const std::string& mounts) {
    std::vector<std::string> argv;
    if (!mounts.empty())
        argv = {"/usr/bin/unshare",
                "-m",
                "/bin/sh",
                "-c",
                "set -e; cd \"$0\"; " + mounts + "\nshift; exec \"$@\"",
                place,
                "sh"};
    if (std::string(host.user) != "root")
        argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=" + std::string(host.user),
                                 "--regid=" + std::string(host.group), "--init-groups"});
    argv.insert(argv.end(), {toolCopy().tool, "--check-key"});
    return QxTest::runProcess(argv,
                              {{"QX_PLEMVAR_DECRYPTION_KEY_FILE", key},
                               {"LD_LIBRARY_PATH", toolCopy().dir.path()},
                               {"CREDENTIALS_DIRECTORY", std::nullopt}},
                              "");
}

// As pasted into a root shell whose working directory is `directory`.
QxTest::ProcessResult inRootShell(const std::string& directory, const std::string& script) {
    return QxTest::runProcess(
        {"/bin/sh", "-c", "cd \"$1\" || exit 1; eval \"$2\"", "sh", directory, script}, {}, "");
}

// The command that ends the advice: what follows its last "with: ".
std::string printedCommand(const std::string& said) {
    const std::size_t at = said.rfind("with: ");
    if (at == std::string::npos)
        return {};
    std::string command = said.substr(at + 6);
    while (!command.empty() && command.back() == '\n')
        command.pop_back();
    return command;
}

// The number after `setting` in the advice, or empty.
std::string settingIn(const std::string& said, const std::string& setting) {
    const std::size_t at = said.find(setting);
    if (at == std::string::npos)
        return {};
    const std::size_t from = said.find_first_of("0123456789", at + setting.size());
    return said.substr(from, said.find_first_not_of("0123456789", from) - from);
}

// The kubelet makes the volume's files again with the pod's defaultMode and fsGroup.
std::string setInThePod(const std::string& said, const std::string&) {
    const std::string file = "secret/..2026_12_23_03_00_00.1/decryption-key.pem";
    const std::string group = settingIn(said, "fsGroup: ");
    return "chmod " + settingIn(said, "defaultMode: ") + " " + file +
           (group.empty() ? "" : " && chgrp " + group + " " + file);
}

// Docker copies the secret anew with the service's mode and uid.
std::string setInTheService(const std::string& said, const std::string&) {
    const std::string uid = settingIn(said, "uid: ");
    return "chmod " + settingIn(said, "mode: ") + " secret.pem" +
           (uid.empty() ? "" : " && chown " + uid + " secret.pem");
}

// The printed command, run where the read-only mount comes from.
std::string atTheMountsSource(const std::string& said, const std::string& place) {
    std::string command = printedCommand(said);
    const std::string mounted = place + "/mounted/";
    for (std::size_t at; (at = command.find(mounted)) != std::string::npos;)
        command.replace(at, mounted.size(), place + "/source/");
    return command;
}

bool openToOthers(const std::string& directory) {
    for (std::filesystem::path up = directory; up != up.parent_path(); up = up.parent_path())
        if ((std::filesystem::status(up.parent_path()).permissions() &
             std::filesystem::perms::others_exec) == std::filesystem::perms::none)
            return false;
    return true;
}

class AdviceFollowed : public testing::TestWithParam<FollowCase> {};

TEST_P(AdviceFollowed, GivesAnAcceptedKeyWithinTheBound) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make files root's, follow the fixes and check as nobody";
    const QxTest::TempDir temp;
    const std::string& place = temp.path();
    std::filesystem::permissions(place, std::filesystem::perms(0755));
    if (!openToOthers(place))
        GTEST_SKIP() << "the temporary directory is closed to other users; set TMPDIR to an "
                        "open one";
    static const QxTest::PkeyPtr key = QxTest::generateRsaKey(2048);
    QxTest::writeFile(temp.file("source.pem"),
                      QxTest::encodePrivateKey(key.get(), QxTest::KeyFormat::pemPkcs8), 0600);
    const QxTest::ProcessResult laid = inRootShell(place, "set -e; " + GetParam().layout);
    if (laid.err.find("not supported") != std::string::npos)
        GTEST_SKIP() << "the temporary directory's file system keeps no ACLs: " << laid.err;
    ASSERT_EQ(laid.exitCode, 0) << laid.err;
    if (!GetParam().mounts.empty() && !QxTest::canMount())
        GTEST_SKIP() << QxTest::mountRefusal();

    const std::string keyPath =
        GetParam().key[0] == '/' ? GetParam().key : temp.file(GetParam().key);
    std::string steps; // what was said and done, for the failure message
    for (int fixes = 0;; ++fixes) {
        const QxTest::ProcessResult check =
            checkAs(GetParam().host, keyPath, place, GetParam().mounts);
        ASSERT_FALSE(std::filesystem::exists(temp.file("INJECTED.pem")))
            << "a printed command ran more than its fix:" << steps;
        if (check.exitCode == 0) {
            EXPECT_GT(fixes, 0) << "the layout is taken as it was laid out: " << check.out;
            EXPECT_LE(fixes, GetParam().bound) << "accepted only after:" << steps;
            return;
        }
        steps += "\n  said: " + check.err;
        ASSERT_LT(fixes, mostSteps) << "not accepted after " << mostSteps << " fixes:" << steps;
        const std::string command =
            GetParam().follow ? GetParam().follow(check.err, place) : printedCommand(check.err);
        ASSERT_FALSE(command.empty()) << "no command to follow:" << steps;
        const QxTest::ProcessResult done = inRootShell(place, command);
        steps += "  ran: " + command + " (exit " + std::to_string(done.exitCode) + ") " + done.err;
        ASSERT_EQ(done.exitCode, 0) << "the printed command failed:" << steps;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, AdviceFollowed,
    testing::Values(
        // The advice table of docs/key-file.md, and the plain files of the deployment tests.
        FollowCase{"EveryoneReadsRootsKey", "install -m 644 source.pem key.pem", "key.pem"},
        FollowCase{"GroupChangesRootsKey", "install -m 660 -g nogroup source.pem key.pem",
                   "key.pem"},
        FollowCase{"EveryoneReadsTheHostsKey",
                   "install -m 644 -o nobody -g nogroup source.pem key.pem", "key.pem"},
        FollowCase{"OwnedByAThirdUser", "install -m 600 -o daemon -g daemon source.pem key.pem",
                   "key.pem"},
        FollowCase{"OwnedByAThirdUserRootHost", "install -m 600 -o daemon source.pem key.pem",
                   "key.pem", root},
        FollowCase{"AclLetsAnotherUserRead",
                   "install -m 600 source.pem key.pem; setfacl -m u:daemon:r key.pem", "key.pem"},
        FollowCase{"AclLetsAnotherUserReadRootHost",
                   "install -m 600 source.pem key.pem; setfacl -m u:daemon:r key.pem", "key.pem",
                   root},
        FollowCase{"AclLetsTheHostChange",
                   "install -m 600 source.pem key.pem; setfacl -m u:nobody:rw key.pem", "key.pem"},
        FollowCase{"AclLetsTheHostAndAnotherUserRead",
                   "install -m 600 source.pem key.pem; setfacl -m u:nobody:r,u:daemon:r key.pem",
                   "key.pem"},
        FollowCase{"AclGroupOnAUsersFile",
                   "install -m 600 -o nobody -g nogroup source.pem key.pem; "
                   "setfacl -m g:daemon:r key.pem",
                   "key.pem"},
        FollowCase{"RootOnlyKey", "install -m 600 source.pem key.pem", "key.pem"},
        FollowCase{"HostNotInTheKeysGroup", "install -m 640 -g daemon source.pem key.pem",
                   "key.pem"},
        FollowCase{"ClosedDirectory",
                   "install -d -m 750 keys; install -m 640 -g nogroup source.pem keys/key.pem",
                   "keys/key.pem"},
        FollowCase{"ClosedDirectoryAndRootOnlyKey",
                   "install -d -m 700 keys; install -m 600 source.pem keys/key.pem", "keys/key.pem",
                   nobody, 2},
        // Where the mode is declared elsewhere, the setting the advice names, set there.
        FollowCase{"KubernetesDefaultMode",
                   "install -d -m 1777 secret; install -d secret/..2026_12_23_03_00_00.1; "
                   "install -m 644 source.pem secret/..2026_12_23_03_00_00.1/decryption-key.pem; "
                   "ln -s ..2026_12_23_03_00_00.1 secret/..data; "
                   "ln -s ..data/decryption-key.pem secret/decryption-key.pem",
                   "secret/decryption-key.pem", nobody, 1, setInThePod},
        FollowCase{"KubernetesDefaultModeRootHost",
                   "install -d -m 1777 secret; install -d secret/..2026_12_23_03_00_00.1; "
                   "install -m 644 source.pem secret/..2026_12_23_03_00_00.1/decryption-key.pem; "
                   "ln -s ..2026_12_23_03_00_00.1 secret/..data; "
                   "ln -s ..data/decryption-key.pem secret/decryption-key.pem",
                   "secret/decryption-key.pem", root, 1, setInThePod},
        FollowCase{"DockerSecretDefaultMode", "install -m 444 source.pem secret.pem",
                   "/run/secrets/decryption-key", nobody, 1, setInTheService,
                   "mount -t tmpfs qx-test /run; mkdir -m 0755 /run/secrets; "
                   "cp -p secret.pem /run/secrets/decryption-key; mount -o remount,ro /run"},
        FollowCase{"DockerSecretDefaultModeRootHost", "install -m 444 source.pem secret.pem",
                   "/run/secrets/decryption-key", root, 1, setInTheService,
                   "mount -t tmpfs qx-test /run; mkdir -m 0755 /run/secrets; "
                   "cp -p secret.pem /run/secrets/decryption-key; mount -o remount,ro /run"},
        FollowCase{"ReadOnlyBind",
                   "install -d source mounted; "
                   "install -m 644 -o nobody -g nogroup source.pem source/key.pem",
                   "mounted/key.pem", nobody, 1, atTheMountsSource,
                   "mount --bind source mounted; mount -o remount,bind,ro mounted"},
        // Named-user denials, on the file and on its directory: chmod changes only the mask.
        FollowCase{"AclDeniesTheHostTheFile",
                   "install -m 640 -g nogroup source.pem key.pem; setfacl -m u:nobody:- key.pem",
                   "key.pem"},
        FollowCase{"AclDeniesTheHostTheFileOfAnotherGroup",
                   "install -m 600 source.pem key.pem; setfacl -m u:nobody:- key.pem", "key.pem"},
        FollowCase{"AclDeniesTheHostTheDirectory",
                   "install -d -m 750 -g nogroup keys; setfacl -m u:nobody:- keys; "
                   "install -m 640 -g nogroup source.pem keys/key.pem",
                   "keys/key.pem"},
        FollowCase{"AclDeniesTheHostARootDirectory",
                   "install -d -m 755 keys; setfacl -m u:nobody:- keys; "
                   "install -m 640 -g nogroup source.pem keys/key.pem",
                   "keys/key.pem"},
        // Symbolic links: the directory they lead into is the one to open.
        FollowCase{"LinkIntoAClosedDirectory",
                   "install -d -m 700 secret; install -m 640 -g nogroup source.pem secret/key.pem; "
                   "ln -s secret/key.pem key.pem",
                   "key.pem"},
        FollowCase{"AbsoluteLinkIntoAClosedDirectory",
                   "install -d -m 700 secret; install -m 640 -g nogroup source.pem secret/key.pem; "
                   "ln -s \"$PWD/secret/key.pem\" key.pem",
                   "key.pem"},
        FollowCase{"LinkedClosedDirectory",
                   "install -d -m 700 secret; install -m 640 -g nogroup source.pem secret/key.pem; "
                   "ln -s secret keys",
                   "keys/key.pem"},
        FollowCase{"LinkIntoAClosedDirectoryToARootOnlyKey",
                   "install -d -m 700 secret; install -m 600 source.pem secret/key.pem; "
                   "ln -s secret/key.pem key.pem",
                   "key.pem", nobody, 2},
        // Paths that a shell would split or run.
        FollowCase{"SpaceAndSemicolon",
                   "mkdir 'my keys'; install -m 644 source.pem 'my keys/k;touch INJECTED.pem'",
                   "my keys/k;touch INJECTED.pem"},
        FollowCase{"QuoteInTheDirectory",
                   "install -d -m 700 \"it's\"; install -m 600 source.pem \"it's/key.pem\"",
                   "it's/key.pem", nobody, 2},
        FollowCase{"ShellCharactersInTheDirectory",
                   "install -d -m 700 '$(touch INJECTED.pem)`x` *'; "
                   "install -m 644 source.pem '$(touch INJECTED.pem)`x` */key.pem'",
                   "$(touch INJECTED.pem)`x` */key.pem", nobody, 2}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
