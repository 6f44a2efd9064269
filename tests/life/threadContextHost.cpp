// SPDX-License-Identifier: Apache-2.0
// The process's first call, which reads the key, made on a thread whose default library context
// holds only the null provider: it must decrypt, a later call on a thread of the process's
// default too, and each thread's default must be left as it had it. The key's random generator
// is seeded in the process's default context, never in the thread's own.
#include "Qx/PlemvarDecrypt.h"

#include "life/lifeKey.h"
#include "support/threadContext.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

namespace {
std::atomic<int> seeds{0};
std::atomic<int> seedsElsewhere{0};
} // namespace

#if !defined(_WIN32)
// Stands in for OpenSSL's RAND_seed, which the library resolves to this executable's copy: notes
// which context it feeds, the calling thread's default, and passes it on.
extern "C" void RAND_seed(const void* buffer, int length) {
    ++seeds;
    if (QxTest::threadDefault() != OSSL_LIB_CTX_get0_global_default())
        ++seedsElsewhere;
    static const auto real =
        reinterpret_cast<void (*)(const void*, int)>(dlsym(RTLD_NEXT, "RAND_seed"));
    real(buffer, length);
}
#endif

int main(int argc, char** argv) {
    if (argc != 2)
        QxTest::fail("usage: threadContextHost FOLDER");
    const QxTest::LifeKey key(argv[1]);
    const std::string first = key.cipherTextFor("read there");
    const std::string later = key.cipherTextFor("called here");
    const QxTest::EmptyContext empty;
    if (!empty.made())
        QxTest::fail("a library context of the null provider is made");

    bool readThere = false, keptItsDefault = false;
    std::thread([&] {
        const QxTest::ThreadDefault own(empty.get());
        std::string plain;
        readThere = Qx::PlemvarDecrypt::decrypt(first, plain) && plain == "read there";
        keptItsDefault = QxTest::threadDefault() == empty.get();
    }).join();
    std::string plain;
    const bool calledHere = Qx::PlemvarDecrypt::decrypt(later, plain) && plain == "called here";
    std::printf("the first call on a thread whose default offers nothing %s, a later one on the "
                "process's default %s\n",
                readThere ? "decrypted" : "FAILED", calledHere ? "decrypted" : "FAILED");
    std::fflush(stdout); // before a failure below ends the host
    if (!keptItsDefault || QxTest::threadDefault() != OSSL_LIB_CTX_get0_global_default())
        QxTest::fail("each thread's default context is left as it was");
#if !defined(_WIN32)
    if (seeds.load() != 1 || seedsElsewhere.load() != 0)
        QxTest::fail("the key's generator is seeded once, in the process's default context");
#endif
    return readThere && calledHere ? 0 : 1;
}
