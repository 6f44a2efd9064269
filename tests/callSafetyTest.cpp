// SPDX-License-Identifier: Apache-2.0
// What a host relies on besides the result: threads, the lock, its OpenSSL error queue, one
// key build per process, and the library's single export.
#include "Qx/PlemvarDecrypt.h"

#include "deployedKey.h"
#include "support/decryptExport.h"
#include "support/errorQueueEntries.h"

#include <boost/archive/iterators/dataflow_exception.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#if defined(_WIN32)
#include "support/importRedirect.h"
#else
#include <dlfcn.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

using Qx::PlemvarDecrypt::decrypt;

namespace {
std::atomic<int> seedings{0};
std::atomic<int> seededBytes{0};
} // namespace

using Seed = void (*)(const void*, int);

#if defined(_WIN32)
namespace {
Seed realSeed = nullptr;

void countedSeed(const void* buffer, int length) {
    ++seedings;
    seededBytes = length;
    realSeed(buffer, length);
}

// A DLL's imports are bound to libcrypto's DLL by name: the library's own import of RAND_seed
// is pointed here, before the first call builds the key.
bool redirectSeed() {
    void* original = nullptr;
    const std::string file = QX_TEST_LIBRARY_FILE;
    const HMODULE library = GetModuleHandleA(file.substr(file.find_last_of("/\\") + 1).c_str());
    if (library == nullptr ||
        !QxTest::redirectImport(library, "libcrypto-3-x64.dll", "RAND_seed",
                                reinterpret_cast<void*>(&countedSeed), &original))
        return false;
    realSeed = reinterpret_cast<Seed>(original);
    return true;
}
const bool seedCounted = redirectSeed();
} // namespace
#else
// Stands in for OpenSSL's RAND_seed, which the library resolves to this executable's copy, and
// counts each seeding before passing it on.
extern "C" void RAND_seed(const void* buffer, int length) {
    ++seedings;
    seededBytes = length;
    static const Seed real = reinterpret_cast<Seed>(dlsym(RTLD_NEXT, "RAND_seed"));
    real(buffer, length);
}

namespace {
const bool seedCounted = true;
} // namespace
#endif

namespace {

TEST(KeyHolder, IsBuiltOncePerProcess) {
    ASSERT_TRUE(seedCounted) << "the library's RAND_seed could not be replaced";
    std::string plain;
    EXPECT_TRUE(decrypt(QxTest::cipherTextFor("first"), plain));
    EXPECT_TRUE(decrypt(QxTest::cipherTextFor("second"), plain));
    EXPECT_FALSE(decrypt("", plain));
    EXPECT_EQ(seedings.load(), 1);
    EXPECT_EQ(seededBytes.load(), 67);
}

TEST(Threads, ManyCallersAllGetTheirOwnResult) {
    constexpr int threads = 8, callsEach = 24;
    std::vector<std::string> texts;
    for (int i = 0; i < callsEach; ++i)
        texts.push_back(QxTest::cipherTextFor("message " + std::to_string(i)));
    const std::string broken = QxTest::cipherTextFor("x").insert(3, "!");
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < callsEach; ++i) {
                const int which = (i + t * 5) % callsEach;
                std::string plain;
                switch ((i + t) % 4) {
                case 0: // a failing call in between
                    wrong += decrypt(texts[which].substr(4), plain) ? 1 : 0;
                    break;
                case 1: // a throwing one
                    try {
                        decrypt(broken, plain);
                        ++wrong;
                    } catch (const boost::archive::iterators::dataflow_exception&) {
                    }
                    break;
                default:
                    if (!decrypt(texts[which], plain) ||
                        plain != "message " + std::to_string(which))
                        ++wrong;
                }
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A call may run on another caller's thread, and one caller may run several: each thread's errno
// (and last error on Windows) and OpenSSL error queue are left as it had them, whichever it did.
TEST(Threads, EachCallersErrnoAndErrorQueueAreItsOwn) {
    constexpr int threads = 6, callsEach = 40;
    const std::string good = QxTest::cipherTextFor("its own");
    const std::string otherKey = QxTest::toBase64(std::string(128, '\x7f'));
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            ERR_clear_error();
            ERR_raise_data(ERR_LIB_USER, 100 + t, "thread %d", t);
            const unsigned long mine = ERR_peek_last_error();
            for (int i = 0; i < callsEach; ++i) {
                const int errnoBefore = 1000 + t * 100 + i;
                errno = errnoBefore;
#if defined(_WIN32)
                SetLastError(static_cast<DWORD>(errnoBefore));
#endif
                std::string plain;
                try {
                    decrypt(i % 3 == 2 ? "not base64!" : (i % 3 == 1 ? otherKey : good), plain);
                } catch (const boost::archive::iterators::dataflow_exception&) {
                }
#if defined(_WIN32)
                if (GetLastError() != static_cast<DWORD>(errnoBefore))
                    ++wrong;
#endif
                if (errno != errnoBefore || ERR_peek_error() != mine ||
                    ERR_peek_last_error() != mine)
                    ++wrong;
            }
            ERR_clear_error();
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(wrong.load(), 0);
}

#if !defined(_WIN32)
// exit() from a thread of the lowest priority while others keep the lock busy: the exit hook
// waits only for the call in progress. A hook that waited its turn as a low-priority caller would
// never get in; the alarm then ends the child.
TEST(Lock, ExitFromALowPriorityThreadEndsWhileOthersCall) {
    const std::string text = QxTest::cipherTextFor("busy");
    std::string plain;
    ASSERT_TRUE(decrypt(text, plain)); // the key read, the hooks in place
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        alarm(20);
        std::atomic<int> calls{0};
        for (int t = 0; t < 4; ++t) {
            std::thread([&] {
                for (;;) {
                    std::string mine;
                    decrypt(text, mine);
                    ++calls;
                }
            }).detach();
        }
        std::thread([&] {
            setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
            while (calls.load() < 200)
                std::this_thread::yield();
            std::exit(7);
        }).join();
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed, status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 7);
}
#endif

TEST(Lock, IsReleasedWhenACallThrows) {
    std::string plain = "kept";
    EXPECT_THROW(decrypt("not base64!", plain), boost::archive::iterators::dataflow_exception);
    EXPECT_EQ(plain, "kept");
    const std::string text = QxTest::cipherTextFor("after the throw");
    auto other = std::async(std::launch::async, [&] {
        std::string result;
        return decrypt(text, result) ? result : "false";
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the lock was kept";
    EXPECT_EQ(other.get(), "after the throw");
}

#if !defined(_WIN32)
// A call holds cancellation off and gives the caller its own state back, however it ends.
TEST(Cancellation, TheCallersStateIsGivenBack) {
    const std::string good = QxTest::cipherTextFor("state");
    for (const int callersState : {PTHREAD_CANCEL_ENABLE, PTHREAD_CANCEL_DISABLE}) {
        for (const char* text : {good.c_str(), "AAAA", "not base64!"}) {
            int before = 0;
            ASSERT_EQ(pthread_setcancelstate(callersState, &before), 0);
            std::string plain;
            try {
                decrypt(text, plain);
            } catch (const boost::archive::iterators::dataflow_exception&) {
            }
            int after = -1;
            pthread_setcancelstate(before, &after);
            EXPECT_EQ(after, callersState) << text;
        }
    }
}
#endif

// The host's own entries stay, and the call adds none, whatever its outcome.
TEST(ErrorQueue, IsLeftAsTheHostHadIt) {
    const std::string good = QxTest::cipherTextFor("queue");
    const std::string bad = QxTest::toBase64(std::string(128, '\x7f'));
    const std::string otherKey = QxTest::toBase64(QxTest::encryptOaep(QxTest::otherKey(), "o"));
    std::string plain;

    ERR_clear_error();
    ERR_raise_data(ERR_LIB_USER, 42, "host's own error");
    EXPECT_FALSE(decrypt(bad, plain)); // the first call also builds the key
    EXPECT_FALSE(decrypt(otherKey, plain));
    EXPECT_TRUE(decrypt(good, plain));
    EXPECT_THROW(decrypt("#", plain), std::exception);
    const unsigned long hostError = ERR_get_error();
    EXPECT_EQ(ERR_GET_LIB(hostError), ERR_LIB_USER);
    EXPECT_EQ(ERR_GET_REASON(hostError), 42);
    EXPECT_EQ(ERR_get_error(), 0u);

    EXPECT_FALSE(decrypt(bad, plain));
    EXPECT_FALSE(decrypt(otherKey, plain));
    EXPECT_EQ(ERR_peek_error(), 0u);
}

using QxTest::drainQueue;
using QxTest::popToMarks;
using QxTest::QueuedEntry;

// The host's own entries, of every kind: with and without data, data longer than OpenSSL's
// formatting buffer, data the host owns, a system error and a zero code. A mark is set after
// the i-th entry for each i in `marksAfter` (twice for an i given twice).
void queueHostEntries(int count, const std::vector<int>& marksAfter = {}) {
    static char hostOwnedData[] = "the host's own buffer";
    for (int i = 0; i < count; ++i) {
        ERR_new();
        ERR_set_debug("host.cpp", 100 + i, "hostFunction");
        switch (i % 6) {
        case 0:
            ERR_set_error(ERR_LIB_USER, 1 + i, "host entry %d", i);
            break;
        case 1:
            ERR_set_error(ERR_LIB_SYS, ENOENT, nullptr);
            break;
        case 2:
            ERR_set_error(ERR_LIB_USER, 1 + i, nullptr);
            ERR_add_error_data(1, std::string(3000, 'd').c_str());
            break;
        case 3:
            ERR_set_error(ERR_LIB_USER, 1 + i, nullptr);
            ERR_set_error_data(hostOwnedData, ERR_TXT_STRING);
            break;
        case 4:
            ERR_set_error(0, 0, nullptr);
            break;
        default:
            ERR_set_error(ERR_LIB_USER, 1 + i, nullptr);
        }
        for (const int after : marksAfter)
            if (after == i)
                ERR_set_mark();
    }
}

// The host's mark still stands after the call, and pops back to its own entries.
TEST(ErrorQueue, KeepsTheHostsMarks) {
    const std::string good = QxTest::cipherTextFor("marks");
    ERR_clear_error();
    ERR_raise_data(ERR_LIB_USER, 1, "kept");
    ERR_set_mark();
    ERR_raise_data(ERR_LIB_USER, 2, "above the mark");
    std::string plain;
    EXPECT_TRUE(decrypt(good, plain));
    ASSERT_EQ(ERR_pop_to_mark(), 1);
    EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), 1);
    EXPECT_EQ(ERR_get_error(), 0u);
}

// The host's own successful OAEP decryption, under the other key: OpenSSL's check queues an
// entry and flags it as cleared, which no peek or get returns but which a mark can land on.
void hostsOwnDecryption() {
    const std::string block = QxTest::encryptOaep(QxTest::otherKey(), "host");
    EVP_PKEY_CTX* const ctx =
        EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(QxTest::otherKey()), nullptr);
    ASSERT_NE(ctx, nullptr);
    unsigned char plain[128];
    size_t length = sizeof plain;
    const bool decrypted =
        EVP_PKEY_decrypt_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
        EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx, "SHA1", nullptr) == 1 &&
        EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx, "SHA1", nullptr) == 1 &&
        EVP_PKEY_decrypt(ctx, plain, &length, reinterpret_cast<const unsigned char*>(block.data()),
                         block.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    ASSERT_TRUE(decrypted);
}

// Where the host's entry below the cleared one is marked too, where it raised one above it, and
// where it decrypted again above it: the marked entry is then below cleared ones alone.
enum class Around { nothing, markBelow, entryAbove, decryptionAbove };

class ErrorQueueClearedEntry : public testing::TestWithParam<std::tuple<const char*, Around>> {};

// The host's mark on the entry its own decryption left still stands after a call, and pops back
// to the host's entries below it, whatever the call does.
TEST_P(ErrorQueueClearedEntry, KeepsTheHostsMark) {
    const std::string call = std::get<0>(GetParam());
    const Around around = std::get<1>(GetParam());
    const std::string text = call == "good"          ? QxTest::cipherTextFor("cleared")
                             : call == "wrong block" ? QxTest::toBase64(std::string(128, '\x7f'))
                                                     : call;
    const auto hostsQueue = [&] {
        ERR_clear_error();
        ERR_raise_data(ERR_LIB_USER, 7, "the host's own");
        if (around == Around::markBelow)
            ERR_set_mark();
        hostsOwnDecryption();
        ERR_set_mark();
        if (around == Around::entryAbove)
            ERR_raise(ERR_LIB_USER, 8);
        if (around == Around::decryptionAbove)
            hostsOwnDecryption();
    };
    const auto callOnce = [&] {
        std::string plain;
        try {
            EXPECT_EQ(decrypt(text, plain), call == "good");
        } catch (const boost::archive::iterators::dataflow_exception&) {
            EXPECT_EQ(call, "not base64!");
        }
    };
    hostsQueue();
    const std::vector<int> expectedMarks = popToMarks();
    ASSERT_EQ(expectedMarks.size(), around == Around::markBelow ? 2u : 1u);
    hostsQueue();
    const std::vector<QueuedEntry> expected = drainQueue();
    ASSERT_EQ(expected.size(), around == Around::entryAbove ? 2u : 1u);

    hostsQueue();
    callOnce();
    EXPECT_EQ(popToMarks(), expectedMarks);
    hostsQueue();
    callOnce();
    EXPECT_EQ(drainQueue(), expected);
}

std::string
clearedEntryCase(const testing::TestParamInfo<ErrorQueueClearedEntry::ParamType>& info) {
    std::string name = std::get<0>(info.param);
    std::erase_if(name, [](char c) { return std::isalpha(static_cast<unsigned char>(c)) == 0; });
    const char* const around[] = {"Alone", "MarkBelow", "EntryAbove", "DecryptionAbove"};
    return name + around[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Calls, ErrorQueueClearedEntry,
                         testing::Combine(testing::Values("good", "not base64!", "wrong block"),
                                          testing::Values(Around::nothing, Around::markBelow,
                                                          Around::entryAbove,
                                                          Around::decryptionAbove)),
                         clearedEntryCase);

// An entry without data keeps its flags whole: the host's come back into slots that hold no
// buffer of the call's. Each queue is made on a new thread, whose slots have no past.
TEST(ErrorQueue, EntriesWithoutDataKeepTheirFlags) {
    const std::string good = QxTest::cipherTextFor("flags");
    for (const std::string& text : {good, std::string("AAAA"), QxTest::toBase64("x")}) {
        const auto onANewThread = [&](bool call) {
            std::vector<QueuedEntry> entries;
            std::thread([&] {
                // The first slot is left with a buffer: the host's entries are in the next ones.
                ERR_raise_data(ERR_LIB_USER, 1, "gone before");
                ERR_get_error();
                ERR_raise(ERR_LIB_USER, 2);
                ERR_raise_data(ERR_LIB_USER, 3, "with data");
                ERR_raise(ERR_LIB_USER, 4);
                if (call) {
                    std::string plain;
                    EXPECT_EQ(decrypt(text, plain), text == good);
                }
                entries = drainQueue(QxTest::DataFlags::all);
            }).join();
            return entries;
        };
        const std::vector<QueuedEntry> expected = onANewThread(false);
        ASSERT_EQ(expected.size(), 3u);
        EXPECT_EQ(expected[0].flags, 0);
        EXPECT_EQ(onANewThread(true), expected) << text;
    }
}

enum class Call { decrypts, otherKey, notBelowModulus, throws, overLong };
enum class Marks { none, newest, oldestTwice, middle, every };

std::vector<int> marksFor(Marks marks, int count) {
    switch (marks) {
    case Marks::none:
        return {};
    case Marks::newest:
        return {count - 1};
    case Marks::oldestTwice: // with 16 entries, gone with the oldest entry
        return {0, 0};
    case Marks::middle:
        return {count / 2};
    case Marks::every:
        break;
    }
    std::vector<int> every;
    for (int i = 0; i < count; ++i)
        every.push_back(i);
    return every;
}

class FilledErrorQueue : public testing::TestWithParam<std::tuple<int, Call, Marks>> {};

// The queue keeps 15 entries and drops the oldest beyond that: the call must drop none, add
// none, and leave each of the host's marks where it was, whatever it does.
TEST_P(FilledErrorQueue, IsLeftExactlyAsFound) {
    // Named, not bound: lambdas take no structured bindings before C++20's later compilers.
    const int count = std::get<0>(GetParam());
    const Call call = std::get<1>(GetParam());
    const Marks marks = std::get<2>(GetParam());
    std::string text;
    switch (call) {
    case Call::decrypts:
        text = QxTest::cipherTextFor("queue");
        break;
    case Call::otherKey:
        text = QxTest::toBase64(QxTest::encryptOaep(QxTest::otherKey(), "o"));
        break;
    case Call::notBelowModulus:
        text = QxTest::toBase64(std::string(128, '\xff'));
        break;
    case Call::throws:
        text = QxTest::cipherTextFor("queue").insert(3, "!");
        break;
    case Call::overLong:
        text = std::string(4096, 'A');
        break;
    }
    const std::vector<int> marksAfter = marksFor(marks, count);
    const auto callOnce = [&] {
        std::string plain;
        try {
            EXPECT_EQ(decrypt(text, plain), call == Call::decrypts);
        } catch (const boost::archive::iterators::dataflow_exception&) {
            EXPECT_EQ(call, Call::throws);
        }
    };
    ERR_clear_error();
    queueHostEntries(count, marksAfter);
    const std::vector<QueuedEntry> expected = drainQueue();
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(std::min(count, 15)));
    queueHostEntries(count, marksAfter);
    const std::vector<int> expectedMarks = popToMarks();

    queueHostEntries(count, marksAfter);
    callOnce();
    EXPECT_EQ(drainQueue(), expected);
    queueHostEntries(count, marksAfter);
    callOnce();
    EXPECT_EQ(popToMarks(), expectedMarks);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

std::string filledQueueCase(const testing::TestParamInfo<FilledErrorQueue::ParamType>& info) {
    const char* const calls[] = {"Decrypts", "OtherKey", "NotBelowModulus", "Throws", "OverLong"};
    const char* const marks[] = {"NoMark", "MarkNewest", "MarkOldestTwice", "MarkMiddle",
                                 "MarkEvery"};
    return "Entries" + std::to_string(std::get<0>(info.param)) +
           calls[static_cast<int>(std::get<1>(info.param))] +
           marks[static_cast<int>(std::get<2>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FilledErrorQueue,
    testing::Combine(testing::Values(1, 14, 15, 16),
                     testing::Values(Call::decrypts, Call::otherKey, Call::notBelowModulus,
                                     Call::throws, Call::overLong),
                     testing::Values(Marks::none, Marks::newest, Marks::oldestTwice, Marks::middle,
                                     Marks::every)),
    filledQueueCase);

// Over-long texts are refused without the lock, so sending them back to back holds off no one.
TEST(Lock, OverLongTextsDoNotHoldOffAValidCall) {
    const std::string flood(10'000'000, 'A');
    const std::string text = QxTest::cipherTextFor("through");
    std::string plain;
    ASSERT_TRUE(decrypt(text, plain));
    std::atomic<bool> stop{false};
    std::atomic<int> floods{0};
    std::vector<std::thread> flooders;
    for (int t = 0; t < 3; ++t)
        flooders.emplace_back([&] {
            while (!stop.load()) {
                std::string ignored;
                decrypt(flood, ignored);
                ++floods;
            }
        });
    while (floods.load() < 6) // all are sending
        std::this_thread::yield();
    plain.clear();
    const auto start = std::chrono::steady_clock::now();
    const bool decrypted = decrypt(text, plain);
    const auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    for (std::thread& flooder : flooders)
        flooder.join();
    EXPECT_TRUE(decrypted);
    EXPECT_EQ(plain, "through");
    // A sanity bound: a call alone takes about a millisecond even under the sanitizers; queued
    // behind the floods it took seconds.
    EXPECT_LT(took, std::chrono::seconds(1));
}

// The one function under the decoration of the ABI this test is built with.
const std::string decryptName = QxTest::decryptExport;

#if defined(_WIN32)
const unsigned char* loadedLibrary() {
    const std::string file = QX_TEST_LIBRARY_FILE;
    return reinterpret_cast<const unsigned char*>(
        GetModuleHandleA(file.substr(file.find_last_of("/\\") + 1).c_str()));
}

const IMAGE_NT_HEADERS64* headersOf(const unsigned char* base) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    return reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
}

// The names this program imports from the library: what its own compiler decorated.
std::vector<std::string> namesImportedFrom(const unsigned char* program, const std::string& dll) {
    const IMAGE_DATA_DIRECTORY entry =
        headersOf(program)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    std::vector<std::string> names;
    for (const auto* import =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(program + entry.VirtualAddress);
         import->Name != 0; ++import) {
        if (_stricmp(reinterpret_cast<const char*>(program + import->Name), dll.c_str()) != 0)
            continue;
        for (const auto* thunk =
                 reinterpret_cast<const IMAGE_THUNK_DATA64*>(program + import->OriginalFirstThunk);
             thunk->u1.AddressOfData != 0; ++thunk)
            if (!IMAGE_SNAP_BY_ORDINAL64(thunk->u1.Ordinal))
                names.emplace_back(reinterpret_cast<const char*>(
                    reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(program + thunk->u1.AddressOfData)
                        ->Name));
    }
    return names;
}

// The export table of the DLL as this process loaded it: exactly one entry, by that name, at
// ordinal 1, and no entry by ordinal alone. The name is also the one this program's compiler
// made for its own call.
TEST(SharedLibrary, ExportsOnlyDecrypt) {
    const std::string file = QX_TEST_LIBRARY_FILE;
    const unsigned char* base = loadedLibrary();
    ASSERT_NE(base, nullptr);
    const IMAGE_NT_HEADERS64* nt = headersOf(base);
    ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
    const IMAGE_DATA_DIRECTORY entry =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    ASSERT_NE(entry.VirtualAddress, 0u) << "no export table";
    const auto* exports =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
    const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    std::vector<std::string> exported;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
        exported.emplace_back(reinterpret_cast<const char*>(base + names[i]));
    EXPECT_EQ(exported, std::vector<std::string>{decryptName});
    EXPECT_EQ(exports->NumberOfFunctions, 1u);
    EXPECT_EQ(exports->Base, 1u);
    const auto* program = reinterpret_cast<const unsigned char*>(GetModuleHandleA(nullptr));
    EXPECT_EQ(namesImportedFrom(program, file.substr(file.find_last_of("/\\") + 1)),
              std::vector<std::string>{decryptName});
    const auto* byOrdinal = reinterpret_cast<const void*>(GetProcAddress(
        reinterpret_cast<HMODULE>(const_cast<unsigned char*>(base)), MAKEINTRESOURCEA(1)));
    EXPECT_EQ(byOrdinal, reinterpret_cast<const void*>(&decrypt));
    EXPECT_EQ(
        reinterpret_cast<const void*>(GetProcAddress(
            reinterpret_cast<HMODULE>(const_cast<unsigned char*>(base)), decryptName.c_str())),
        reinterpret_cast<const void*>(&decrypt));
    std::printf("exports of %s: %s\n", file.c_str(), exported.empty() ? "" : exported[0].c_str());
}

// What the linker promises the loader: a relocatable image at a high-entropy address, data that
// never runs, and, where the compiler makes its tables, checked indirect calls.
TEST(SharedLibrary, IsHardenedInItsHeader) {
    const unsigned char* base = loadedLibrary();
    ASSERT_NE(base, nullptr);
    const WORD flags = headersOf(base)->OptionalHeader.DllCharacteristics;
    EXPECT_NE(flags & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE, 0) << "/DYNAMICBASE";
    EXPECT_NE(flags & IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA, 0) << "/HIGHENTROPYVA";
    EXPECT_NE(flags & IMAGE_DLLCHARACTERISTICS_NX_COMPAT, 0) << "/NXCOMPAT";
#if defined(QX_TEST_EXPECT_GUARD_CF)
    EXPECT_NE(flags & IMAGE_DLLCHARACTERISTICS_GUARD_CF, 0) << "/guard:cf";
#endif
}
#else
// Nothing but the one function: no OpenSSL, Boost or standard library symbols leak out.
TEST(SharedLibrary, ExportsOnlyDecrypt) {
    const std::string command = "nm -D --defined-only '" QX_TEST_LIBRARY_FILE "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[4096];
    for (size_t got; (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        output.append(chunk, got);
    ASSERT_EQ(pclose(pipe), 0) << command;

    std::vector<std::string> names;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        names.push_back(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(names, std::vector<std::string>{decryptName}) << output;
}
#endif

} // namespace
