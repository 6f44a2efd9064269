// SPDX-License-Identifier: Apache-2.0
#include "host/callers.h"

#include "deployedKey.h"
#include "support/errorQueueEntries.h"

#include <boost/archive/iterators/dataflow_exception.hpp>
#include <openssl/err.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace QxTest {

// Drives host threads that call a decryption function over and over, checking each result and what
// the call left of the thread's own state. callBackToBack makes one call, waits in Window::ready
// for the opening, then repeats callOnce until the window closes. callOnce takes a text from a
// table built once, has HostState prepare the thread, times the call and judges it. The callers
// and the thread that controls the window share one mutex and one condition variable;
// openOnceReady has to run before close, which subtracts the start values it stored.
const Texts& texts() {
    static const Texts made = [] {
        Texts t;
        for (int i = 0; i < 12; ++i) {
            const std::string plain = "message " + std::to_string(i);
            t.valid.push_back({cipherTextFor(plain), plain});
        }
        // Base64 that decodes, so it is the decryption that fails: "AAAA" is three zero bytes, and
        // 4096 times 'A' is 3072 of them.
        t.wrong = {toBase64(encryptOaep(otherKey(), "other key")),
                   toBase64(std::string(128, '\x7f')), "AAAA", "", std::string(4096, 'A')};
        // Each has a character outside the base64 alphabet. Keep the over-long one last: callOnce
        // takes size() - 1 to leave it out under Mix::mostlyUndecodable.
        t.undecodable = {"not base64!", cipherTextFor("x").insert(3, "!"),
                         cipherTextFor("y").insert(20, "-"), std::string(4096, '#')};
        return t;
    }();
    return made;
}

void Window::ready() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++ready_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_.load() || closed_.load(); });
}

void Window::counted() {
    // Only the call that finds target_ - 1 wakes the waiter, so the others take no lock. It
    // notifies under the mutex, or the wake-up could fall between the waiter's test and its sleep,
    // and awaitTarget would last until its cap.
    if (calls_.fetch_add(1) + 1 == target_) {
        const std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
    }
}

void Window::finished() {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++finished_;
    changed_.notify_all();
}

void Window::openOnceReady() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return ready_ == callers_; });
    // Both start values are taken before open_ is set, so no counted call starts earlier than they
    // do.
    openedAt_ = std::chrono::steady_clock::now().time_since_epoch().count();
    cpuAt_ = processCpu();
    open_ = true;
    changed_.notify_all();
}

void Window::awaitTarget(std::chrono::milliseconds cap) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, cap, [this] { return calls_.load() >= target_; });
}

void Window::closeAfter(std::chrono::milliseconds cap) {
    awaitTarget(cap);
    close();
}

void Window::close() {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The first close fixes the times; a later one returns and leaves them as they are.
    if (closed_.exchange(true))
        return;
    wall_ = std::chrono::steady_clock::now().time_since_epoch().count() - openedAt_;
    cpu_ = processCpu() - cpuAt_;
    changed_.notify_all();
}

// Once this returns true the records can be read: each caller wrote its last entry before it took
// the mutex in finished(). Its thread may still be running and needs its join.
bool Window::waitFinished(std::chrono::seconds guard) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, guard, [this] { return finished_ == callers_; });
}

std::int64_t Window::processCpu() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

namespace {

// The thread's own state before each call, and what it must be after it.
class HostState {
public:
    // The same errors are queued once for each way of reading them back, which uses them up; set()
    // queues them again before each call for changed() to compare.
    explicit HostState(int tag) : tag_(tag) {
        queue();
        entries_ = drainQueue();
        queue();
        marks_ = popToMarks();
    }

    void set(std::mt19937_64& random) {
        // From 1000 to 30999, above the errno numbers Linux gives to programs, so what a failed
        // system call leaves cannot be mistaken for it.
        errno_ = 1000 + static_cast<int>(random() % 30000);
        cancelState_ = random() % 2 == 0 ? PTHREAD_CANCEL_ENABLE : PTHREAD_CANCEL_DISABLE;
        checkMarks_ = random() % 2 == 0;
        pthread_setcancelstate(cancelState_, nullptr);
        scheduling_ = scheduling();
        ERR_clear_error();
        queue();
        // Last, because the steps above may change errno; scheduling() sets it to 0 itself.
        errno = errno_;
    }

    // Empty, or what the call changed; leaves the queue empty.
    std::string changed(int errnoAfter) const {
        std::string what;
        if (errnoAfter != errno_)
            what += " errno " + std::to_string(errno_) + " became " + std::to_string(errnoAfter);
        int state = -1;
        // POSIX has no plain getter for the cancel state: setting the expected value hands back
        // the one found, and restores it if it differs.
        pthread_setcancelstate(cancelState_, &state);
        if (state != cancelState_)
            what += " cancel state " + std::to_string(cancelState_) + " became " +
                    std::to_string(state);
        if (const std::string after = scheduling(); after != scheduling_)
            what += " scheduling " + scheduling_ + " became " + after;
        if (checkMarks_ ? popToMarks() != marks_ : drainQueue() != entries_)
            what += checkMarks_ ? " error queue marks changed" : " error queue entries changed";
        return what;
    }

private:
    // The thread's policy, real-time priority and nice value, which a call may not leave changed.
    static std::string scheduling() {
        int policy = 0;
        sched_param parameter{};
        pthread_getschedparam(pthread_self(), &policy, &parameter);
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
        return "policy " + std::to_string(policy) + "/" + std::to_string(parameter.sched_priority) +
               " nice " + std::to_string(nice);
    }

    // An entry, a mark on it, and one above the mark.
    void queue() const {
        ERR_new();
        ERR_set_debug("host.cpp", 100 + tag_, "hostCall");
        ERR_set_error(ERR_LIB_USER, 1 + tag_, "caller %d", tag_);
        ERR_set_mark();
        ERR_new();
        ERR_set_debug("host.cpp", 200 + tag_, "hostCall");
        ERR_set_error(ERR_LIB_USER, 2 + tag_, nullptr);
    }

    int tag_;
    std::vector<QueuedEntry> entries_;
    std::vector<int> marks_;
    int errno_ = 0, cancelState_ = PTHREAD_CANCEL_ENABLE;
    std::string scheduling_;
    bool checkMarks_ = false;
};

enum class Kind { valid, wrong, undecodable };

std::int64_t now() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

// One call, checked; its time in nanoseconds.
std::int64_t callOnce(std::mt19937_64& random, HostState& state, CallerRecord& record,
                      const CallerOptions& options, Mix mix) {
    const Texts& all = texts();
    const unsigned roll = static_cast<unsigned>(random() % 20);
    // A roll is 0 to 19, so one step is 5%: the usual mix gives 70% valid, 15% wrong and 15%
    // undecodable. A roll of 17 is undecodable there and wrong in the other two mixes.
    const Kind kind = mix == Mix::mostlyUndecodable ? (roll < 12   ? Kind::undecodable
                                                       : roll < 17 ? Kind::valid
                                                                   : Kind::wrong)
                      : mix == Mix::neverRaising    ? (roll < 16 ? Kind::valid : Kind::wrong)
                                                    : (roll < 14   ? Kind::valid
                                                       : roll < 17 ? Kind::wrong
                                                                   : Kind::undecodable);
    // Drawn once and used for both the text and its expected plaintext: with twelve valid texts,
    // 25 means index 1 in both places.
    const std::size_t pick = static_cast<std::size_t>(random());
    // Mostly undecodable: those that are decoded under the lock, by whichever thread serves.
    const std::size_t undecodable =
        mix == Mix::mostlyUndecodable ? all.undecodable.size() - 1 : all.undecodable.size();
    const std::string& text = kind == Kind::valid   ? all.valid[pick % all.valid.size()].text
                              : kind == Kind::wrong ? all.wrong[pick % all.wrong.size()]
                                                    : all.undecodable[pick % undecodable];
    std::string plain = "untouched";
    // Nothing that may change errno belongs between this and the call; what follows is atomics and
    // a clock reading.
    state.set(random);
    const Decrypt decrypt = options.decrypt->load();
    if (options.inside != nullptr)
        ++*options.inside;
    bool decrypted = false, threw = false;
    int errnoAfter = 0;
    std::string other;
    const std::int64_t start = now();
    try {
        decrypted = decrypt(text, plain);
        // errno is read before anything else, here and in the handlers, as the clock, what() or a
        // string could change it.
        errnoAfter = errno;
    } catch (const boost::archive::iterators::dataflow_exception&) {
        errnoAfter = errno;
        threw = true;
    } catch (const std::exception& e) {
        errnoAfter = errno;
        other = e.what();
    }
    const std::int64_t took = now() - start;
    if (options.inside != nullptr)
        --*options.inside;
    // Counts the first call and those outside the window too, unlike record.calls.
    if (options.allCalls != nullptr) {
        ++*options.allCalls;
        options.allCalls->notify_all();
    }

    std::string problem = state.changed(errnoAfter);
    // decrypted stays false when the call raises, so a raise and a refusal share one branch and
    // threw tells them apart: a wrong text that raises is a problem.
    const bool right =
        other.empty() &&
        (kind == Kind::valid
             ? decrypted && plain == all.valid[pick % all.valid.size()].plain
             : !decrypted && plain == "untouched" && threw == (kind == Kind::undecodable));
    if (!right)
        problem += " text \"" + text.substr(0, 24) + "\": " +
                   (!other.empty() ? "threw " + other
                    : threw        ? std::string("threw dataflow_exception")
                    : decrypted    ? "decrypted to \"" + plain + "\""
                                   : "returned false") +
                   (plain != "untouched" && !decrypted ? ", output changed" : "");
    if (!problem.empty()) {
        if (record.problems++ == 0)
            record.firstProblem = problem;
    }
    return took;
}

} // namespace

void callBackToBack(std::uint64_t seed, Window& window, CallerRecord& record,
                    const CallerOptions& options) {
    // On the heap: the generator alone is 2.5 KiB.
    const auto random = std::make_unique<std::mt19937_64>(seed);
    const auto state = std::make_unique<HostState>(options.tag);
    const auto pace = [&] {
        if (options.paced) { // a real-time thread that never blocked would keep its core for good
            const timespec pause{0, 100000};
            nanosleep(&pause, nullptr);
        }
    };
    if (options.beforeEachCall)
        options.beforeEachCall();
    record.first = callOnce(*random, *state, record, options,
                            options.firstCallRaises ? options.mix : Mix::neverRaising);
    pace();
    window.ready();
    while (!window.isClosed()) {
        if (options.beforeEachCall)
            options.beforeEachCall();
        // Asked before the call, so one that starts just before the close and then waits long
        // still enters longest; asked afterwards, the close would hide it.
        const bool inWindow = window.isOpen();
        const std::int64_t took = callOnce(*random, *state, record, options, options.mix);
        if (inWindow) {
            ++record.calls;
            record.longest = std::max(record.longest, took);
            window.counted();
        }
        pace();
    }
    window.finished();
}

// Whole milliseconds, rounded down: 1999999 ns shows as 1 ms.
std::string describe(const CallerRecord& record) {
    return std::to_string(record.calls) + " calls, longest " +
           std::to_string(record.longest / 1000000) + " ms, first " +
           std::to_string(record.first / 1000000) + " ms";
}

} // namespace QxTest
