// SPDX-License-Identifier: Apache-2.0
// The library's calls into libcrypto, as a host that links libraryCalls.cpp sees them: its own
// copy of each libcrypto function the library imports, which the dynamic linker binds the
// library to, tells the host's observer and then calls OpenSSL's, or fails in its stead. The host's
// own calls and OpenSSL's calls among its functions are not told. Calls through pointers that the
// library looks up itself are not seen. ELF only.
#ifndef QX_TEST_LIFE_LIBRARY_CALLS_H
#define QX_TEST_LIFE_LIBRARY_CALLS_H

namespace QxTest {

// Called on the calling thread before the call, with the function's name. False: the call is
// not made, and returns a null pointer or 0 (a function of no result just returns).
using LibraryCallObserver = bool (*)(const char* name);

// From now on the calls made from the loaded object that holds `inLibrary` (not the program
// itself) are told to `observer`. Fails the host where that object cannot be found.
void observeLibraryCalls(const void* inLibrary, LibraryCallObserver observer);

// Whether a call returns there, into the library observed: for a host's copies of other calls.
bool returnsIntoLibrary(const void* returnAddress) noexcept;

} // namespace QxTest

#endif
