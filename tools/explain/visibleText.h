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
// hex): C0 controls and DEL, C1 controls raw (0x80-0x9F) and as UTF-8 (U+0080-U+009F), the
// soft hyphen, the bidi controls and the invisible formatting characters (U+061C, U+180E,
// U+200B-U+200F, U+2028-U+202E, U+2060-U+206F, U+FEFF, U+FFF9-U+FFFB, U+E0000-U+E007F), and
// every byte that is not part of valid UTF-8. Everything else, a backslash included, is kept:
// the form is for the eye, not to be read back.
std::string visible(std::string_view text);

// Whether visible() would keep `text` as it is.
bool allVisible(std::string_view text);

} // namespace PlemvarExplain
} // namespace Qx

#endif
