// SPDX-License-Identifier: Apache-2.0
// The host's own scheduling: a priority for a thread (a Linux thread's nice value and policy are
// its own; threads started later inherit them), the cores the process may use, and threads that
// only burn CPU beside the callers.
#ifndef QX_TEST_HOST_CONDITIONS_H
#define QX_TEST_HOST_CONDITIONS_H

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace QxTest {

enum class Priority { nice0, nice10, nice19, idle, batch, fifo };

const char* nameOf(Priority priority);

// Nice 10 or more and SCHED_IDLE: what yields to every other thread.
bool isLow(Priority priority);

// Sets the calling thread's; 0 or the errno of the refusal (EPERM for SCHED_FIFO unprivileged).
int applyPriority(Priority priority);

// Back to SCHED_OTHER, keeping the nice value: for a thread that must not hold a core for good.
void dropRealTime();

// Whether this process may take a thread from SCHED_IDLE back to SCHED_OTHER (CAP_SYS_NICE or
// an RLIMIT_NICE that allows nice 0): tried on a thread of its own.
bool mayRaiseFromIdle();

// Keeps the calling thread, and the threads it starts, on the first `count` of the cores it may
// use (all of them for 0); the number it is left with.
int useCores(int count);

// Threads that burn CPU until destroyed, each at the priority of the thread that made them,
// real-time dropped.
class Burners {
public:
    explicit Burners(int count);
    ~Burners();
    Burners(const Burners&) = delete;
    Burners& operator=(const Burners&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

} // namespace QxTest

#endif
