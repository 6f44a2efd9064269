// SPDX-License-Identifier: Apache-2.0
// Windows only: points one import of a loaded module at another function. A DLL's imports are
// bound to their DLL by name, so this is how a test stands in for a function that the library
// calls in another DLL.
#ifndef QX_TEST_IMPORT_REDIRECT_H
#define QX_TEST_IMPORT_REDIRECT_H

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX // windows.h's min and max macros would break std::min and std::max
#endif
#include <windows.h>

namespace QxTest {

// Makes `module`'s calls of `name` from `dll` go to `replacement`, and sets `original` to what
// they called before. False when the module imports no such function.
bool redirectImport(HMODULE module, const char* dll, const char* name, void* replacement,
                    void** original);

// The same for an import of the C runtime's heap functions (malloc, free...) by a module built
// with Microsoft's ABI: from ucrtbase.dll, or through the API set that the Windows SDK names.
bool redirectHeapImport(HMODULE module, const char* name, void* replacement, void** original);

} // namespace QxTest

#endif
