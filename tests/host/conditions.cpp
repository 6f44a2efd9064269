// SPDX-License-Identifier: Apache-2.0
#include "host/conditions.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace QxTest {

namespace {

// Sets a thread's nice value or scheduling policy, limits the cores it may use and keeps CPUs
// busy. applyPriority sends each case to one of two helpers, which both return 0 or an error
// number, so its callers need not know which setting was changed. The settings act on the calling
// thread and pass to threads it creates later, so they have to be made before those threads start.
int setNice(int nice) {
    return setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice) == 0 ? 0 : errno;
}

int setPolicy(int policy, int priority = 0) {
    sched_param parameter{};
    parameter.sched_priority = priority;
    // Returns the error number itself and not through errno. Linux accepts only priority 0 for the
    // policies that are not real-time, hence the default.
    return pthread_setschedparam(pthread_self(), policy, &parameter);
}

} // namespace

const char* nameOf(Priority priority) {
    switch (priority) {
    case Priority::nice0:
        return "Nice0";
    case Priority::nice10:
        return "Nice10";
    case Priority::nice19:
        return "Nice19";
    case Priority::idle:
        return "Idle";
    case Priority::batch:
        return "Batch";
    case Priority::fifo:
        return "Fifo";
    }
    return "?";
}

bool isLow(Priority priority) {
    return priority == Priority::nice10 || priority == Priority::nice19 ||
           priority == Priority::idle;
}

int applyPriority(Priority priority) {
    switch (priority) {
    case Priority::nice0:
        return setNice(0);
    case Priority::nice10:
        return setNice(10);
    case Priority::nice19:
        return setNice(19);
    case Priority::idle:
        return setPolicy(SCHED_IDLE);
    case Priority::batch:
        return setPolicy(SCHED_BATCH);
    case Priority::fifo:
        return setPolicy(SCHED_FIFO, 1); // the lowest: above every normal thread, no further
    }
    return EINVAL;
}

void dropRealTime() {
    const int policy = sched_getscheduler(0);
    if (policy == SCHED_FIFO || policy == SCHED_RR)
        setPolicy(SCHED_OTHER);
}

bool mayRaiseFromIdle() {
    bool may = false;
    // On a thread of its own, because a refused second step would leave the caller stuck in
    // SCHED_IDLE.
    std::thread([&] { may = setPolicy(SCHED_IDLE) == 0 && setPolicy(SCHED_OTHER) == 0; }).join();
    return may;
}

int useCores(int count) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return 0;
    if (count > 0) {
        cpu_set_t chosen;
        CPU_ZERO(&chosen);
        int taken = 0;
        // Takes the lowest-numbered allowed cores: from 2, 3 and 6, a count of 2 gives 2 and 3,
        // while a count of 4 takes all three and returns 3.
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &chosen);
                ++taken;
            }
        if (sched_setaffinity(0, sizeof chosen, &chosen) != 0)
            return 0;
        return taken;
    }
    return CPU_COUNT(&allowed);
}

Burners::Burners(int count) {
    for (int i = 0; i < count; ++i)
        threads_.emplace_back([this] {
            dropRealTime();
            // Must not be 0, which these shifts and xors would keep at 0.
            std::uint64_t x = 88172645463325252u;
            while (!stop_.load(std::memory_order_relaxed)) {
                for (int round = 0; round < 4096; ++round) {
                    x ^= x << 13;
                    x ^= x >> 7;
                    x ^= x << 17;
                    // Makes the compiler treat x as used and changed in each round, so it cannot
                    // remove the loop.
                    asm volatile("" : "+r"(x));
                }
            }
        });
}

Burners::~Burners() {
    stop_ = true;
    for (std::thread& thread : threads_)
        thread.join();
}

} // namespace QxTest
