// SPDX-License-Identifier: Apache-2.0
// The base64 decoder against a second, independent decoder of the same rules: for every input
// both give the same bytes, or both refuse.
#include "cipher/decodeBase64.h"

#include <boost/archive/iterators/dataflow_exception.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

int valueOf(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    switch (c) {
    case '+':
        return 62;
    case '/':
        return 63;
    case '=': // no padding marker: six zero bits wherever it stands
        return 0;
    default:
        return -1;
    }
}

// Six bits a character, most significant first, cut into whole bytes; a lone last character
// cannot make a byte and is refused.
std::optional<std::string> reference(const unsigned char* data, size_t size) {
    if (size % 4 == 1)
        return std::nullopt;
    std::string bytes;
    unsigned bits = 0;
    int held = 0;
    for (size_t i = 0; i < size; ++i) {
        const int value = valueOf(data[i]);
        if (value < 0)
            return std::nullopt;
        bits = (bits << 6) | static_cast<unsigned>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            bytes.push_back(static_cast<char>((bits >> held) & 0xff));
        }
    }
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::optional<std::string> expected = reference(data, size);
    try {
        const std::string decoded =
            Qx::PlemvarDecrypt::decodeBase64({reinterpret_cast<const char*>(data), size});
        if (!expected || decoded != *expected)
            std::abort();
    } catch (const boost::archive::iterators::dataflow_exception& error) {
        if (expected ||
            error.code != boost::archive::iterators::dataflow_exception::invalid_base64_character ||
            std::strcmp(error.what(), "attempt to decode a value not in base64 char set") != 0)
            std::abort();
    }
    return 0;
}
