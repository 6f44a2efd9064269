// SPDX-License-Identifier: Apache-2.0
// What would end a line of the decrypt tool's output before its end: every character that a
// common line reader takes as a line end, not only LF and CR.
#ifndef QX_PLEMVAR_TOOLS_LINE_ENDS_H
#define QX_PLEMVAR_TOOLS_LINE_ENDS_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace Qx {
namespace PlemvarTools {

struct LineEnd {
    std::size_t at; // its first byte, from 0
    // What it is and where, with why it ends a line where that is not plain: "a line break (at
    // byte 7)" for LF and CR, "a form feed (FF, at byte 7), a line break to many line readers".
    std::string said;
};

// The first in `text` of: LF, CR; VT, FF, and NEL (U+0085), LS (U+2028) and PS (U+2029) in
// UTF-8, as Python's str.splitlines() and Java's \R take them; FS, GS and RS, which
// str.splitlines() takes too; and a 0x85 byte that is part of no valid UTF-8 sequence, which is NEL
// to a reader that decodes Latin-1 and to a terminal that obeys 8-bit controls. A 0x85 inside a
// valid sequence ("Ņ" is C5 85) is none.
std::optional<LineEnd> firstLineEnd(std::string_view text);

} // namespace PlemvarTools
} // namespace Qx

#endif
