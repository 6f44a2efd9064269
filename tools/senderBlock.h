// SPDX-License-Identifier: Apache-2.0
// A text encrypted exactly as the host's library expects it from a sender: RSA-OAEP with SHA-1,
// MGF1-SHA1 and an empty label, as unpadded standard base64. For the sender tool, and for
// --check-key's trial round trip.
#ifndef QX_PLEMVAR_TOOLS_SENDER_BLOCK_H
#define QX_PLEMVAR_TOOLS_SENDER_BLOCK_H

#include <openssl/types.h>

#include <string>
#include <string_view>

namespace Qx {
namespace PlemvarTools {

// The step that failed; OpenSSL's error queue still says why.
enum class SenderStep { none, setUp, size, encrypt };

struct SenderBlock {
    std::string text; // empty when a step failed
    SenderStep failed = SenderStep::none;
};

SenderBlock encryptAsSender(EVP_PKEY* key, std::string_view plain);

} // namespace PlemvarTools
} // namespace Qx

#endif
