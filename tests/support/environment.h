// SPDX-License-Identifier: Apache-2.0
// Setting and removing environment variables in the test process, on either platform.
#ifndef QX_TEST_ENVIRONMENT_H
#define QX_TEST_ENVIRONMENT_H

#include <cstdlib>
#include <string>

namespace QxTest {

inline void setVariable(const std::string& name, const std::string& value) {
#if defined(_WIN32)
    // The C runtime's copy and the process's own both change; an empty value removes it here.
    _putenv_s(name.c_str(), value.c_str());
#else
    setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void unsetVariable(const std::string& name) {
#if defined(_WIN32)
    _putenv_s(name.c_str(), "");
#else
    unsetenv(name.c_str());
#endif
}

} // namespace QxTest

#endif
