// SPDX-License-Identifier: Apache-2.0
#include "cipher/decodeBase64.h"

#include <boost/archive/iterators/binary_from_base64.hpp>
#include <boost/archive/iterators/dataflow_exception.hpp>
#include <boost/archive/iterators/transform_width.hpp>

#include <array>
#include <cstddef>

namespace Qx {
namespace PlemvarDecrypt {

namespace {

[[noreturn]] void failDecoding() {
    namespace it = boost::archive::iterators;
    throw it::dataflow_exception(it::dataflow_exception::invalid_base64_character);
}

// The characters binary_from_base64 takes; "=" counts as zero bits there.
constexpr std::array<bool, 256> base64Characters = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[static_cast<std::size_t>(c)] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                             (c >= '0' && c <= '9') || c == '+' || c == '/' ||
                                             c == '=';
    return table;
}();

} // namespace

std::string decodeBase64(std::string_view text) {
    namespace it = boost::archive::iterators;
    using Decoder = it::transform_width<it::binary_from_base64<const char*>, 8, 6>;

    // The last byte of a 4m + 1 text would need bits from beyond its end. Refuse it before the
    // iterator gets there: it would read past the text.
    const std::size_t rest = text.size() % 4;
    if (rest == 1)
        failDecoding();

    // Produce exactly the whole bytes the characters hold; comparing against an end iterator
    // instead would make the decoder pull one more character than there is.
    const std::size_t count = text.size() / 4 * 3 + rest * 3 / 4;
    std::string bytes;
    bytes.reserve(count);
    Decoder decoder(text.data());
    for (std::size_t i = 0; i < count; ++i, ++decoder)
        bytes.push_back(static_cast<char>(*decoder));
    return bytes;
}

void checkBase64(std::string_view text) {
    if (text.size() % 4 == 1)
        failDecoding();
    // Which character fails does not matter: the failure is the same.
    bool valid = true;
    for (const char c : text)
        valid &= base64Characters[static_cast<unsigned char>(c)];
    if (!valid)
        failDecoding();
}

} // namespace PlemvarDecrypt
} // namespace Qx
