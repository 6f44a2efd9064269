// SPDX-License-Identifier: Apache-2.0
// Random error-queue states, each made alike on two new threads, the call made on one of them
// only: whatever the host does next, it sees the same entries, data and marks on both.
#include "Qx/PlemvarDecrypt.h"

#include "cipher/openssl.h"
#include "deployedKey.h"
#include "support/errorQueueEntries.h"

#include <boost/archive/iterators/dataflow_exception.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using QxTest::QueuedEntry;

// What a host does to its queue. The ones after the call are those whose outcome the entries
// left out (flagged as cleared) do not change: a peek or get there would drop a cleared entry
// and its marks without the call, where the call moved the marks to the entry below.
enum class Op {
    raiseData,     // ERR_raise_data: data the queue owns
    raiseNoData,   // no data
    raiseHostData, // data the host owns (ERR_set_error_data without ERR_TXT_MALLOCED)
    raiseAdded,    // no data, then ERR_add_error_data
    raiseLong,     // data longer than OpenSSL's formatting buffer
    raiseSystem,   // ERR_LIB_SYS
    decrypts,      // the host's own successful OAEP decryption: an entry flagged as cleared
    decryptFails,  // the host's own failing one: OpenSSL's entries
    setMark,
    popToMark,
    clearLastMark,
    getError,
    peekLast,
    peekFirst,
    clearError,
};

enum class CallKind { decrypts, wrongBlock, otherKey, notBase64 };

struct Script {
    std::vector<Op> before;
    CallKind call = CallKind::decrypts;
    std::vector<Op> after;
};

// What the host saw of one step: a mark call's result, or an entry it took.
struct Seen {
    enum class Kind { setMark, popToMark, clearLastMark, entry } kind;
    int result = 0;
    QueuedEntry entry{};
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    switch (seen.kind) {
    case Seen::Kind::setMark:
        return out << "ERR_set_mark " << seen.result;
    case Seen::Kind::popToMark:
        return out << "ERR_pop_to_mark " << seen.result;
    case Seen::Kind::clearLastMark:
        return out << "ERR_clear_last_mark " << seen.result;
    case Seen::Kind::entry:
        break;
    }
    return out << "entry " << seen.entry;
}

// Whether the library sets OpenSSL 3.0's thread state aside as it is, and puts it back: then
// nothing at all may change. Under 3.2 and later the entries are copied back into fresh slots,
// leaving the cleared ones out (docs/api.md).
bool keptWhole() {
    return OPENSSL_VERSION_NUMBER < 0x30200000L && Qx::PlemvarDecrypt::openssl30Loaded();
}

// How the data's flags of an entry taken with the call compare with those taken without it.
// `all`: alike. `ownedCopied`: data the host owned may come back as a copy, with
// ERR_TXT_MALLOCED. `copied`: besides, on an entry without data, ERR_TXT_MALLOCED, which tells
// there only whether the entry's slot still holds an earlier entry's buffer, is not compared.
// The last two are what docs/api.md says of OpenSSL 3.2 and later.
enum class Flags { all, ownedCopied, copied };

Flags comparedFlags() {
    return keptWhole() ? Flags::all : Flags::copied;
}

bool sameFlags(int with, int without, Flags flags) {
    if (with == without)
        return true;
    if (flags == Flags::all)
        return false;
    if ((without & ERR_TXT_STRING) != 0)
        return without == ERR_TXT_STRING && with == (ERR_TXT_STRING | ERR_TXT_MALLOCED);
    return flags == Flags::copied && (with & ERR_TXT_STRING) == 0;
}

bool sameStep(const Seen& with, const Seen& without, Flags flags) {
    if (with.kind != without.kind || with.result != without.result)
        return false;
    if (with.kind != Seen::Kind::entry)
        return true;
    QueuedEntry entry = with.entry;
    entry.flags = without.entry.flags;
    return entry == without.entry && sameFlags(with.entry.flags, without.entry.flags, flags);
}

// The blocks the host decrypts with its own key, made once. The bad one is below any modulus
// of its size, so that its decryption fails in the OAEP check, with the same entries whatever
// key the test process made: a seed makes the same state in every run.
struct HostBlocks {
    std::string good;
    std::string bad;
};

const HostBlocks& hostBlocks() {
    static const HostBlocks blocks{QxTest::encryptOaep(QxTest::otherKey(), "host"),
                                   std::string(1, '\0') + std::string(127, '\x5a')};
    return blocks;
}

// One thread's host: its own OAEP context, made before anything is queued.
class Host {
public:
    Host()
        : ctx_(EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(QxTest::otherKey()),
                                          nullptr)) {
        ready_ = ctx_ != nullptr && EVP_PKEY_decrypt_init(ctx_.get()) == 1 &&
                 EVP_PKEY_CTX_set_rsa_padding(ctx_.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
                 EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx_.get(), "SHA1", nullptr) == 1 &&
                 EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx_.get(), "SHA1", nullptr) == 1;
    }

    bool ready() const { return ready_; }

    // Does `op`, the `index`-th of its part (`base` tells the parts apart in the lines), and
    // adds what the host saw of it to `seen`.
    void apply(Op op, int index, int base, std::vector<Seen>& seen) {
        static char hostOwnedData[] = "the host's own buffer";
        const int line = base + index;
        const int reason = 1 + index % 60;
        const auto raise = [&](int lib, int code) {
            ERR_new();
            ERR_set_debug("host.cpp", line, "hostFunction");
            ERR_set_error(lib, code, nullptr);
        };
        switch (op) {
        case Op::raiseData:
            ERR_new();
            ERR_set_debug("host.cpp", line, "hostFunction");
            ERR_set_error(ERR_LIB_USER, reason, "host entry %d", line);
            break;
        case Op::raiseNoData:
            raise(ERR_LIB_USER, reason);
            break;
        case Op::raiseHostData:
            raise(ERR_LIB_USER, reason);
            ERR_set_error_data(hostOwnedData, ERR_TXT_STRING);
            break;
        case Op::raiseAdded:
            raise(ERR_LIB_USER, reason);
            ERR_add_error_data(2, "added ", std::to_string(line).c_str());
            break;
        case Op::raiseLong:
            raise(ERR_LIB_USER, reason);
            ERR_add_error_data(1, std::string(2000 + index, 'd').c_str());
            break;
        case Op::raiseSystem:
            raise(ERR_LIB_SYS, ENOENT);
            break;
        case Op::decrypts:
        case Op::decryptFails: {
            const std::string& block = op == Op::decrypts ? hostBlocks().good : hostBlocks().bad;
            unsigned char plain[128];
            size_t length = sizeof plain;
            const int result = EVP_PKEY_decrypt(
                ctx_.get(), plain, &length, reinterpret_cast<const unsigned char*>(block.data()),
                block.size());
            if ((result == 1) != (op == Op::decrypts))
                ++wrongDecryptions_;
            break;
        }
        case Op::setMark:
            seen.push_back({Seen::Kind::setMark, ERR_set_mark()});
            break;
        case Op::popToMark:
            seen.push_back({Seen::Kind::popToMark, ERR_pop_to_mark()});
            break;
        case Op::clearLastMark:
            seen.push_back({Seen::Kind::clearLastMark, ERR_clear_last_mark()});
            break;
        case Op::getError:
        case Op::peekLast:
        case Op::peekFirst: {
            const char *file = nullptr, *function = nullptr, *data = nullptr;
            int at = 0, flags = 0;
            const unsigned long code =
                op == Op::getError   ? ERR_get_error_all(&file, &at, &function, &data, &flags)
                : op == Op::peekLast ? ERR_peek_last_error_all(&file, &at, &function, &data, &flags)
                                     : ERR_peek_error_all(&file, &at, &function, &data, &flags);
            Seen step{Seen::Kind::entry};
            if (file != nullptr)
                step.entry = {code, file, at, function, data, flags};
            seen.push_back(step);
            break;
        }
        case Op::clearError:
            ERR_clear_error();
            break;
        }
    }

    int wrongDecryptions() const { return wrongDecryptions_; }

private:
    Qx::PlemvarDecrypt::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx_;
    bool ready_ = false;
    int wrongDecryptions_ = 0;
};

// The call's text, made once per kind.
const std::string& callText(CallKind kind) {
    static const std::string texts[] = {
        QxTest::cipherTextFor("states"),
        QxTest::toBase64(std::string(128, '\x7f')),
        QxTest::toBase64(QxTest::encryptOaep(QxTest::otherKey(), "other")),
        "not base64!",
    };
    return texts[static_cast<int>(kind)];
}

// The call, with its outcome checked; true where it is the one its text calls for.
bool callOnce(CallKind kind) {
    std::string plain;
    try {
        const bool decrypted = Qx::PlemvarDecrypt::decrypt(callText(kind), plain);
        return decrypted == (kind == CallKind::decrypts) && (!decrypted || plain == "states");
    } catch (const boost::archive::iterators::dataflow_exception&) {
        return kind == CallKind::notBase64;
    }
}

// Ops are drawn with these weights: most of them raise entries, decrypt and set marks, where
// the states that the call's own work could spoil are.
struct Weighted {
    Op op;
    int weight;
};

constexpr Weighted beforeOps[] = {
    {Op::raiseData, 10}, {Op::raiseNoData, 10}, {Op::raiseHostData, 4}, {Op::raiseAdded, 3},
    {Op::raiseLong, 2},  {Op::raiseSystem, 2},  {Op::decrypts, 22},     {Op::decryptFails, 3},
    {Op::setMark, 20},   {Op::popToMark, 4},    {Op::clearLastMark, 3}, {Op::getError, 6},
    {Op::peekLast, 4},   {Op::peekFirst, 2},    {Op::clearError, 1},
};

// After the call: what raises or marks, and none that peeks or gets.
constexpr Weighted afterOps[] = {
    {Op::raiseData, 10}, {Op::raiseNoData, 14}, {Op::raiseHostData, 3}, {Op::raiseAdded, 3},
    {Op::decrypts, 6},   {Op::setMark, 8},      {Op::popToMark, 8},     {Op::clearLastMark, 4},
};

template <std::size_t N> Op draw(std::mt19937& random, const Weighted (&ops)[N]) {
    int total = 0;
    for (const Weighted& w : ops)
        total += w.weight;
    int pick = static_cast<int>(random() % static_cast<unsigned>(total));
    for (const Weighted& w : ops) {
        if (pick < w.weight)
            return w.op;
        pick -= w.weight;
    }
    return ops[0].op;
}

// How many entries `op` may queue: an OAEP decryption queues two under OpenSSL 3.5, one of
// them flagged as cleared where it succeeds.
int queues(Op op) {
    switch (op) {
    case Op::decrypts:
    case Op::decryptFails:
        return 2;
    case Op::setMark:
    case Op::popToMark:
    case Op::clearLastMark:
    case Op::getError:
    case Op::peekLast:
    case Op::peekFirst:
    case Op::clearError:
        return 0;
    default:
        return 1;
    }
}

// The host's ops before the call and the call's kind, drawn from `random`.
Script scriptBefore(std::mt19937& random) {
    Script script;
    const int count = static_cast<int>(random() % 15);
    for (int i = 0; i < count; ++i)
        script.before.push_back(draw(random, beforeOps));
    script.call = static_cast<CallKind>(random() % 4);
    return script;
}

// The ops after the call, with room for `room` more entries: the queue holds 15, and without
// the call its oldest would go where, with cleared entries left out, it stays. A mark is set
// only on an entry just queued: on a queue of cleared entries alone it would not be set where
// they are left out.
std::vector<Op> scriptAfter(std::mt19937& random, int room) {
    std::vector<Op> after;
    const int count = static_cast<int>(random() % 8);
    bool justQueued = false;
    for (int i = 0; i < count; ++i) {
        const Op op = draw(random, afterOps);
        if (queues(op) > room || (op == Op::setMark && !justQueued))
            continue;
        room -= queues(op);
        after.push_back(op);
        justQueued = queues(op) > 0;
    }
    return after;
}

// What a thread's host saw, the thread made new for it: the ops before, the call where
// `call` says so, the ops after, then `pops` ERR_pop_to_mark (up to the first that returns 0),
// then every entry left, by ERR_get_error_all, with all of its flags.
struct Replay {
    std::vector<Seen> seen;
    bool callRight = true;
    bool hostRight = true;
};

template <typename AtTheCall>
void replayHere(const Script& script, bool call, int pops, Replay& replay,
                const AtTheCall& atTheCall) {
    Host host;
    replay.hostRight = host.ready();
    std::vector<Seen> before; // the same on both threads: not compared
    for (std::size_t i = 0; i < script.before.size(); ++i)
        host.apply(script.before[i], static_cast<int>(i), 1000, before);
    atTheCall();
    if (call)
        replay.callRight = callOnce(script.call);
    for (std::size_t i = 0; i < script.after.size(); ++i)
        host.apply(script.after[i], static_cast<int>(i), 2000, replay.seen);
    for (int i = 0; i < pops; ++i) {
        const int popped = ERR_pop_to_mark();
        replay.seen.push_back({Seen::Kind::popToMark, popped});
        if (popped == 0)
            break;
    }
    for (const QueuedEntry& entry : QxTest::drainQueue(QxTest::DataFlags::all))
        replay.seen.push_back({Seen::Kind::entry, 0, entry});
    replay.hostRight = replay.hostRight && host.wrongDecryptions() == 0;
}

Replay replay(const Script& script, bool call, int pops) {
    Replay result;
    std::thread([&] { replayHere(script, call, pops, result, [] {}); }).join();
    return result;
}

// The queue at the call without it, measured on threads of its own: every entry counted
// (cleared ones too), and whether a mark stands on a cleared entry with none but cleared ones
// below it, a mark that docs/api.md says is lost where the entries are copied back.
struct AtTheCall {
    int entries = 0;
    bool markLost = false;
};

AtTheCall measure(const Script& script) {
    Script before = script;
    before.after.clear();
    AtTheCall at;
    int marks = 0;
    Replay unused;
    std::thread([&] {
        replayHere(before, false, 0, unused, [&] {
            while (ERR_clear_last_mark() == 1)
                ++marks;
#if OPENSSL_VERSION_NUMBER >= 0x30200000L
            at.entries = ERR_count_to_mark();
#else
            // No count before 3.2. Set aside whole there, a queue overflows after the call as
            // it would without; elsewhere, as many as the ops could have queued.
            at.entries = 0;
            if (!keptWhole())
                for (const Op op : before.before)
                    at.entries += queues(op);
#endif
        });
    }).join();
    if (marks == 0)
        return at;
    std::thread([&] {
        replayHere(before, false, 0, unused, [&] {
            for (int i = 0; i < marks; ++i)
                ERR_pop_to_mark();
            at.markLost = ERR_peek_last_error() == 0;
        });
    }).join();
    return at;
}

// The first step where the two differ, or -1.
long firstDifference(const std::vector<Seen>& a, const std::vector<Seen>& b, Flags flags) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i)
        if (!sameStep(a[i], b[i], flags))
            return static_cast<long>(i);
    return a.size() == b.size() ? -1 : static_cast<long>(common);
}

std::string describe(const std::vector<Seen>& steps) {
    std::ostringstream out;
    for (const Seen& step : steps)
        out << "\n    " << step;
    return out.str();
}

// The tally of a run of states.
struct Tally {
    int states = 0;
    int lostMarks = 0;  // compared by their entries alone: a mark docs/api.md says is lost
    int differ = 0;     // as compared here
    int noDataFlag = 0; // in ERR_TXT_MALLOCED on an entry without data alone
    int wrongOutcomes = 0;
    std::vector<std::string> failures; // the first few, each with its seed
};

// Without the call and with it, probed with 0, 1, 2... pops, up to the first that returns 0
// without the call.
struct StateRun {
    explicit StateRun(std::uint32_t from) : seed(from) {}
    std::uint32_t seed;
    Script script;
    bool left = false;
    int pops = 0;
    bool done = false;
    bool differs = false;
    bool noDataFlag = false;
    std::string failure;
};

constexpr int mostPops = 8;

void prepare(StateRun& run) {
    std::mt19937 random(run.seed);
    run.script = scriptBefore(random);
    const AtTheCall at = measure(run.script);
    run.left = at.markLost && !keptWhole();
    run.script.after = scriptAfter(random, 15 - at.entries);
    // Where a mark is lost, the host's later marks and pops find another queue: it only raises.
    if (run.left)
        std::erase_if(run.script.after, [](Op op) { return queues(op) == 0; });
}

// Compares one probe's two replays; the run is done at its last probe, or at a difference.
void compare(StateRun& run, const Replay& with, const Replay& without, Tally& tally) {
    if (!with.callRight || !with.hostRight || !without.hostRight)
        ++tally.wrongOutcomes;
    const long owned = firstDifference(with.seen, without.seen, Flags::ownedCopied);
    const long compared = firstDifference(with.seen, without.seen, comparedFlags());
    if (compared >= 0) {
        run.differs = true;
        run.done = true;
        std::ostringstream out;
        out << "seed " << run.seed << ", " << run.pops << " pops: step " << compared
            << " differs; with the call:" << describe(with.seen)
            << "\n  without it:" << describe(without.seen);
        run.failure = out.str();
        return;
    }
    if (owned >= 0)
        run.noDataFlag = true;
    const bool lastPop = std::any_of(without.seen.begin(), without.seen.end(), [](const Seen& s) {
        return s.kind == Seen::Kind::popToMark && s.result == 0;
    });
    if (lastPop || run.pops == mostPops || run.left)
        run.done = true;
    ++run.pops;
}

void count(const StateRun& run, Tally& tally) {
    ++tally.states;
    tally.lostMarks += run.left;
    tally.differ += run.differs;
    tally.noDataFlag += !run.differs && run.noDataFlag;
    if (run.differs && tally.failures.size() < 5)
        tally.failures.push_back(run.failure);
}

// A single seed, from QX_TEST_ERROR_QUEUE_SEED, to replay a failure alone.
bool onlySeed(std::uint32_t& seed) {
    const char* const given = std::getenv("QX_TEST_ERROR_QUEUE_SEED");
    if (given == nullptr || *given == '\0')
        return false;
    seed = static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10));
    return true;
}

std::vector<std::uint32_t> seeds(std::uint32_t first, int count) {
    std::uint32_t only = 0;
    if (onlySeed(only))
        return {only};
    std::vector<std::uint32_t> all;
    for (int i = 0; i < count; ++i)
        all.push_back(first + static_cast<std::uint32_t>(i));
    return all;
}

void report(const Tally& tally, const char* what) {
    std::ostringstream failures;
    for (const std::string& failure : tally.failures)
        failures << "\n  " << failure;
    std::printf("%s: %d states, %d differ, %d only in ERR_TXT_MALLOCED on an entry without data "
                "(%s); %d with a mark lost as documented, compared by their entries alone\n",
                what, tally.states, tally.differ, tally.noDataFlag,
                comparedFlags() == Flags::all ? "compared" : "not compared", tally.lostMarks);
    EXPECT_EQ(tally.differ, 0) << "the first states that differ (QX_TEST_ERROR_QUEUE_SEED="
                                  "SEED replays one):"
                               << failures.str();
    EXPECT_EQ(tally.wrongOutcomes, 0) << "a call or a host's decryption had the wrong outcome";
    // Those states stay few, or the marks would be compared in few.
    if (tally.states > 1) {
        EXPECT_LE(tally.lostMarks * 5, tally.states);
    }
}

// Every host step and call kind once, so that OpenSSL's first fetches and the key's build, which
// queue and drop entries of their own, are behind both threads of every state.
void warmUp() {
    Script all;
    for (const Weighted& w : beforeOps)
        all.before.push_back(w.op);
    for (const CallKind kind :
         {CallKind::decrypts, CallKind::wrongBlock, CallKind::otherKey, CallKind::notBase64}) {
        all.call = kind;
        replay(all, true, 1);
    }
}

TEST(ErrorQueueStates, AreKeptWhateverTheHostDoesNext) {
    warmUp();
    Tally tally;
    for (const std::uint32_t seed : seeds(1, 1500)) {
        StateRun run{seed};
        prepare(run);
        while (!run.done) {
            const Replay with = replay(run.script, true, run.pops);
            const Replay without = replay(run.script, false, run.pops);
            compare(run, with, without, tally);
        }
        count(run, tally);
    }
    report(tally, "one thread");
}

// Four hosts call at once, so that one serves the others' calls: its own queue and each of
// theirs are kept as well.
TEST(ErrorQueueStates, AreKeptWhenFourThreadsCallAtOnce) {
    constexpr int threads = 4;
    warmUp();
    Tally tally;
    const std::vector<std::uint32_t> all = seeds(100'001, 1600);
    for (std::size_t first = 0; first < all.size(); first += threads) {
        std::vector<StateRun> runs;
        for (std::size_t i = first; i < std::min(all.size(), first + threads); ++i)
            runs.push_back(StateRun{all[i]});
        for (StateRun& run : runs)
            prepare(run);
        for (;;) {
            std::vector<StateRun*> open;
            for (StateRun& run : runs)
                if (!run.done)
                    open.push_back(&run);
            if (open.empty())
                break;
            std::vector<Replay> with(open.size());
            std::latch callers(static_cast<std::ptrdiff_t>(open.size()));
            std::vector<std::thread> hosts;
            for (std::size_t i = 0; i < open.size(); ++i)
                hosts.emplace_back([&, i] {
                    replayHere(open[i]->script, true, open[i]->pops, with[i],
                               [&] { callers.arrive_and_wait(); });
                });
            for (std::thread& host : hosts)
                host.join();
            for (std::size_t i = 0; i < open.size(); ++i)
                compare(*open[i], with[i], replay(open[i]->script, false, open[i]->pops), tally);
        }
        for (const StateRun& run : runs)
            count(run, tally);
    }
    report(tally, "four threads");
}

} // namespace
