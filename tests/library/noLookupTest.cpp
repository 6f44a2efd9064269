// SPDX-License-Identifier: Apache-2.0
// A host whose key is refused makes its first call without asking for a single user or group:
// the refusal is facts, and only the tools turn them into words with names. A preloaded counter
// tells every lookup; the tool, under the same counter, shows that it sees them.
#include "support/files.h"
#include "support/process.h"
#include "support/testKeys.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace {

constexpr const char* told = "name service lookup: ";

std::string refusedKey(const QxTest::TempDir& dir, mode_t mode, uid_t owner) {
    static const QxTest::PkeyPtr key = QxTest::generateRsaKey();
    const std::string path =
        QxTest::writeFile(dir.file("key.pem"),
                          QxTest::encodePrivateKey(key.get(), QxTest::KeyFormat::pemPkcs8), mode);
    if (owner != geteuid() && chown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0)
        throw std::runtime_error("chown failed");
    return path;
}

QxTest::Environment counted(const std::string& keyFile) {
    return {{"LD_PRELOAD", QX_TEST_LOOKUP_COUNTER}, {"QX_PLEMVAR_DECRYPTION_KEY_FILE", keyFile}};
}

struct LookupCase {
    const char* name;
    std::function<std::string(const QxTest::TempDir&)> make;
};

std::ostream& operator<<(std::ostream& out, const LookupCase& c) {
    return out << c.name;
}

class RefusedKeyFirstCall : public testing::TestWithParam<LookupCase> {};

TEST_P(RefusedKeyFirstCall, LooksUpNoName) {
    const QxTest::TempDir dir;
    const std::string key = GetParam().make(dir);
    if (key.empty())
        GTEST_SKIP() << "needs root, to give the key file to another user";
    const QxTest::ProcessResult host =
        QxTest::runProcess({QX_TEST_DECRYPT_HOST}, counted(key), "QUFBQQ==\n");
    EXPECT_EQ(host.exitCode, 0) << host.err;
    EXPECT_EQ(host.out, "false untouched\n");
    EXPECT_EQ(host.err.find(told), std::string::npos) << host.err;

    // The same refusal worded by the tool does look names up: the counter sees them.
    const QxTest::ProcessResult tool =
        QxTest::runProcess({QX_TEST_DECRYPT_TOOL, "--check-key"}, counted(key), "");
    EXPECT_EQ(tool.exitCode, 1) << tool.err;
    EXPECT_NE(tool.err.find(std::string(told) + "getpwuid_r"), std::string::npos) << tool.err;
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedKeyFirstCall,
                         testing::Values(LookupCase{"ReadableByEveryone",
                                                    [](const QxTest::TempDir& dir) {
                                                        return refusedKey(dir, 0644, geteuid());
                                                    }},
                                         LookupCase{"OwnedByAnotherUser",
                                                    [](const QxTest::TempDir& dir) {
                                                        return geteuid() == 0
                                                                   ? refusedKey(dir, 0600, 65534)
                                                                   : std::string();
                                                    }},
                                         LookupCase{"GroupMayChange",
                                                    [](const QxTest::TempDir& dir) {
                                                        return refusedKey(dir, 0620, geteuid());
                                                    }}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
