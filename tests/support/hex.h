// SPDX-License-Identifier: Apache-2.0
// Hex text of bytes, for comparing plaintexts that may hold any byte.
#ifndef QX_TEST_HEX_H
#define QX_TEST_HEX_H

#include <string>

namespace QxTest {

inline std::string toHex(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (std::string::size_type i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

} // namespace QxTest

#endif
