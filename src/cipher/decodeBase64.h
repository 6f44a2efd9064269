// SPDX-License-Identifier: Apache-2.0
// Base64 decoding of the call's text, and the check of a text too long to decode.
#ifndef QX_PLEMVAR_CIPHER_DECODE_BASE64_H
#define QX_PLEMVAR_CIPHER_DECODE_BASE64_H

#include <string>
#include <string_view>

namespace Qx {
namespace PlemvarDecrypt {

// Decodes standard-alphabet base64 without padding rules: "=" counts as six zero bits wherever it
// stands. A text of 4m + 1 characters, or one with any other byte, raises
// boost::archive::iterators::dataflow_exception (invalid_base64_character). Reads no byte outside
// `text`.
std::string decodeBase64(std::string_view text);

// Raises the decoding failure exactly where decodeBase64 would, but decodes and allocates
// nothing: for texts too long to be a block, which are refused without being decoded.
void checkBase64(std::string_view text);

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
