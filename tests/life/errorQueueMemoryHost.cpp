// SPDX-License-Identifier: Apache-2.0
// A host whose OpenSSL allocations fail from the k-th of a call onward, for every k up to where a
// call makes no more, with entries of its own in the thread's error queue. Whatever the call
// returns, the host's entries must come back whole (under OpenSSL 3.0, whose error state the
// library sets aside without copying); elsewhere, a call that returns true with any of them
// changed fails the run. OpenSSL's allocator is this host's, set before anything else is done.
#include "Qx/PlemvarDecrypt.h"

#include "life/lifeKey.h"
#include "support/errorQueueEntries.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::atomic<long> allocations{0};
std::atomic<long> failFrom{-1}; // negative: none fails

bool fails() {
    const long from = failFrom.load();
    return from >= 0 && allocations.fetch_add(1) >= from;
}

void* allocate(std::size_t size, const char*, int) {
    return fails() ? nullptr : std::malloc(size);
}

void* reallocate(void* memory, std::size_t size, const char*, int) {
    return fails() ? nullptr : std::realloc(memory, size);
}

void release(void* memory, const char*, int) {
    std::free(memory);
}

// With and without data, data of the host's own, and a file name longer than most.
void queueHostEntries() {
    static char hostOwnedData[] = "the host's own buffer";
    const std::string longFile = "/src/" + std::string(300, 'f') + "/host.cpp";
    for (int i = 0; i < 5; ++i) {
        ERR_new();
        ERR_set_debug(i == 4 ? longFile.c_str() : "host.cpp", 100 + i, "hostFunction");
        if (i == 0)
            ERR_set_error(ERR_LIB_USER, 1, "host entry %d", i);
        else if (i == 2)
            ERR_set_error(ERR_LIB_USER, 3, nullptr),
                ERR_set_error_data(hostOwnedData, ERR_TXT_STRING);
        else
            ERR_set_error(ERR_LIB_USER, 1 + i, nullptr);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (CRYPTO_set_mem_functions(allocate, reallocate, release) != 1)
        QxTest::fail("OpenSSL allocated before main");
    if (argc != 2)
        QxTest::fail("usage: errorQueueMemoryHost FOLDER");
    const QxTest::LifeKey key(argv[1]);
    const std::string text = key.cipherTextFor("queue");
    std::string plain;
    if (!Qx::PlemvarDecrypt::decrypt(text, plain)) // builds the key
        QxTest::fail("the first call does not decrypt");

    queueHostEntries();
    const std::vector<QxTest::QueuedEntry> expected = QxTest::drainQueue();
    int runs = 0, trueChanged = 0, falseChanged = 0, succeeded = 0;
    for (long from = 0;; ++from, ++runs) {
        queueHostEntries();
        plain.clear();
        allocations.store(0);
        failFrom.store(from);
        const bool result = Qx::PlemvarDecrypt::decrypt(text, plain);
        failFrom.store(-1);
        const bool reached = allocations.load() > from;
        const bool whole = QxTest::drainQueue() == expected;
        if (result && plain != "queue")
            QxTest::fail("true with a wrong plaintext");
        succeeded += result;
        trueChanged += result && !whole;
        falseChanged += !result && !whole;
        if (!reached)
            break; // the call makes no more allocations than this: every later k is the same
    }
    std::printf("allocations failing from the k-th of a call, %d values of k: %d true, %d true "
                "with the queue changed, %d false with the queue changed\n",
                runs + 1, succeeded, trueChanged, falseChanged);
    const bool openssl30 = (OpenSSL_version_num() & 0xfff00000UL) == 0x30000000UL;
    return trueChanged == 0 && (!openssl30 || falseChanged == 0) ? 0 : 1;
}
