// SPDX-License-Identifier: Apache-2.0
// Bytes from outside (paths, arguments, names, texts) as the tools print them, so that nothing
// in them can act on a terminal or hide what a line says.
#ifndef QX_PLEMVAR_EXPLAIN_VISIBLE_TEXT_H
#define QX_PLEMVAR_EXPLAIN_VISIBLE_TEXT_H

#include <string>
#include <string_view>

namespace Qx {
namespace PlemvarExplain {

// `text` with each byte of what a terminal would obey or not show written as \xNN (lower-case
// hex): every byte that is not part of valid UTF-8 (raw C1 bytes 0x80-0x9F among them), and each
// code point that Unicode's own properties make invisible or leave undefined: controls (Cc, C1
// as UTF-8 included), format characters (Cf: bidi controls, zero-width characters, tags),
// private use (Co), unassigned (Cn, in the Unicode version of invisibleCodePoints.inc) and
// noncharacters, the line and paragraph separators, every space but U+0020 (Zs: no-break,
// ideographic), and the Default_Ignorable_Code_Point ones (Hangul fillers, variation selectors,
// U+034F); besides, the blank-looking U+2800 and U+FFFC. Everything else, a backslash included,
// is kept: the form is for the eye, not to be read back.
std::string visible(std::string_view text);

// Whether visible() would keep `text` as it is.
bool allVisible(std::string_view text);

} // namespace PlemvarExplain
} // namespace Qx

#endif
