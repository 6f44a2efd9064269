#ifndef QX_PLEMVAR_TOOLS_CHECK_KEY_H
#define QX_PLEMVAR_TOOLS_CHECK_KEY_H

namespace Qx {
namespace PlemvarTools {

// Reads the configured key file with the library's own reader and tells whether it is usable:
// on standard output the file, the key size and the public exponent, exit 0; otherwise the
// reader's reason on standard error, exit 1. Nothing of the key itself is printed.
int checkKeySetting(const char* program);

} // namespace PlemvarTools
} // namespace Qx

#endif
