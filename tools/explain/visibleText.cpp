// SPDX-License-Identifier: Apache-2.0
#include "explain/visibleText.h"

#include "explain/utf8Sequence.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace Qx {
namespace PlemvarExplain {

namespace {

// Escapes what a terminal would obey or hide. pieceAt cuts the next piece and judges it, asking
// hidden, which searches the sorted ranges, both ends inclusive. visible and allVisible both walk
// the text through pieceAt, so they agree on what needs escaping.
struct Range {
    std::uint32_t first;
    std::uint32_t last;
};

// Made from the Unicode data by makeInvisibleCodePoints.py beside this file.
constexpr Range invisibleRanges[] = {
#include "explain/invisibleCodePoints.inc"
};

// The + 1 rejects touching ranges too: 5-7 followed by 8-9 fails and must be written 5-9. The
// binary search in hidden relies on this order.
constexpr bool sortedApart() {
    for (std::size_t i = 0; i < std::size(invisibleRanges); ++i)
        if (invisibleRanges[i].first > invisibleRanges[i].last ||
            (i > 0 && invisibleRanges[i - 1].last + 1 >= invisibleRanges[i].first))
            return false;
    return true;
}
static_assert(sortedApart(), "the ranges must be sorted, apart and not touching");

bool hidden(std::uint32_t point) {
    // Finds the first range starting past the point, so only the one before it can hold the point.
    const auto after = std::upper_bound(
        std::begin(invisibleRanges), std::end(invisibleRanges), point,
        [](std::uint32_t value, const Range& range) { return value < range.first; });
    return after != std::begin(invisibleRanges) && point <= std::prev(after)->last;
}

// The length of what starts at `at`, and whether it is to be escaped.
std::size_t pieceAt(std::string_view text, std::size_t at, bool& escape) {
    std::uint32_t point = 0;
    const std::size_t length = utf8SequenceAt(text, at, point);
    // The length is tested first, because the point means nothing when it is 0; such a byte then
    // counts as a piece of one, which keeps the callers' loops moving.
    escape = length == 0 || hidden(point);
    return length == 0 ? 1 : length;
}

} // namespace

std::string visible(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        bool escape = false;
        const std::size_t length = pieceAt(text, at, escape);
        if (!escape) {
            shown.append(text.substr(at, length));
        } else {
            // Escapes every byte of the piece, so U+0085 becomes \xc2\x85.
            for (std::size_t i = at; i < at + length; ++i) {
                const auto byte = static_cast<unsigned char>(text[i]);
                shown += "\\x";
                shown += digits[byte >> 4];
                shown += digits[byte & 0xf];
            }
        }
        at += length;
    }
    return shown;
}

bool allVisible(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        bool escape = false;
        at += pieceAt(text, at, escape);
        if (escape)
            return false;
    }
    return true;
}

} // namespace PlemvarExplain
} // namespace Qx
