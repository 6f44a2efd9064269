// SPDX-License-Identifier: Apache-2.0
// The process's key: the holder built once, on the first call, from the configured key file,
// and freed by the exit hook.
#ifndef QX_PLEMVAR_API_PROCESS_KEY_H
#define QX_PLEMVAR_API_PROCESS_KEY_H

#include "cipher/KeyHolder.h"

namespace Qx {
namespace PlemvarDecrypt {

// The process's holder, built on the first call. It registers no hooks: the call interface
// does, since its exit hook must take the call lock.
KeyHolder& keyHolder();

// Seeds the random generator of the key's context, then loads the configured key file. Null
// when it was refused.
RSA* buildKey();

// For the exit hook: frees the holder's key, unless OpenSSL has already stopped (its cleanup
// took what freeing the key would touch).
void releaseKey();

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
