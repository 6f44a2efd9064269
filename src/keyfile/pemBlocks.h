// SPDX-License-Identifier: Apache-2.0
// The private-key blocks of a PEM file, found as text, so that the key file may also hold a
// certificate or the public key, in any order.
#ifndef QX_PLEMVAR_KEYFILE_PEM_BLOCKS_H
#define QX_PLEMVAR_KEYFILE_PEM_BLOCKS_H

#include <string_view>
#include <vector>

namespace Qx {
namespace PlemvarDecrypt {

// Each block from its "-----BEGIN ...PRIVATE KEY-----" line through its matching END line, as
// views into `content` (nothing copied). Encrypted ones count; a block without its END before the
// next BEGIN does not.
std::vector<std::string_view> privateKeyBlocks(std::string_view content);

// Whether the block has header lines ("Name: value", such as Comment:) before its base64.
bool hasHeaders(std::string_view block);

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
