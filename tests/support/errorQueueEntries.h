// SPDX-License-Identifier: Apache-2.0
// The thread's OpenSSL error queue as a host sees it, for comparing it before and after a call.
#ifndef QX_TEST_ERROR_QUEUE_ENTRIES_H
#define QX_TEST_ERROR_QUEUE_ENTRIES_H

#include <openssl/err.h>

#include <ostream>
#include <string>
#include <vector>

namespace QxTest {

// One entry of the thread's error queue, all of it that OpenSSL 3.0 lets a host read. Of the
// data's flags only ERR_TXT_STRING is the host's: an entry without data may come with
// ERR_TXT_MALLOCED or not, depending on what its slot held before.
struct QueuedEntry {
    unsigned long code;
    std::string file;
    int line;
    std::string function;
    std::string data;
    int flags;
    bool operator==(const QueuedEntry&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const QueuedEntry& e) {
    return out << std::hex << e.code << std::dec << ' ' << e.file << ':' << e.line << ' '
               << e.function << " [" << e.data.substr(0, 40) << "] " << e.flags;
}

enum class DataFlags { text, all };

// Takes every entry out of the thread's queue, oldest first. With DataFlags::all the flags are
// kept whole, which compares only on a thread whose slots have the same past, as two new ones.
inline std::vector<QueuedEntry> drainQueue(DataFlags kept = DataFlags::text) {
    std::vector<QueuedEntry> entries;
    for (;;) {
        const char *file = nullptr, *function = nullptr, *data = nullptr;
        int line = 0, flags = 0;
        const unsigned long code = ERR_get_error_all(&file, &line, &function, &data, &flags);
        if (file == nullptr)
            return entries;
        entries.push_back({code, file, line, function, data,
                           kept == DataFlags::all ? flags : flags & ERR_TXT_STRING});
    }
}

// Takes the thread's marks off as ERR_pop_to_mark finds them, newest first: the line of each
// marked entry, once per mark. The queue is empty then.
inline std::vector<int> popToMarks() {
    std::vector<int> lines;
    while (ERR_pop_to_mark() == 1) {
        int line = 0;
        ERR_peek_last_error_all(nullptr, &line, nullptr, nullptr, nullptr);
        lines.push_back(line);
    }
    return lines;
}

} // namespace QxTest

#endif
