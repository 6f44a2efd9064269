// SPDX-License-Identifier: Apache-2.0
// The exported call on any text, with the test-only key deployed: the only outcomes are true,
// false or the decoding failure, and plainText changes only with true.
#include "Qx/PlemvarDecrypt.h"

#include <boost/archive/iterators/dataflow_exception.hpp>

#include <sys/stat.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

#if defined(_WIN32)
// No mode rule on Windows: the checked-out copy serves as it is.
void deployTestKey() {
    _putenv_s("QX_PLEMVAR_DECRYPTION_KEY_FILE", QX_FUZZ_KEY_FILE);
}
#else
std::string deployedKeyFile;

void removeDeployedKey() {
    std::remove(deployedKeyFile.c_str());
    rmdir(deployedKeyFile.substr(0, deployedKeyFile.rfind('/')).c_str());
}

// The library insists on a private key file; the checked-out copy is not one.
void deployTestKey() {
    char dir[] = "/tmp/qx-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        std::abort();
    deployedKeyFile = std::string(dir) + "/key.pem";
    std::ifstream in(QX_FUZZ_KEY_FILE, std::ios::binary);
    std::ofstream out(deployedKeyFile, std::ios::binary);
    out << in.rdbuf();
    out.close();
    if (!in || !out || chmod(deployedKeyFile.c_str(), 0600) != 0)
        std::abort();
    setenv("QX_PLEMVAR_DECRYPTION_KEY_FILE", deployedKeyFile.c_str(), 1);
    std::atexit(removeDeployedKey);
}
#endif

} // namespace

// Made for the test-only key from "hello" (the corpus file valid-1). Without a usable key every
// input would end as false and only the decoder would be fuzzed.
constexpr const char* knownCipherText =
    "tbZpDcyKPRZGiGbbT5Ex4gmHXTLwo1FZJJcGX2xXoaYlC99kRfqcwIp6XZDSS573+4/"
    "WQsXlv4WaewBI6Seg17IuANLYLUzxZE44JKsdNLhpwejE29eYOzIncDcoitrBFU0aehr7v6sXujApwsj8E05RAAvMsT3oR"
    "IFTU59mo74";

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    deployTestKey();
    std::string plain;
    if (!Qx::PlemvarDecrypt::decrypt(knownCipherText, plain) || plain != "hello") {
        std::fputs("the test-only key did not decrypt its known ciphertext\n", stderr);
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string untouched = "untouched \x01\x02";
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string plain = untouched;
    try {
        if (Qx::PlemvarDecrypt::decrypt(text, plain)) {
            // Cut at the first zero byte, and never longer than a 1024-bit block allows.
            if (plain.find('\0') != std::string::npos || plain.size() > 86)
                std::abort();
        } else if (plain != untouched) {
            std::abort();
        }
    } catch (const boost::archive::iterators::dataflow_exception& error) {
        if (plain != untouched ||
            std::strcmp(error.what(), "attempt to decode a value not in base64 char set") != 0)
            std::abort();
    }
    return 0;
}
