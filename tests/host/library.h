// SPDX-License-Identifier: Apache-2.0
// The library as a host that loads it at run time has it: dlopen, the export by its name,
// dlclose and dlopen again.
#ifndef QX_TEST_HOST_LIBRARY_H
#define QX_TEST_HOST_LIBRARY_H

#include <string>

namespace QxTest {

using Decrypt = bool (*)(const std::string&, std::string&);

class LoadedLibrary {
public:
    LoadedLibrary(); // throws std::runtime_error when it cannot be loaded
    ~LoadedLibrary();
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    Decrypt decrypt() const { return decrypt_; }
    // Unloads it, no thread inside a call, and loads it again: empty, or what went wrong.
    std::string reload();

private:
    void* handle_ = nullptr;
    Decrypt decrypt_ = nullptr;
};

} // namespace QxTest

#endif
