// SPDX-License-Identifier: Apache-2.0
// The file system and environment as the key reader needs them, one implementation per
// platform, so that the key rules in keyfile/ read the same everywhere.
#ifndef QX_PLEMVAR_PLATFORM_KEY_FILE_ACCESS_H
#define QX_PLEMVAR_PLATFORM_KEY_FILE_ACCESS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace Qx {
namespace PlemvarDecrypt {
namespace platform {

// What the key rules look at. On Windows the key file is protected by its ACL, and the owner
// and mode stay zero.
struct FileFacts {
    bool regular = false;
    std::uint64_t size = 0;
    // Together, which file this is, so that an opened path can be matched with the one looked at.
    std::uint64_t device = 0;
    std::uint64_t identity = 0;
    unsigned mode = 0; // permission bits
    unsigned owner = 0;
    unsigned group = 0;
    // When its content, and when its content or facts (mode, owner, name) last changed, in
    // nanoseconds since the epoch; on Windows to the second, and the latter is its creation.
    std::int64_t modified = 0;
    std::int64_t changed = 0;
};

class OpenFile;

// A file found at a path but not opened for reading. On Linux it is held by an O_PATH descriptor,
// which runs no FIFO's or device's open and pins the file, whatever the path names afterwards;
// elsewhere it holds nothing, and the path is opened again.
class FoundFile {
public:
    FoundFile() noexcept = default;
    ~FoundFile();
    FoundFile(const FoundFile&) = delete;
    FoundFile& operator=(const FoundFile&) = delete;

private:
    friend int findFile(const std::string& path, FoundFile& found, FileFacts& facts);
    friend int openForReading(const std::string& path, const FoundFile& found, OpenFile& file);
    int descriptor_ = -1;
};

// A file open for reading, closed when it goes out of scope.
class OpenFile {
public:
    OpenFile() noexcept = default;
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    int descriptor() const noexcept { return descriptor_; }

private:
    friend int openForReading(const std::string& path, const FoundFile& found, OpenFile& file);
    int descriptor_ = -1;
};

// Each of these returns 0, or the errno value of the failure.

// The file at `path`, symbolic links followed, without opening it.
int lookUp(const std::string& path, FileFacts& facts);

// Finds the file at `path`, symbolic links followed, and describes it, without opening it for
// reading, so that its type can be checked before anything is opened.
int findFile(const std::string& path, FoundFile& found, FileFacts& facts);

// Opens for reading the file that `found` holds, through /proc/self/fd, whatever `path` names by
// now. Where nothing is held, or /proc is not mounted, `path` is opened again: then the caller
// compares the open file with the one found. Either way without waiting (a FIFO's writer, a
// device), without becoming the controlling terminal, and without handing the file to child
// processes.
int openForReading(const std::string& path, const FoundFile& found, OpenFile& file);

int describe(const OpenFile& file, FileFacts& facts);

// Reads from the start until the end of the file or until `capacity` bytes are in `buffer`.
int readAll(const OpenFile& file, char* buffer, std::size_t capacity, std::size_t& length);

// Whether the two describe one file, as far as the platform can tell.
bool sameFile(const FileFacts& first, const FileFacts& second) noexcept;

// The variable's value, empty when unset. A privileged process (set-user-ID and the like) sees
// none, so that whoever starts it cannot choose its key.
std::string environmentValue(const char* name);

} // namespace platform
} // namespace PlemvarDecrypt
} // namespace Qx

#endif
