// SPDX-License-Identifier: Apache-2.0
// Host threads that call back to back, each call checked as its host would check it: the result
// (the plaintext, false with the output untouched, or the decoding failure raised on the caller),
// and the thread's own state around the call (errno, cancel state, OpenSSL error queue with its
// mark, scheduling policy and nice value). A window opens once every caller has made its first
// call, and closes after a number of calls or a time; each caller's calls and longest call in it
// are kept.
#ifndef QX_TEST_HOST_CALLERS_H
#define QX_TEST_HOST_CALLERS_H

#include "host/library.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace QxTest {

struct Texts {
    struct Valid {
        std::string text, plain;
    };
    std::vector<Valid> valid;
    std::vector<std::string> wrong;       // return false
    std::vector<std::string> undecodable; // raise boost's dataflow_exception; the last over-long
};

// Made with the deployed key and another.
const Texts& texts();

enum class Mix { usual, mostlyUndecodable, neverRaising };

struct CallerRecord {
    std::uint64_t calls = 0;    // started in the window
    std::int64_t longest = 0;   // nanoseconds, of a call started in the window
    std::int64_t first = 0;     // nanoseconds, the first call's
    std::uint64_t problems = 0; // wrong results and changed host state
    std::string firstProblem;
};

class Window {
public:
    Window(int callers, std::uint64_t targetCalls) : callers_(callers), target_(targetCalls) {}

    // Callers:
    void ready(); // after the first call; returns once the window opens
    bool isOpen() const { return open_.load() && !closed_.load(); }
    bool isClosed() const { return closed_.load(); }
    void counted();
    void finished();

    // The cell: waits for every caller's first call, opens, and closes after the target or
    // `cap`; the window's wall time and process CPU time, in nanoseconds.
    void openOnceReady();
    void awaitTarget(std::chrono::milliseconds cap); // or the cap
    void closeAfter(std::chrono::milliseconds cap);
    void close();
    std::int64_t wallNanos() const { return wall_; }
    std::int64_t openedAt() const { return openedAt_; } // steady clock, once open
    std::int64_t cpuNanos() const { return cpu_; }
    // Whether every caller returned within `guard` of the close.
    bool waitFinished(std::chrono::seconds guard);

private:
    static std::int64_t processCpu();
    const int callers_;
    const std::uint64_t target_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int ready_ = 0, finished_ = 0;
    std::atomic<bool> open_{false}, closed_{false};
    std::atomic<std::uint64_t> calls_{0};
    std::int64_t openedAt_ = 0, cpuAt_ = 0, wall_ = 0, cpu_ = 0;
};

struct CallerOptions {
    int tag = 0; // tells its error-queue entries apart
    Mix mix = Mix::usual;
    bool firstCallRaises = true; // may the first call raise, as the mix has it
    bool paced = false;          // blocks briefly after each call
    // Each call's entry point, read before each call; a reload changes it.
    const std::atomic<Decrypt>* decrypt = nullptr;
    std::function<void()> beforeEachCall; // may hold the caller between calls
    std::atomic<int>* inside = nullptr;   // callers inside a call, where wanted
    std::atomic<std::uint64_t>* allCalls = nullptr;
};

// The caller's whole life: first call, window, finished. Small enough in stack for a thread of
// 16 KiB with 5 KiB of its own frames.
void callBackToBack(std::uint64_t seed, Window& window, CallerRecord& record,
                    const CallerOptions& options);

std::string describe(const CallerRecord& record);

} // namespace QxTest

#endif
