// SPDX-License-Identifier: Apache-2.0
#include "explain/visibleText.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace Qx {
namespace PlemvarExplain {

namespace {

// The length of the valid UTF-8 sequence at `at` and its code point, or 0.
std::size_t sequenceAt(std::string_view text, std::size_t at, std::uint32_t& point) {
    const auto byte = [&](std::size_t i) {
        return static_cast<unsigned char>(text[i]);
    };
    const unsigned lead = byte(at);
    std::size_t length = 0;
    unsigned low = 0x80;
    unsigned high = 0xbf;
    if (lead < 0x80) {
        point = lead;
        return 1;
    }
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        point = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        point = lead & 0x0f;
        low = lead == 0xe0 ? 0xa0 : 0x80;  // no overlong forms
        high = lead == 0xed ? 0x9f : 0xbf; // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        point = lead & 0x07;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf; // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xbf)
            return 0;
        point = point << 6 | (byte(at + i) & 0x3f);
    }
    return length;
}

struct Range {
    std::uint32_t first;
    std::uint32_t last;
};

// Made from the Unicode data by makeInvisibleCodePoints.py beside this file.
constexpr Range invisibleRanges[] = {
#include "explain/invisibleCodePoints.inc"
};

constexpr bool sortedApart() {
    for (std::size_t i = 0; i < std::size(invisibleRanges); ++i)
        if (invisibleRanges[i].first > invisibleRanges[i].last ||
            (i > 0 && invisibleRanges[i - 1].last + 1 >= invisibleRanges[i].first))
            return false;
    return true;
}
static_assert(sortedApart(), "the ranges must be sorted, apart and not touching");

bool hidden(std::uint32_t point) {
    const auto after = std::upper_bound(
        std::begin(invisibleRanges), std::end(invisibleRanges), point,
        [](std::uint32_t value, const Range& range) { return value < range.first; });
    return after != std::begin(invisibleRanges) && point <= std::prev(after)->last;
}

// The length of what starts at `at`, and whether it is to be escaped.
std::size_t pieceAt(std::string_view text, std::size_t at, bool& escape) {
    std::uint32_t point = 0;
    const std::size_t length = sequenceAt(text, at, point);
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
