// SPDX-License-Identifier: Apache-2.0
// platform/keyFileAccess.h on POSIX: stat, open without waiting (on Linux the file found with
// O_PATH, reopened through /proc/self/fd), read, secure_getenv.
#include "platform/keyFileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace Qx {
namespace PlemvarDecrypt {
namespace platform {

namespace {

// Shared by lookUp, findFile and describe, so facts taken by path and by descriptor are built
// alike and can be compared field by field.
void fill(const struct stat& info, FileFacts& facts) {
    facts.regular = S_ISREG(info.st_mode);
    // A negative st_size would wrap to a huge unsigned value in the cast, so it becomes 0.
    facts.size = info.st_size < 0 ? 0 : static_cast<std::uint64_t>(info.st_size);
    facts.device = static_cast<std::uint64_t>(info.st_dev);
    facts.identity = static_cast<std::uint64_t>(info.st_ino);
    // Keeps the nine rwx bits plus set-user-ID, set-group-ID and sticky, and drops the file type:
    // 0100640 becomes 0640.
    facts.mode = static_cast<unsigned>(info.st_mode) & 07777u;
    facts.owner = static_cast<unsigned>(info.st_uid);
    facts.group = static_cast<unsigned>(info.st_gid);
    constexpr std::int64_t second = 1000000000;
    facts.modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * second + info.st_mtim.tv_nsec;
    facts.changed = static_cast<std::int64_t>(info.st_ctim.tv_sec) * second + info.st_ctim.tv_nsec;
}

constexpr int readFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

} // namespace

FoundFile::~FoundFile() {
    // 0 is a valid descriptor; only the initial -1 means nothing is held.
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

OpenFile::~OpenFile() {
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

int lookUp(const std::string& path, FileFacts& facts) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return errno;
    fill(info, facts);
    return 0;
}

int findFile(const std::string& path, FoundFile& found, FileFacts& facts) {
#if defined(O_PATH)
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // Stored before fstat, so that the destructor closes it even when fstat fails.
    found.descriptor_ = fd;
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return errno;
    fill(info, facts);
    return 0;
#else
    (void)found;
    return lookUp(path, facts);
#endif
}

namespace {

// "/proc/self/fd/N", written by hand: the first call may run on a caller's small stack, where
// printf's formatting takes kilobytes.
std::array<char, 32> procPath(int descriptor) noexcept {
    // Zero-filled, so the text ends in a NUL without one being written: 14 prefix characters and
    // at most 10 digits leave room in 32.
    std::array<char, 32> path{};
    constexpr char prefix[] = "/proc/self/fd/";
    std::size_t at = 0;
    for (; prefix[at] != '\0'; ++at)
        path[at] = prefix[at];
    char digits[12];
    std::size_t count = 0;
    unsigned value = static_cast<unsigned>(descriptor);
    // Digits come out lowest first, 42 as '2' then '4', and the loop below reverses them. Testing
    // at the end gives descriptor 0 its one digit.
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count != 0)
        path[at++] = digits[--count];
    return path;
}

} // namespace

int openForReading(const std::string& path, const FoundFile& found, OpenFile& file) {
    int fd = -1;
    if (found.descriptor_ >= 0) {
        // An O_PATH descriptor cannot be read from; opening its /proc link yields a new, readable
        // descriptor for the same file.
        fd = ::open(procPath(found.descriptor_).data(), readFlags);
        // ENOENT: no /proc. Any other failure is the file's own (EACCES: it may not be read).
        if (fd < 0 && errno != ENOENT)
            return errno;
    }
    // Reached with nothing held or after ENOENT. The path may name another file by now, hence the
    // caller's comparison through describe and sameFile.
    if (fd < 0)
        fd = ::open(path.c_str(), readFlags);
    if (fd < 0)
        return errno;
    file.descriptor_ = fd;
    return 0;
}

int describe(const OpenFile& file, FileFacts& facts) {
    struct stat info {};
    if (::fstat(file.descriptor(), &info) != 0)
        return errno;
    fill(info, facts);
    return 0;
}

int readAll(const OpenFile& file, char* buffer, std::size_t capacity, std::size_t& length) {
    length = 0;
    // read may return fewer bytes than asked, so it repeats until end of file or a full buffer.
    // Both return 0: a length equal to capacity does not show whether more follows.
    while (length < capacity) {
        const ssize_t got = ::read(file.descriptor(), buffer + length, capacity - length);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (got == 0)
            break;
        length += static_cast<std::size_t>(got);
    }
    return 0;
}

bool sameFile(const FileFacts& first, const FileFacts& second) noexcept {
    // Inode numbers are unique only within one file system, so the device must match too.
    return first.device == second.device && first.identity == second.identity;
}

std::string environmentValue(const char* name) {
#if defined(__GLIBC__)
    const char* value = secure_getenv(name);
#else
    const char* value = std::getenv(name);
#endif
    return value ? value : "";
}

} // namespace platform
} // namespace PlemvarDecrypt
} // namespace Qx
