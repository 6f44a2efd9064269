// SPDX-License-Identifier: Apache-2.0
#include "Qx/PlemvarDecrypt.h"

// Hands the host's own string objects straight to the library.
bool call(const std::string& text, std::string& plain) {
    return Qx::PlemvarDecrypt::decrypt(text, plain);
}
