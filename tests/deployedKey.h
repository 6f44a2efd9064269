// SPDX-License-Identifier: Apache-2.0
// A test key deployed for this test process: generated, written with mode 0600 and named in
// the key setting before the first call.
#ifndef QX_TEST_DEPLOYED_KEY_H
#define QX_TEST_DEPLOYED_KEY_H

#include "support/testKeys.h"

#include <string>

namespace QxTest {

const EVP_PKEY* deployedKey();
const EVP_PKEY* otherKey();

// Unpadded base64 of the OAEP ciphertext of `plain` under the deployed key.
std::string cipherTextFor(const std::string& plain);

} // namespace QxTest

#endif
