// SPDX-License-Identifier: Apache-2.0
// A host whose OpenSSL allocations fail from the k-th of a call onward, and then the k-th alone,
// for every k up to where a call makes no more, with entries and a mark of its own in the
// thread's error queue, the first call included. Where the library sets OpenSSL 3.0's error
// state aside without copying it, the host's entries must come back whole whatever the call
// returns. OpenSSL 3.2's calls copy them back, and leave texts out when memory runs out: a call
// that returns true with a part's newest entry (the one checked) or a mark changed fails the run,
// as one does with anything changed when the allocations fail from the k-th on. OpenSSL's
// allocator is this host's, set before anything else is done.
#include "Qx/PlemvarDecrypt.h"

#include "cipher/openssl.h"
#include "life/lifeKey.h"
#include "support/errorQueueEntries.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::atomic<long> allocations{0};
std::atomic<long> failFrom{-1};       // negative: none fails
std::atomic<bool> failOnlyOne{false}; // the k-th alone, the ones after it succeed

bool fails() {
    const long from = failFrom.load();
    if (from < 0)
        return false;
    const long n = allocations.fetch_add(1);
    return failOnlyOne.load() ? n == from : n >= from;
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

// With and without data, data of the host's own, a file name longer than most, and a mark: two
// parts, whose newest entries are the third and the fifth.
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
        if (i == 2)
            ERR_set_mark();
    }
}

// The host's entries, and separately its marks, as a call left them.
struct Queue {
    std::vector<QxTest::QueuedEntry> entries;
    std::vector<int> marks;
    bool operator==(const Queue&) const = default;
};

constexpr std::size_t newestOfParts[] = {2, 4};

template <typename Call> Queue queueAfter(const Call& call) {
    Queue queue;
    queueHostEntries();
    call();
    queue.entries = QxTest::drainQueue();
    queueHostEntries();
    call();
    queue.marks = QxTest::popToMarks();
    return queue;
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
    const Queue expected = queueAfter([] {});
    bool first = true;
    const Queue afterFirst = queueAfter([&] {
        if (first && !Qx::PlemvarDecrypt::decrypt(text, plain)) // builds the key
            QxTest::fail("the first call does not decrypt");
        first = false;
    });
    if (afterFirst.entries != expected.entries)
        QxTest::fail("the first call changed the host's entries");

    struct Counts {
        int runs = 0, succeeded = 0, trueChanged = 0, falseChanged = 0, trueNewestChanged = 0;
    };
    const auto everyK = [&](bool onlyOne) {
        failOnlyOne.store(onlyOne);
        Counts counts;
        for (long from = 0;; ++from) {
            bool result = true, reached = false;
            const Queue after = queueAfter([&] {
                plain.clear();
                allocations.store(0);
                failFrom.store(from);
                const bool decrypted = Qx::PlemvarDecrypt::decrypt(text, plain);
                failFrom.store(-1);
                reached = reached || allocations.load() > from;
                result = result && decrypted;
                if (decrypted && plain != "queue")
                    QxTest::fail("true with a wrong plaintext");
            });
            bool newestWhole =
                after.marks == expected.marks && after.entries.size() == expected.entries.size();
            for (const std::size_t i : newestOfParts)
                newestWhole = newestWhole && after.entries[i] == expected.entries[i];
            const bool whole = after == expected;
            ++counts.runs;
            counts.succeeded += result;
            counts.trueChanged += result && !whole;
            counts.falseChanged += !result && !whole;
            counts.trueNewestChanged += result && !newestWhole;
            if (!reached)
                break; // the call makes no more allocations than this: every later k is the same
        }
        return counts;
    };
    const Counts from = everyK(false);
    std::printf("allocations failing from the k-th of a call, %d values of k: %d true, %d true "
                "with the queue changed, %d false with the queue changed\n",
                from.runs, from.succeeded, from.trueChanged, from.falseChanged);
    // Where OpenSSL copies the entries back, one that loses a text while the newest of its part
    // copies whole goes unnoticed; every part's newest entry and every mark must be whole.
    const Counts one = everyK(true);
    std::printf("the k-th allocation alone failing, %d values of k: %d true, %d true with a "
                "part's newest entry or a mark changed, %d true with an older entry changed, %d "
                "false with the queue changed\n",
                one.runs, one.succeeded, one.trueNewestChanged,
                one.trueChanged - one.trueNewestChanged, one.falseChanged);
    // The library's own gate: OpenSSL 3.0's state is set aside whole by a build against its
    // headers.
    const bool setAsideWhole =
        OPENSSL_VERSION_NUMBER < 0x30200000L && Qx::PlemvarDecrypt::openssl30Loaded();
    const bool kept = from.trueChanged == 0 && one.trueNewestChanged == 0;
    const bool keptWhole = from.falseChanged == 0 && one.trueChanged == 0 && one.falseChanged == 0;
    return kept && (!setAsideWhole || keptWhole) ? 0 : 1;
}
