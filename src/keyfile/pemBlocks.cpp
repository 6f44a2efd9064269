// SPDX-License-Identifier: Apache-2.0
#include "keyfile/pemBlocks.h"

#include <string>

namespace Qx {
namespace PlemvarDecrypt {

namespace {

// Finds private-key blocks in PEM text by their marker lines alone, decoding nothing, and looks
// for header lines in such a block. The blocks are views into the caller's text, which must
// outlive them. Labels match by their tail, so "RSA PRIVATE KEY" and "ENCRYPTED PRIVATE KEY" both
// count.
constexpr std::string_view begin = "-----BEGIN ", end = "-----END ", dashes = "-----";
constexpr std::string_view privateKey = "PRIVATE KEY";

bool endsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

} // namespace

std::vector<std::string_view> privateKeyBlocks(std::string_view content) {
    std::vector<std::string_view> blocks;
    for (std::size_t at = content.find(begin); at != std::string_view::npos;
         at = content.find(begin, at + 1)) {
        if (at != 0 && content[at - 1] != '\n')
            continue; // a BEGIN line starts a line
        const std::size_t labelAt = at + begin.size();
        const std::size_t labelEnd = content.find(dashes, labelAt);
        // A further BEGIN would itself contain these dashes, so none can follow and the scan ends.
        if (labelEnd == std::string_view::npos)
            break;
        const std::string_view label = content.substr(labelAt, labelEnd - labelAt);
        if (label.find('\n') != std::string_view::npos || !endsWith(label, privateKey))
            continue;
        // The END must repeat the whole label, so a block of another kind cannot close this one.
        const std::string closing = std::string(end) + std::string(label) + std::string(dashes);
        const std::size_t closingAt = content.find(closing, labelEnd);
        // The END must come before the next BEGIN line, or this block has none.
        const std::size_t nextBegin = content.find(begin, labelEnd);
        if (closingAt == std::string_view::npos ||
            (nextBegin != std::string_view::npos && nextBegin < closingAt))
            continue;
        std::size_t blockEnd = closingAt + closing.size();
        if (blockEnd < content.size() && content[blockEnd] == '\r')
            ++blockEnd;
        if (blockEnd < content.size() && content[blockEnd] == '\n')
            ++blockEnd;
        blocks.push_back(content.substr(at, blockEnd - at));
        // The loop adds one: with blockEnd 100, at becomes 99 and the search resumes at 100, where
        // an adjoining block may start.
        at = blockEnd - 1;
    }
    return blocks;
}

bool hasHeaders(std::string_view block) {
    const std::size_t firstLine = block.find('\n');
    if (firstLine == std::string_view::npos)
        return false;
    const std::string_view rest = block.substr(firstLine + 1);
    // Only the line after BEGIN is examined; without a further newline, it is all that remains.
    const std::string_view second = rest.substr(0, rest.find('\n'));
    return second.find(':') != std::string_view::npos; // base64 has no colon
}

} // namespace PlemvarDecrypt
} // namespace Qx
