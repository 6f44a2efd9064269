// SPDX-License-Identifier: Apache-2.0
// Opening and reading a key file, for the library's key reader and the sender tool alike: only
// a regular file is ever opened, without waiting, and read whole up to maxKeyFileSize. What a
// failure is called is left to the caller.
#ifndef QX_PLEMVAR_KEYFILE_KEY_FILE_BYTES_H
#define QX_PLEMVAR_KEYFILE_KEY_FILE_BYTES_H

#include "platform/keyFileAccess.h"

#include <cstddef>
#include <string>

namespace Qx {
namespace PlemvarDecrypt {

// A key file is a few kilobytes; anything larger is refused unread.
inline constexpr std::size_t maxKeyFileSize = 64 * 1024;

enum class FileFailure {
    none,
    cannotOpen,     // looking the path up or opening it failed; `error` says why
    notRegularFile, // before it was opened, or once it was
    cannotDescribe, // the open file's facts; `error` says why
    replaced,       // the open file is not the one looked up
    tooLarge,       // larger than maxKeyFileSize, when opened or while read
    cannotRead,     // `error` says why
};

struct FileOutcome {
    FileFailure failure = FileFailure::none;
    int error = 0; // the errno value, where there is one

    bool ok() const { return failure == FileFailure::none; }
};

// Finds the file and checks its type before opening it (platform::findFile), then opens the file
// found and confirms the type, the identity and the size on the open file, whose facts are left
// in `facts`.
FileOutcome openKeyFile(const std::string& path, platform::OpenFile& file,
                        platform::FileFacts& facts);

// Reads the opened file into `bytes`, sized maxKeyFileSize + 1 so that the caller's wipe covers
// every byte read, and sets `length`.
FileOutcome readKeyFileBytes(const platform::OpenFile& file, std::string& bytes,
                             std::size_t& length);

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
