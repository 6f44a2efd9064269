// SPDX-License-Identifier: Apache-2.0
#include "lineEnds.h"

#include "explain/utf8Sequence.h"

#include <cstdint>

namespace Qx {
namespace PlemvarTools {

namespace {

// Finds the first place in a text where some reader would see a line end, and words for it.
// firstLineEnd decodes sequence by sequence, looks each code point up in kinds and has said build
// the message. Because it decodes first, an 0x85 inside a valid sequence such as c3 85 is no
// match, while a stray one is reported.
constexpr const char* manyReaders = ", a line break to many line readers";

struct Kind {
    std::uint32_t point;
    const char* name;
    const char* tag; // before the position
    const char* gloss;
};

constexpr Kind kinds[] = {
    {0x0a, "a line break", "", ""},
    {0x0d, "a line break", "", ""},
    {0x0b, "a vertical tab", "VT, ", manyReaders},
    {0x0c, "a form feed", "FF, ", manyReaders},
    {0x1c, "a file separator", "FS, 0x1C, ", manyReaders},
    {0x1d, "a group separator", "GS, 0x1D, ", manyReaders},
    {0x1e, "a record separator", "RS, 0x1E, ", manyReaders},
    {0x85, "a next line", "NEL, U+0085, ", manyReaders},
    {0x2028, "a line separator", "U+2028, ", manyReaders},
    {0x2029, "a paragraph separator", "U+2029, ", manyReaders},
};

std::string said(const char* name, const char* tag, std::size_t at, const char* gloss) {
    // The words count bytes from 1, while LineEnd is given the offset from 0: a line feed at
    // offset 0 reads "a line break (at byte 1)".
    return std::string(name) + " (" + tag + "at byte " + std::to_string(at + 1) + ")" + gloss;
}

} // namespace

std::optional<LineEnd> firstLineEnd(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t point = 0;
        const std::size_t length = PlemvarExplain::utf8SequenceAt(text, at, point);
        if (length == 0) {
            if (static_cast<unsigned char>(text[at]) == 0x85)
                return LineEnd{at, said("the byte 0x85", "", at,
                                        ", not UTF-8 but a line break (NEL) to a reader that "
                                        "decodes Latin-1 and to a terminal that obeys 8-bit "
                                        "controls")};
            // Other invalid bytes are passed one at a time, so a valid sequence right after them
            // is still decoded.
            ++at;
            continue;
        }
        for (const Kind& kind : kinds)
            if (kind.point == point)
                return LineEnd{at, said(kind.name, kind.tag, at, kind.gloss)};
        at += length;
    }
    return std::nullopt;
}

} // namespace PlemvarTools
} // namespace Qx
