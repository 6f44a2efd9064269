// SPDX-License-Identifier: Apache-2.0
// A 64 MiB text, far longer than any block's: refused without copying or decoding it, so the
// call adds next to nothing to the process's peak memory, and takes no longer than looking at
// each character. Prints the figures.
#include "Qx/PlemvarDecrypt.h"

#include "life/lifeKey.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include <chrono>
#include <cstdio>
#include <string>

namespace {

#if defined(_WIN32)
// The peak of committed private memory: a copy counts there whether or not the system keeps
// its pages in the working set.
long peakKiB() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
        QxTest::fail("GetProcessMemoryInfo");
    return static_cast<long>(counters.PeakPagefileUsage / 1024);
}
#else
long peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}
#endif

} // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        QxTest::fail("usage: overLongTextHost FOLDER");
    const QxTest::LifeKey key(argv[1]);
    std::string plain;
    if (!Qx::PlemvarDecrypt::decrypt(key.cipherTextFor("ready"), plain))
        QxTest::fail("a valid text decrypts");

    const std::string text(64u << 20, 'A'); // every page touched: counted before the call
    const long before = peakKiB();
    const auto start = std::chrono::steady_clock::now();
    plain = "untouched";
    const bool decrypted = Qx::PlemvarDecrypt::decrypt(text, plain);
    const auto took = std::chrono::steady_clock::now() - start;
    const long added = peakKiB() - before;
    std::printf(
        "over-long call: %lld ms, peak memory +%ld KiB\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
        added);
    if (decrypted || plain != "untouched")
        QxTest::fail("the over-long text fails");
    // Decoding it would add 112 MiB (its copy and its bytes).
    if (added > 8 * 1024)
        QxTest::fail("the over-long text was copied or decoded");
    // A sanity bound only: it catches a hang, not a slow machine.
    if (took > std::chrono::seconds(20))
        QxTest::fail("the over-long text took more than 20 s");
    return 0;
}
