// SPDX-License-Identifier: Apache-2.0
// A table's case that is one byte string under a name, for tests parameterised by bytes.
#ifndef QX_TEST_NAMED_BYTES_H
#define QX_TEST_NAMED_BYTES_H

#include <ostream>
#include <string>

namespace QxTest {

struct NamedBytes {
    const char* name;
    std::string bytes;
};

// By name: printed as raw bytes, the string's unused inline buffer would be read uninitialised.
inline std::ostream& operator<<(std::ostream& out, const NamedBytes& c) {
    return out << c.name;
}

} // namespace QxTest

#endif
