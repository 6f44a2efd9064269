// SPDX-License-Identifier: Apache-2.0
// Windows only: a DLL that calls the library from its own process detach. A host's static
// destructors run at exit(), before any DLL's exit hooks, so a late call on Windows comes from a
// DLL that detaches after the library: one initialised before it, and before OpenSSL's DLL.
#ifndef QX_TEST_LATE_CALLER_H
#define QX_TEST_LATE_CALLER_H

#include <string>

#if defined(QX_TEST_BUILDING_LATE_CALLER)
#define QX_TEST_LATE_CALLER_API __declspec(dllexport)
#else
#define QX_TEST_LATE_CALLER_API __declspec(dllimport)
#endif

namespace QxTest {

using DecryptCall = bool (*)(const std::string&, std::string&);

} // namespace QxTest

// Loads the library at `libraryFile`, so that it is initialised after this DLL and detached
// before it, and returns its decrypt. At the process's end this DLL calls it with `text` and
// prints "late call refused" or "late call decrypted". Null when the library cannot be loaded.
extern "C" QX_TEST_LATE_CALLER_API QxTest::DecryptCall qxTestLateCallerOpen(const char* libraryFile,
                                                                            const char* text);

#endif
