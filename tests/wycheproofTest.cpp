// SPDX-License-Identifier: Apache-2.0
// Published RSA-OAEP vectors, each group's key deployed in a host process of its own. The
// vectors live beside the project on developers' machines and in CI; elsewhere this skips.
#include "support/files.h"
#include "support/hex.h"
#include "support/process.h"
#include "support/testKeys.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// What the call must give: the message up to its first zero byte, for valid SHA-1 cases
// without a label and with a message; false for everything else.
std::string expectedOutcome(const nlohmann::json& group, const nlohmann::json& test) {
    const std::string message = QxTest::fromHex(test["msg"]);
    const bool decrypts = test["result"] == "valid" && group["sha"] == "SHA-1" &&
                          group["mgfSha"] == "SHA-1" && test["label"] == "" && !message.empty();
    if (!decrypts)
        return "false untouched";
    std::string hex = test["msg"];
    const std::string cut = message.substr(0, message.find('\0'));
    return "true " + hex.substr(0, 2 * cut.size());
}

class Wycheproof : public testing::TestWithParam<const char*> {};

TEST_P(Wycheproof, EveryCaseHasItsOutcome) {
    const std::filesystem::path file = std::filesystem::path(QX_TEST_VECTORS_DIR) / GetParam();
    if (!std::filesystem::exists(file))
        GTEST_SKIP() << "no test vectors at " << file << "; skipped";
    std::ifstream in(file);
    const nlohmann::json vectors = nlohmann::json::parse(in);

    int cases = 0;
    for (const nlohmann::json& group : vectors["testGroups"]) {
        const QxTest::TempDir dir;
        const std::string keyFile =
            QxTest::writeFile(dir.file("key.pem"), group["privateKeyPem"].get<std::string>());
        std::string input;
        std::vector<std::string> expected;
        for (const nlohmann::json& test : group["tests"]) {
            input += QxTest::toBase64(QxTest::fromHex(test["ct"])) + "\n";
            expected.push_back(expectedOutcome(group, test));
        }
        const QxTest::ProcessResult result = QxTest::runProcess(
            {QX_TEST_DECRYPT_HOST}, {{"QX_PLEMVAR_DECRYPTION_KEY_FILE", keyFile}}, input);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        std::istringstream out(result.out);
        size_t index = 0;
        for (std::string line; std::getline(out, line); ++index) {
            ASSERT_LT(index, expected.size());
            const nlohmann::json& test = group["tests"][index];
            EXPECT_EQ(line, expected[index])
                << "tcId " << test["tcId"] << " (" << test["comment"] << "), " << group["sha"]
                << "/" << group["mgfSha"] << ", " << group["keySize"] << " bits";
        }
        EXPECT_EQ(index, expected.size());
        cases += static_cast<int>(expected.size());
    }
    EXPECT_GT(cases, 0);
    RecordProperty("cases", cases);
}

INSTANTIATE_TEST_SUITE_P(Vectors, Wycheproof,
                         testing::Values("wycheproof/rsa_oaep_2048_sha1_mgf1sha1_test.json",
                                         "wycheproof/rsa_oaep_misc_test.json"),
                         [](const auto& info) {
                             return std::filesystem::path(info.param).stem().string();
                         });

} // namespace
