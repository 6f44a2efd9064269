// SPDX-License-Identifier: Apache-2.0
// A host as a Visual Studio user builds it, against the installed header, import library and
// CMake package: every case of texts.txt (see inputs.cpp) through Microsoft's std::string, the
// decoding failure caught by its type, std::bad_alloc from the library's allocations, and the
// texts again from 8 threads at once. Prints a count per kind; exits 1 on any mismatch.
//   msvcHost TEXTS
#include <Qx/PlemvarDecrypt.h>

#include "support/hex.h"
#include "support/importRedirect.h"

#include <boost/archive/iterators/dataflow_exception.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Reads the texts into a list, then makes three passes: every case on the main thread, the first
// case with the library's malloc failing, and the ok cases on eight threads. Mismatches go into a
// plain counter that only the main thread touches, while the workers count in atomics read after
// they are joined. The replaced malloc stays in place for the last pass and forwards there, since
// each new thread starts with its failure flag false.
struct Case {
    std::string kind;  // ok, false, throws
    std::string label; // the plaintext for ok
    std::string text;
};

int problems = 0;

// Records a mismatch and carries on, so one run reports them all. The count is not atomic, so
// worker threads must not call this.
void expect(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what.c_str());
        ++problems;
    }
}

// One before the small-string buffer's end and one on the heap: neither may change on failure.
const std::vector<std::string> formerContents{"untouched",
                                              "untouched, and longer than a small string"};

// Per thread, so that raising it fails allocations only on the thread that raised it.
thread_local bool mallocFails = false;
using Malloc = void* (*)(std::size_t);
Malloc runtimeMalloc = nullptr;

void* failingMalloc(std::size_t size) {
    return mallocFails ? nullptr : runtimeMalloc(size);
}

// Gives false when no DLL of that name is loaded or its malloc import cannot be redirected. The
// original must be kept, because the replacement forwards to it whenever the flag is down.
bool redirectLibraryMalloc() {
    const HMODULE library = GetModuleHandleA("QxPlemvarDecrypt10.dll");
    void* original = nullptr;
    if (library == nullptr ||
        !QxTest::redirectHeapImport(library, "malloc", reinterpret_cast<void*>(&failingMalloc),
                                    &original))
        return false;
    runtimeMalloc = reinterpret_cast<Malloc>(original);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: msvcHost TEXTS\n");
        return 2;
    }
    // Binary mode keeps a carriage return or other control byte in a text as it stands in the
    // file.
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<Case> cases;
    for (std::string line; std::getline(in, line);) {
        Case c;
        std::istringstream fields(line);
        fields >> c.kind >> c.label;
        // The text is cut out by position, not read as a field, so it may hold spaces or be empty.
        // For "false empty QUJD" it starts at 5 + 1 + 5 + 1 = 12. A line that ends after the label
        // has size 11, and the size test keeps substr from throwing.
        const std::size_t start = c.kind.size() + 1 + c.label.size() + 1;
        c.text = start < line.size() ? line.substr(start) : "";
        // Decoded only now, since the offset above needs the label's length as written in the
        // file.
        if (c.kind == "ok")
            c.label = QxTest::fromHex(c.label);
        cases.push_back(c);
    }
    expect(cases.size() > 86, "the texts are there");

    int decrypted = 0, okCases = 0, refused = 0, falseCases = 0, caught = 0, throwCases = 0;
    for (const Case& c : cases) {
        for (const std::string& former : formerContents) {
            std::string plain = former;
            if (c.kind == "ok") {
                // Counted once per former content, so each ok line adds two.
                ++okCases;
                const bool ok = Qx::PlemvarDecrypt::decrypt(c.text, plain) && plain == c.label;
                expect(ok, "decrypts " + std::to_string(c.label.size()) + " bytes");
                decrypted += ok ? 1 : 0;
            } else if (c.kind == "false") {
                ++falseCases;
                const bool ok = !Qx::PlemvarDecrypt::decrypt(c.text, plain) && plain == former;
                expect(ok, "false with plainText untouched: " + c.label);
                refused += ok ? 1 : 0;
            } else {
                ++throwCases;
                try {
                    Qx::PlemvarDecrypt::decrypt(c.text, plain);
                    // Reached only when nothing was thrown. An exception of another type is not
                    // caught here and ends the host.
                    expect(false, "throws: " + c.label);
                } catch (const boost::archive::iterators::dataflow_exception& error) {
                    const bool ok = std::string(error.what()) ==
                                        "attempt to decode a value not in base64 char set" &&
                                    plain == former;
                    expect(ok, "the decoding failure, plainText untouched: " + c.label);
                    caught += ok ? 1 : 0;
                }
            }
        }
    }
    std::printf("decrypted %d/%d, false and untouched %d/%d, decoding failure caught by its type "
                "%d/%d\n",
                decrypted, okCases, refused, falseCases, caught, throwCases);

    // The library's own allocations fail: std::bad_alloc reaches the host, and the next call works.
    expect(redirectLibraryMalloc(), "the library's malloc is reached");
    int badAllocs = 0;
    // Must be an ok case, since it has to decrypt once the flag is down again.
    const Case& first = cases.front();
    for (const std::string& former : formerContents) {
        std::string plain = former;
        mallocFails = true;
        try {
            Qx::PlemvarDecrypt::decrypt(first.text, plain);
            expect(false, "std::bad_alloc reaches the host");
        } catch (const std::bad_alloc&) {
            badAllocs += plain == former ? 1 : 0;
        }
        // Lowered on both paths, before the call that must succeed with the same string.
        mallocFails = false;
        expect(Qx::PlemvarDecrypt::decrypt(first.text, plain) && plain == first.label,
               "a call after std::bad_alloc decrypts");
    }
    std::printf("std::bad_alloc crossed, plainText untouched %d/%zu\n", badAllocs,
                formerContents.size());
    expect(badAllocs == static_cast<int>(formerContents.size()), "std::bad_alloc crossed");

    std::atomic<int> right{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < 5; ++round)
                for (const Case& c : cases) {
                    if (c.kind != "ok")
                        continue;
                    // Each call gets a string of its own, so the threads share only the texts,
                    // which they read, and the two counters.
                    std::string plain;
                    (Qx::PlemvarDecrypt::decrypt(c.text, plain) && plain == c.label ? right
                                                                                    : wrong)++;
                }
        });
    for (std::thread& thread : threads)
        thread.join();
    std::printf("8 threads: %d right, %d wrong\n", right.load(), wrong.load());
    // The division undoes the doubling from the two former contents: with 10 ok lines okCases is
    // 20, and 8 threads times 5 rounds times 10 lines makes 400.
    expect(wrong.load() == 0 && right.load() == 8 * 5 * okCases / 2, "8 threads decrypt");
    return problems == 0 ? 0 : 1;
}
