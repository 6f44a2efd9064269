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

struct FollowCase {
    const char* name;
    // A shell script run as root in an empty directory that everyone may enter and that holds
    // source.pem, a private key (root's, 0600); it lays out the key at `key`.
    std::string layout;
    std::string key; // relative to that directory
    Host host = nobody;
    int bound = 1;
};

std::ostream& operator<<(std::ostream& out, const FollowCase& c) {
    return out << c.name;
}

constexpr int mostSteps = 3;

QxTest::ProcessResult checkAs(const Host& host, const std::string& key) {
    std::vector<std::string> argv;
    if (std::string(host.user) != "root")
        argv = {"/usr/bin/setpriv", "--reuid=" + std::string(host.user),
                "--regid=" + std::string(host.group), "--init-groups"};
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

    const std::string keyPath = temp.file(GetParam().key);
    std::string steps; // what was said and done, for the failure message
    for (int fixes = 0;; ++fixes) {
        const QxTest::ProcessResult check = checkAs(GetParam().host, keyPath);
        ASSERT_FALSE(std::filesystem::exists(temp.file("INJECTED.pem")))
            << "a printed command ran more than its fix:" << steps;
        if (check.exitCode == 0) {
            EXPECT_LE(fixes, GetParam().bound) << "accepted only after:" << steps;
            return;
        }
        steps += "\n  said: " + check.err;
        ASSERT_LT(fixes, mostSteps) << "not accepted after " << mostSteps << " fixes:" << steps;
        const std::string command = printedCommand(check.err);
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
