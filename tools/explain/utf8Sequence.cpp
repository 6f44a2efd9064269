// SPDX-License-Identifier: Apache-2.0
#include "explain/utf8Sequence.h"

namespace Qx {
namespace PlemvarExplain {

// Decodes one sequence: the lead byte fixes the length, the first payload bits and the range of
// the second byte, then each continuation byte adds six bits. `at` must lie inside `text`, and
// `point` may hold a partial value when 0 is returned.
std::size_t utf8SequenceAt(std::string_view text, std::size_t at, std::uint32_t& point) {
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
    // 0xc0 and 0xc1 are left out: they could only begin overlong forms.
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
    // The length test comes first, so byte(at + 1) stays inside the text.
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xbf)
            return 0;
        // For e2 80 a8 the point goes 0x2, 0x80, 0x2028.
        point = point << 6 | (byte(at + i) & 0x3f);
    }
    return length;
}

} // namespace PlemvarExplain
} // namespace Qx
