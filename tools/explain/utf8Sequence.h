// SPDX-License-Identifier: Apache-2.0
// UTF-8 as the tools read bytes from outside: what is valid, and which code point it is.
#ifndef QX_PLEMVAR_EXPLAIN_UTF8_SEQUENCE_H
#define QX_PLEMVAR_EXPLAIN_UTF8_SEQUENCE_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Qx {
namespace PlemvarExplain {

// The length of the valid UTF-8 sequence at `at` in `text`, with its code point in `point`; 0
// where none starts there (a stray continuation byte, an overlong form, a surrogate, a sequence
// cut short, anything past U+10FFFF).
std::size_t utf8SequenceAt(std::string_view text, std::size_t at, std::uint32_t& point);

} // namespace PlemvarExplain
} // namespace Qx

#endif
