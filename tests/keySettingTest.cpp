// SPDX-License-Identifier: Apache-2.0
// The key setting seen from a host process: each case runs in a process of its own, since the
// setting is read once per process.
#include "support/files.h"
#include "support/hex.h"
#include "support/process.h"
#include "support/testKeys.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <sstream>

namespace {

// Runs a separate decrypting host process for each case, gives it a key file path through an
// environment variable, and compares the lines it prints with the expected outcomes. A case writes
// a key file with deploy or names some other path, encrypts its texts with cipherText, and hands
// both to decryptInHost. The key pair is generated once per test process and used for encrypting
// and for the deployed file alike, so a host that accepts the file can decrypt the texts.
const EVP_PKEY* suiteKey() {
    static const QxTest::PkeyPtr key = QxTest::generateRsaKey();
    return key.get();
}

// Each text gives one outcome line, while a line such as "#unlink PATH" gives none: three input
// lines in IsReadOnlyOnce yield two outcomes.
std::vector<std::string> decryptInHost(const QxTest::Environment& environment,
                                       const std::vector<std::string>& lines) {
    std::string input;
    // The newline is added to an empty string too, so it reaches the host as a line of its own.
    for (const std::string& line : lines)
        input += line + "\n";
    const QxTest::ProcessResult result =
        QxTest::runProcess({QX_TEST_DECRYPT_HOST}, environment, input);
    // EXPECT, since ASSERT cannot be used in a function that returns a value; the caller still
    // compares whatever outcomes were printed.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::vector<std::string> outcomes;
    std::istringstream out(result.out);
    for (std::string line; std::getline(out, line);)
        outcomes.push_back(line);
    return outcomes;
}

std::string cipherText(const std::string& plain) {
    return QxTest::toBase64(QxTest::encryptOaep(suiteKey(), plain));
}

// The default mode gives access to the owner alone; the refusal cases pass 0644 instead.
std::string deploy(const QxTest::TempDir& dir, mode_t mode = 0600) {
    return QxTest::writeFile(dir.file("key.pem"),
                             QxTest::encodePrivateKey(suiteKey(), QxTest::KeyFormat::pemPkcs1),
                             mode);
}

TEST(KeySetting, TheVariableDeploysTheKey) {
    const QxTest::TempDir dir;
    const auto outcomes = decryptInHost({{"QX_PLEMVAR_DECRYPTION_KEY_FILE", deploy(dir)}},
                                        {cipherText("one"), cipherText("two")});
    EXPECT_EQ(outcomes, (std::vector<std::string>{"true " + QxTest::toHex("one"),
                                                  "true " + QxTest::toHex("two")}));
}

// Removing the file after the first call changes nothing: the key is read once.
TEST(KeySetting, IsReadOnlyOnce) {
    const QxTest::TempDir dir;
    const std::string path = deploy(dir);
    // The order matters: the first text makes the host read the key, and only then is the file
    // removed.
    const auto outcomes =
        decryptInHost({{"QX_PLEMVAR_DECRYPTION_KEY_FILE", path}},
                      {cipherText("before"), "#unlink " + path, cipherText("after")});
    EXPECT_EQ(outcomes, (std::vector<std::string>{"true " + QxTest::toHex("before"),
                                                  "true " + QxTest::toHex("after")}));
}

// Mending the file after a refusal changes nothing either: later calls do no file work at all.
TEST(KeySetting, ARefusalIsNotRevisited) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no mode bits to mend: the key file's ACL protects it";
#endif
    const QxTest::TempDir dir;
    const std::string path = deploy(dir, 0644);
    const auto outcomes = decryptInHost(
        {{"QX_PLEMVAR_DECRYPTION_KEY_FILE", path}},
        {cipherText("before"), "#chmod 600 " + path, cipherText("after"), cipherText("later")});
    EXPECT_EQ(outcomes,
              (std::vector<std::string>{"false untouched", "false untouched", "false untouched"}));
    // Without this check, a chmod that did nothing would go unnoticed, because the key would still
    // be refused and the outcomes would be the same.
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the file was not mended";
}

struct Refusal {
    const char* name;
    // A function rather than a string, because the table is built before a case has its directory.
    std::function<std::string(const QxTest::TempDir&)> path;
    const char* posixOnly = nullptr; // why the case has no Windows counterpart
};

// GoogleTest prints the parameter with this in its messages.
std::ostream& operator<<(std::ostream& out, const Refusal& r) {
    return out << r.name;
}

class RefusedSetting : public testing::TestWithParam<Refusal> {};

// A refused key leaves every call answering false, never crashing; bad text still throws.
TEST_P(RefusedSetting, EveryCallFails) {
#if defined(_WIN32)
    if (GetParam().posixOnly)
        GTEST_SKIP() << GetParam().posixOnly;
#endif
    const QxTest::TempDir dir;
    // The empty line answers false, while "bad text" throws because of its space; the last text
    // shows that the host still answers after a throw.
    const auto outcomes =
        decryptInHost({{"QX_PLEMVAR_DECRYPTION_KEY_FILE", GetParam().path(dir)}},
                      {cipherText("a"), cipherText("b"), "", "bad text", cipherText("c")});
    EXPECT_EQ(outcomes, (std::vector<std::string>{
                            "false untouched", "false untouched", "false untouched",
                            "throw attempt to decode a value not in base64 char set untouched",
                            "false untouched"}));
}

// The closing lambda supplies the test name suffix, so each name must be unique and free of
// spaces.
INSTANTIATE_TEST_SUITE_P(Table, RefusedSetting,
                         testing::Values(Refusal{"MissingFile",
                                                 [](auto& dir) {
                                                     return dir.file("absent.pem");
                                                 }},
                                         Refusal{"ReadableByOthers",
                                                 [](auto& dir) { return deploy(dir, 0644); },
                                                 "Windows has no mode bits: the key file's ACL "
                                                 "protects it"},
                                         Refusal{"Directory",
                                                 [](auto& dir) {
                                                     // This path exists, unlike the missing file, but is
                                                     // not a regular file.
                                                     return dir.path();
                                                 }},
                                         Refusal{"NotAKey",
                                                 [](auto& dir) {
                                                     return QxTest::writeFile(dir.file("k"),
                                                                              "junk");
                                                 }}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
