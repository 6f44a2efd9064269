// SPDX-License-Identifier: Apache-2.0
// The key file swapped at the worst moments, by a preloaded swapper: between the reader's look at
// the path and its open, and, for --check-key, between the tool's read and the library's.
#include "support/files.h"
#include "support/hex.h"
#include "support/process.h"
#include "support/testKeys.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace {

constexpr const char* openedSwappedIn = "what was swapped in was opened for reading";

const EVP_PKEY* hostKey() {
    static const QxTest::PkeyPtr key = QxTest::generateRsaKey();
    return key.get();
}

std::string writeKey(const QxTest::TempDir& dir, const std::string& name, const EVP_PKEY* key) {
    return QxTest::writeFile(dir.file(name),
                             QxTest::encodePrivateKey(key, QxTest::KeyFormat::pemPkcs8));
}

QxTest::Environment swapping(const std::string& key, const std::string& in, const char* when) {
    return {{"LD_PRELOAD", QX_TEST_KEY_SWAPPER},
            {"QX_PLEMVAR_DECRYPTION_KEY_FILE", key},
            {"QX_TEST_SWAP_KEY", key},
            {"QX_TEST_SWAP_IN", in},
            {"QX_TEST_SWAP_WHEN", when}};
}

struct SwapCase {
    const char* name;
    // Makes what is renamed over the key; returns its path.
    std::function<std::string(const QxTest::TempDir&)> make;
    bool (*isSwappedIn)(mode_t);
};

std::ostream& operator<<(std::ostream& out, const SwapCase& c) {
    return out << c.name;
}

class KeySwappedAfterTheLook : public testing::TestWithParam<SwapCase> {};

// Opening a FIFO wakes its writer, and opening some devices acts: only the file looked at is
// opened, and so its key is the one taken.
TEST_P(KeySwappedAfterTheLook, IsNeverOpenedAndTheKeyLookedAtIsRead) {
    if (access("/proc/self/fd", F_OK) != 0)
        GTEST_SKIP() << "no /proc here: the reader opens the path again";
    const QxTest::TempDir dir;
    const std::string key = writeKey(dir, "key.pem", hostKey());
    const std::string in = GetParam().make(dir);
    const std::string text = QxTest::toBase64(QxTest::encryptOaep(hostKey(), "hello"));
    const QxTest::ProcessResult host =
        QxTest::runProcess({QX_TEST_DECRYPT_HOST}, swapping(key, in, "looked"), text + "\n");
    struct stat info {};
    ASSERT_EQ(lstat(key.c_str(), &info), 0);
    ASSERT_TRUE(GetParam().isSwappedIn(info.st_mode)) << "the swapper did not swap: " << host.err;
    EXPECT_EQ(host.err.find(openedSwappedIn), std::string::npos) << host.err;
    EXPECT_EQ(host.exitCode, 0) << host.err;
    EXPECT_EQ(host.out, "true " + QxTest::toHex("hello") + "\n");
}

INSTANTIATE_TEST_SUITE_P(Table, KeySwappedAfterTheLook,
                         testing::Values(SwapCase{"Fifo",
                                                  [](const QxTest::TempDir& dir) {
                                                      const std::string path = dir.file("fifo");
                                                      if (mkfifo(path.c_str(), 0600) != 0)
                                                          throw std::runtime_error("mkfifo failed");
                                                      return path;
                                                  },
                                                  [](mode_t mode) {
                                                      return S_ISFIFO(mode);
                                                  }},
                                         SwapCase{"LinkToADevice",
                                                  [](const QxTest::TempDir& dir) {
                                                      const std::string path = dir.file("device");
                                                      if (symlink("/dev/zero", path.c_str()) != 0)
                                                          throw std::runtime_error(
                                                              "symlink failed");
                                                      return path;
                                                  },
                                                  [](mode_t mode) {
                                                      return S_ISLNK(mode);
                                                  }}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without /proc the path is opened again, and the key is still read.
TEST(KeyWithoutProc, IsRead) {
    const QxTest::TempDir dir;
    const std::string key = writeKey(dir, "key.pem", hostKey());
    const std::string text = QxTest::toBase64(QxTest::encryptOaep(hostKey(), "hello"));
    const QxTest::ProcessResult host = QxTest::runProcess({QX_TEST_DECRYPT_HOST},
                                                          {{"LD_PRELOAD", QX_TEST_KEY_SWAPPER},
                                                           {"QX_PLEMVAR_DECRYPTION_KEY_FILE", key},
                                                           {"QX_TEST_SWAP_NO_PROC", "1"}},
                                                          text + "\n");
    EXPECT_EQ(host.exitCode, 0) << host.err;
    EXPECT_EQ(host.out, "true " + QxTest::toHex("hello") + "\n");
}

// The tool reads the key, then the library reads it again for the trial: another key renamed in
// between is no fault of the key's primes or of OpenSSL's configuration.
TEST(CheckKeySwappedBetweenItsReads, SaysTheFileChangedAndToCheckAgain) {
    const QxTest::TempDir dir;
    const std::string key = writeKey(dir, "key.pem", hostKey());
    const QxTest::PkeyPtr other = QxTest::generateRsaKey();
    const std::string in = writeKey(dir, "new.pem", other.get());
    const QxTest::ProcessResult tool =
        QxTest::runProcess({QX_TEST_DECRYPT_TOOL, "--check-key"}, swapping(key, in, "read"), "");
    ASSERT_NE(access(in.c_str(), F_OK), 0) << "the swapper did not swap: " << tool.err;
    EXPECT_EQ(tool.exitCode, 1) << tool.err;
    EXPECT_EQ(tool.out, "");
    EXPECT_NE(tool.err.find(key + " changed while it was checked; check it again"),
              std::string::npos)
        << tool.err;
    EXPECT_EQ(tool.err.find("prime"), std::string::npos) << tool.err;
    EXPECT_EQ(tool.err.find("OPENSSL_CONF"), std::string::npos) << tool.err;
}

} // namespace
