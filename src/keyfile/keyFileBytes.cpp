// SPDX-License-Identifier: Apache-2.0
#include "keyfile/keyFileBytes.h"

namespace Qx {
namespace PlemvarDecrypt {

namespace {

FileOutcome fail(FileFailure failure, int error = 0) {
    return FileOutcome{failure, error};
}

} // namespace

FileOutcome openKeyFile(const std::string& path, platform::OpenFile& file,
                        platform::FileFacts& facts) {
    platform::FoundFile found;
    platform::FileFacts seen;
    if (const int error = platform::findFile(path, found, seen); error != 0)
        return fail(FileFailure::cannotOpen, error);
    // Checked before opening because merely opening a FIFO or a device can block or have side
    // effects.
    if (!seen.regular)
        return fail(FileFailure::notRegularFile);
    if (const int error = platform::openForReading(path, found, file); error != 0)
        return fail(FileFailure::cannotOpen, error);
    if (const int error = platform::describe(file, facts); error != 0)
        return fail(FileFailure::cannotDescribe, error);
    if (!facts.regular)
        return fail(FileFailure::notRegularFile);
    // The path may have been renamed over between lookup and open. This is the one outcome the key
    // reader retries, so it must stay distinct from the other failures.
    if (!platform::sameFile(seen, facts))
        return fail(FileFailure::replaced);
    // A size of exactly 65536 bytes still passes.
    if (facts.size > maxKeyFileSize)
        return fail(FileFailure::tooLarge);
    return {};
}

FileOutcome readKeyFileBytes(const platform::OpenFile& file, std::string& bytes,
                             std::size_t& length) {
    // The spare byte exposes a file that grew: 65536 bytes leave it unused and pass, while a
    // longer file fills it, giving a length of 65537 that is refused below. Sizing the buffer once
    // also avoids a reallocation that would leave key bytes behind.
    bytes.assign(maxKeyFileSize + 1, '\0');
    if (const int error = platform::readAll(file, bytes.data(), bytes.size(), length); error != 0)
        return fail(FileFailure::cannotRead, error);
    if (length > maxKeyFileSize) // grew after it was opened
        return fail(FileFailure::tooLarge);
    return {};
}

} // namespace PlemvarDecrypt
} // namespace Qx
