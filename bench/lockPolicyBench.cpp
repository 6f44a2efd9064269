// SPDX-License-Identifier: Apache-2.0
// The lock policies side by side, in one run: threads decrypt one RSA-OAEP block under each lock
// in turn, 1024 bits as deployed, and a markdown table compares them.
//
//   qxLockPolicyBench [--seconds=S]   (S per policy and thread count, default 3)
//
// Throughput and CPU time are relative to one thread calling under std::mutex.
#include "api/FairLock.h"
#include "contention.h"
#include "support/testKeys.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Qx::PlemvarDecrypt::FairLock;
using namespace std::chrono_literals;

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* context) const noexcept { EVP_PKEY_CTX_free(context); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// What the call does under its lock, near enough: one private-key operation.
class Decryptor {
public:
    Decryptor(EVP_PKEY* key, std::string cipherBytes)
        : context(EVP_PKEY_CTX_new(key, nullptr)), bytes(std::move(cipherBytes)) {
        if (!context || EVP_PKEY_decrypt_init(context.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) <= 0)
            throw std::runtime_error("cannot set up the decryption");
    }
    bool operator()() {
        unsigned char out[512];
        std::size_t length = sizeof out;
        return EVP_PKEY_decrypt(context.get(), out, &length,
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                bytes.size()) > 0;
    }

private:
    PkeyCtxPtr context;
    std::string bytes;
};

struct Row {
    std::string policy;
    QxBench::Contention figures;
};

template <class Lock>
QxBench::Contention measure(Lock& lock, std::size_t threads, Decryptor& decryptor,
                            std::chrono::nanoseconds window) {
    bool failed = false;
    const QxBench::Contention figures = QxBench::measureContention(
        threads, window, std::max<std::chrono::nanoseconds>(window / 10, 20ms),
        [&] {
            const std::lock_guard<Lock> guard(lock);
            return decryptor();
        },
        failed);
    if (failed)
        throw std::runtime_error("a decryption failed");
    return figures;
}

double parseSeconds(int argc, char** argv) {
    constexpr std::string_view flag = "--seconds=";
    double seconds = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        char* end = nullptr;
        if (arg.substr(0, flag.size()) == flag)
            seconds = std::strtod(argv[i] + flag.size(), &end);
        if (end == nullptr || end == argv[i] + flag.size() || *end != '\0' || !(seconds > 0)) {
            std::fprintf(stderr, "usage: qxLockPolicyBench [--seconds=S]\n");
            std::exit(2);
        }
    }
    return seconds;
}

} // namespace

int main(int argc, char** argv) try {
    const auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(parseSeconds(argc, argv)));
    const QxTest::PkeyPtr key = QxTest::generateRsaKey(1024);
    Decryptor decryptor(key.get(),
                        QxTest::encryptOaep(key.get(), "a short text, 40 bytes long, or so..."));

    std::mutex baseline;
    FairLock fifo(0ns), turn250(250us), chosen, turn1000(1000us), turn2000(2000us);
    std::vector<Row> rows;
    const QxBench::Contention alone = measure(baseline, 1, decryptor, window);
    rows.push_back({"std::mutex", alone});
    for (std::size_t threads : {2, 8, 16}) {
        rows.push_back({"std::mutex", measure(baseline, threads, decryptor, window)});
        rows.push_back({"strict FIFO (turn 0)", measure(fifo, threads, decryptor, window)});
        rows.push_back({"turns of 0.25 ms", measure(turn250, threads, decryptor, window)});
        rows.push_back({"turns of 0.5 ms (FairLock)", measure(chosen, threads, decryptor, window)});
        rows.push_back({"turns of 1 ms", measure(turn1000, threads, decryptor, window)});
        rows.push_back({"turns of 2 ms", measure(turn2000, threads, decryptor, window)});
    }

    std::printf("| lock | threads | p50 | p99 | p99.9 | longest | calls per thread (least..most) "
                "| throughput / 1 thread | CPU per call / 1 thread |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    const auto millis = [](double micros) {
        return micros / 1000;
    };
    for (const Row& row : rows) {
        const QxBench::Contention& f = row.figures;
        std::printf(
            "| %s | %zu | %.0f µs | %.2f ms | %.2f ms | %.2f ms | %llu..%llu | %.2f | %.2f |\n",
            row.policy.c_str(), f.threads, f.p50, millis(f.p99), millis(f.p999), millis(f.longest),
            static_cast<unsigned long long>(f.leastCalls),
            static_cast<unsigned long long>(f.mostCalls), f.callsPerSecond / alone.callsPerSecond,
            f.cpuPerCall / alone.cpuPerCall);
    }
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "qxLockPolicyBench: %s\n", error.what());
    return 1;
}
