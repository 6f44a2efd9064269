// SPDX-License-Identifier: Apache-2.0
#include "host/library.h"

#include "support/decryptExport.h"

#include <dlfcn.h>

#include <stdexcept>

namespace QxTest {

namespace {

// Loads the library at run time and finds its decryption function by the exported name. open
// returns a handle only together with a function, closing the library again when the name is
// missing. A reload replaces both, so a pointer taken from decrypt() earlier must be fetched
// again.
void* open(Decrypt& decrypt) {
    void* handle = dlopen(QX_TEST_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return nullptr;
    decrypt = reinterpret_cast<Decrypt>(dlsym(handle, decryptExport));
    if (decrypt == nullptr) {
        dlclose(handle);
        return nullptr;
    }
    return handle;
}

} // namespace

LoadedLibrary::LoadedLibrary() {
    handle_ = open(decrypt_);
    if (handle_ == nullptr)
        throw std::runtime_error(std::string("cannot load ") + QX_TEST_LIBRARY_FILE);
}

LoadedLibrary::~LoadedLibrary() {
    if (handle_ != nullptr)
        dlclose(handle_);
}

std::string LoadedLibrary::reload() {
    if (dlclose(handle_) != 0) {
        handle_ = nullptr;
        return std::string("dlclose: ") + dlerror();
    }
    handle_ = nullptr;
    // RTLD_NOLOAD loads nothing: it gives a handle only if the library is still in memory. That
    // handle is a new reference, kept in handle_ for the destructor to close.
    if (void* still = dlopen(QX_TEST_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD); still != nullptr) {
        handle_ = still;
        decrypt_ = reinterpret_cast<Decrypt>(dlsym(still, decryptExport));
        return "the library stayed loaded after dlclose";
    }
    handle_ = open(decrypt_);
    return handle_ == nullptr ? "cannot load the library again" : "";
}

} // namespace QxTest
