// SPDX-License-Identifier: Apache-2.0
// platform/keyFileAccess.h on Windows: the C runtime's _stat64, _open and _read, and the process's
// environment block.
#include "platform/keyFileAccess.h"
#include "platform/windowsApi.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace Qx {
namespace PlemvarDecrypt {
namespace platform {

namespace {

void fill(const struct _stat64& info, FileFacts& facts) {
    facts.regular = (info.st_mode & _S_IFMT) == _S_IFREG;
    facts.size = info.st_size < 0 ? 0 : static_cast<std::uint64_t>(info.st_size);
    constexpr std::int64_t second = 1000000000;
    facts.modified = static_cast<std::int64_t>(info.st_mtime) * second;
    facts.changed = static_cast<std::int64_t>(info.st_ctime) * second;
}

} // namespace

FoundFile::~FoundFile() {
    if (descriptor_ >= 0)
        _close(descriptor_);
}

OpenFile::~OpenFile() {
    if (descriptor_ >= 0)
        _close(descriptor_);
}

int lookUp(const std::string& path, FileFacts& facts) {
    struct _stat64 info {};
    if (_stat64(path.c_str(), &info) != 0)
        return errno;
    fill(info, facts);
    return 0;
}

// Nothing is held, and the path is opened again: a rename brings no device or pipe into a
// directory, and CreateFile runs a device's open whatever access it asks for, unless told not to
// follow links (FILE_FLAG_OPEN_REPARSE_POINT), which the key may be behind.
int findFile(const std::string& path, FoundFile&, FileFacts& facts) {
    return lookUp(path, facts);
}

int openForReading(const std::string& path, const FoundFile&, OpenFile& file) {
    const int fd = _open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0)
        return errno;
    file.descriptor_ = fd;
    return 0;
}

int describe(const OpenFile& file, FileFacts& facts) {
    struct _stat64 info {};
    if (_fstat64(file.descriptor(), &info) != 0)
        return errno;
    fill(info, facts);
    return 0;
}

int readAll(const OpenFile& file, char* buffer, std::size_t capacity, std::size_t& length) {
    length = 0;
    while (length < capacity) {
        const std::size_t want = capacity - length;
        const unsigned chunk = want > INT_MAX ? INT_MAX : static_cast<unsigned>(want);
        const int got = _read(file.descriptor(), buffer + length, chunk);
        if (got < 0)
            return errno;
        if (got == 0)
            break;
        length += static_cast<std::size_t>(got);
    }
    return 0;
}

// The C runtime gives no file identity (and _fstat64 no volume); the type, confirmed on the
// open file, is what matters here.
bool sameFile(const FileFacts&, const FileFacts&) noexcept {
    return true;
}

std::string environmentValue(const char* name) {
    std::vector<char> value(256);
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length =
            GetEnvironmentVariableA(name, value.data(), static_cast<DWORD>(value.size()));
        if (length == 0)
            return {};
        if (length < value.size())
            return std::string(value.data(), length);
        value.resize(length); // the size asked for, its terminating zero included
    }
}

} // namespace platform
} // namespace PlemvarDecrypt
} // namespace Qx
