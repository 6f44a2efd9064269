// SPDX-License-Identifier: Apache-2.0
// The components of an RSA private key as the key file reader takes them out of the file.
#ifndef QX_PLEMVAR_KEYFILE_KEY_COMPONENTS_H
#define QX_PLEMVAR_KEYFILE_KEY_COMPONENTS_H

#include "cipher/wipe.h"

#include <string>

namespace Qx {
namespace PlemvarDecrypt {

// The eight components of an RSA private key, each a big-endian unsigned integer. Filled in
// place and never copied or moved, so that no stray copy of the key outlives the wipe.
struct KeyComponents {
    std::string n;    // modulus
    std::string e;    // public exponent
    std::string d;    // private exponent
    std::string p;    // prime1
    std::string q;    // prime2
    std::string dP;   // d mod (p - 1)
    std::string dQ;   // d mod (q - 1)
    std::string qInv; // q^-1 mod p

    KeyComponents() = default;
    KeyComponents(const KeyComponents&) = delete;
    KeyComponents& operator=(const KeyComponents&) = delete;
    ~KeyComponents() {
        for (std::string* part : {&n, &e, &d, &p, &q, &dP, &dQ, &qInv})
            wipe(*part);
    }
};

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
