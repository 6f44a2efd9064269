// SPDX-License-Identifier: Apache-2.0
// What one call costs against the RSA-OAEP private-key operation it exists for, and what the
// first call in a process costs (threads and their waits are the lock policy bench's).
//
//   qxDecryptBench [--key-bits=N] [Google Benchmark flags]
//
// The key holder reads its key once per process, so one process measures one key size (1024
// bits unless --key-bits says otherwise). The key is made at start, written with mode 0600 to a
// fresh temporary folder, and removed again at exit.
#include "Qx/PlemvarDecrypt.h"

#include "cipher/decodeBase64.h"
#include "cipher/openssl.h"
#include "explain/refusalText.h"
#include "keyfile/keyFile.h"
#include "keyfile/keySetting.h"
#include "support/files.h"
#include "support/process.h"
#include "support/testKeys.h"

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Qx::PlemvarDecrypt::decrypt;

// Re-runs this program in a fresh process that times its first call and nothing else.
constexpr std::string_view firstCallFlag = "--first-call-in-process";
constexpr std::string_view keyBitsFlag = "--key-bits=";

struct Deployment {
    unsigned bits = 1024;
    std::string self;       // this program, for the fresh processes
    std::string cipherText; // unpadded base64 of one block under the deployed key
    std::string cipherBytes;
    Qx::PlemvarDecrypt::RsaPtr bare; // the same key, assembled the same way, outside the library
};

Deployment* deployment = nullptr;

// The child's side: one call, timed around the call alone, so that starting the process, loading
// libraries and writing the answer stay out of the figure.
int firstCallInProcess(const char* text) {
    const std::string cipherText(text);
    std::string plain;
    const auto start = std::chrono::steady_clock::now();
    const bool decrypted = decrypt(cipherText, plain);
    const auto stop = std::chrono::steady_clock::now();
    if (!decrypted)
        return 1;
    std::printf("%lld\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count()));
    return 0;
}

void callOnce(benchmark::State& state) {
    const std::string& text = deployment->cipherText;
    std::string plain;
    for (auto _ : state) {
        if (!decrypt(text, plain)) {
            state.SkipWithError("the call did not decrypt");
            break;
        }
        benchmark::DoNotOptimize(plain.data());
    }
    state.SetItemsProcessed(state.iterations());
}

QX_OPENSSL_DEPRECATED_BEGIN
std::string bareDecrypt(RSA* rsa, const std::string& bytes) {
    std::string output(static_cast<std::size_t>(RSA_size(rsa)), '\0');
    const int count = RSA_private_decrypt(
        static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
        reinterpret_cast<unsigned char*>(output.data()), rsa, RSA_PKCS1_OAEP_PADDING);
    output.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    return output;
}

void bareOperation(benchmark::State& state) {
    RSA* rsa = deployment->bare.get();
    const std::string& bytes = deployment->cipherBytes;
    std::vector<unsigned char> output(static_cast<std::size_t>(RSA_size(rsa)));
    for (auto _ : state) {
        const int count = RSA_private_decrypt(static_cast<int>(bytes.size()),
                                              reinterpret_cast<const unsigned char*>(bytes.data()),
                                              output.data(), rsa, RSA_PKCS1_OAEP_PADDING);
        if (count <= 0) {
            state.SkipWithError("RSA_private_decrypt failed");
            break;
        }
        benchmark::DoNotOptimize(output.data());
    }
    state.SetItemsProcessed(state.iterations());
}
QX_OPENSSL_DEPRECATED_END

void decodeAlone(benchmark::State& state) {
    const std::string& text = deployment->cipherText;
    for (auto _ : state) {
        std::string bytes = Qx::PlemvarDecrypt::decodeBase64(text);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void firstCall(benchmark::State& state) {
    const std::vector<std::string> argv{deployment->self, std::string(firstCallFlag),
                                        deployment->cipherText};
    for (auto _ : state) {
        const QxTest::ProcessResult result = QxTest::runProcess(argv, {}, "");
        char* end = nullptr;
        const long long nanoseconds = std::strtoll(result.out.c_str(), &end, 10);
        if (result.exitCode != 0 || end == result.out.c_str() || nanoseconds <= 0) {
            state.SkipWithError("the first call in a fresh process failed");
            break;
        }
        state.SetIterationTime(static_cast<double>(nanoseconds) * 1e-9);
    }
}

std::string selfPath() {
    std::string path(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size())
        throw std::runtime_error("cannot find this program's path");
    path.resize(static_cast<std::size_t>(length));
    return path;
}

// Takes --key-bits=N out of the arguments, leaving the rest for Google Benchmark.
bool takeOwnFlags(int& argc, char** argv, Deployment& setup) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg.substr(0, keyBitsFlag.size()) != keyBitsFlag) {
            argv[kept++] = argv[i];
            continue;
        }
        const std::string value(arg.substr(keyBitsFlag.size()));
        char* end = nullptr;
        const unsigned long parsed = std::strtoul(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || parsed < 1024 || parsed > 16384 || parsed % 8 != 0) {
            std::fprintf(stderr, "--key-bits: a multiple of 8 from 1024 to 16384, not '%s'\n",
                         value.c_str());
            return false;
        }
        setup.bits = static_cast<unsigned>(parsed);
    }
    argc = kept;
    argv[argc] = nullptr;
    return true;
}

// "call/1024": the key size travels in every name, so that the runs of all sizes merge.
std::string named(const char* what, unsigned bits) {
    return std::string(what) + '/' + std::to_string(bits);
}

void registerBenchmarks(unsigned bits) {
    benchmark::RegisterBenchmark(named("call", bits).c_str(), callOnce)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(named("bare", bits).c_str(), bareOperation)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(named("decodeBase64", bits).c_str(), decodeAlone)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(named("firstCall", bits).c_str(), firstCall)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
}

int run(int argc, char** argv) {
    Deployment setup;
    if (!takeOwnFlags(argc, argv, setup))
        return 2;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;

    const QxTest::PkeyPtr key = QxTest::generateRsaKey(setup.bits);
    const QxTest::TempDir dir;
    const std::string keyFile =
        QxTest::writeFile(dir.file("decryption-key.pem"),
                          QxTest::encodePrivateKey(key.get(), QxTest::KeyFormat::pemPkcs8), 0600);
    setenv(Qx::PlemvarDecrypt::keyFileVariable, keyFile.c_str(), 1);

    const std::string plain = "a short text for the host, 40 bytes long";
    setup.self = selfPath();
    setup.cipherBytes = QxTest::encryptOaep(key.get(), plain);
    setup.cipherText = QxTest::toBase64(setup.cipherBytes);
    Qx::PlemvarDecrypt::LoadedKey loaded = Qx::PlemvarDecrypt::loadKey(keyFile);
    if (!loaded.rsa) {
        std::fprintf(stderr, "the bench key was refused: %s\n",
                     Qx::PlemvarExplain::refusalText(loaded.status).c_str());
        return 1;
    }
    setup.bare = std::move(loaded.rsa);

    // The first call here, on the main thread, builds the key holder outside any measurement;
    // it also makes this thread the owner of the key's blinding, as the bare key's is below.
    std::string back;
    if (!decrypt(setup.cipherText, back) || back != plain) {
        std::fprintf(stderr, "the library does not decrypt the bench key's text\n");
        return 1;
    }
    if (bareDecrypt(setup.bare.get(), setup.cipherBytes) != plain) {
        std::fprintf(stderr, "the bare operation does not decrypt the bench key's text\n");
        return 1;
    }
    deployment = &setup;

    benchmark::AddCustomContext("key_bits", std::to_string(setup.bits));
    benchmark::AddCustomContext("openssl", OpenSSL_version(OPENSSL_VERSION));
    registerBenchmarks(setup.bits);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    deployment = nullptr;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && argv[1] == firstCallFlag)
        return firstCallInProcess(argv[2]);
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qxDecryptBench: %s\n", error.what());
        return 1;
    }
}
