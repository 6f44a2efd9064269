// SPDX-License-Identifier: Apache-2.0
// Decrypts short texts that a sender encrypted for this host with the public half of its RSA key.
#ifndef QX_PLEMVAR_DECRYPT_H
#define QX_PLEMVAR_DECRYPT_H

// std::string crosses the call, so a Visual Studio host must use the DLL's runtime: the release
// one with no iterator debugging. The export's decorated name does not tell a debug host's
// std::string, whose layout and heap differ, from a release one: without this it would link
// and corrupt memory. QX_PLEMVAR_DECRYPT_DEBUG_DLL is for hosts of a Debug DLL of the library's
// own (the Visual Studio preset's Debug build defines it for its own tools and tests). Checked
// before any standard header, which may not compile for a runtime that is not there: _DEBUG
// comes from /MDd or /MTd, _ITERATOR_DEBUG_LEVEL (until the STL sets it from _DEBUG) from the
// host's own definitions.
#if defined(_MSC_VER) && !defined(QX_PLEMVAR_DECRYPT_BUILDING) &&                                  \
    !defined(QX_PLEMVAR_DECRYPT_DEBUG_DLL) &&                                                      \
    (defined(_DEBUG) || (defined(_ITERATOR_DEBUG_LEVEL) && _ITERATOR_DEBUG_LEVEL != 0))
#error                                                                                             \
    "QxPlemvarDecrypt10: this host is built with the debug runtime (/MDd, _DEBUG) or with iterator debugging (_ITERATOR_DEBUG_LEVEL not 0), whose std::string has another layout and heap than the release DLL's. Build this configuration with /MD and _ITERATOR_DEBUG_LEVEL=0 (in CMake: MSVC_RUNTIME_LIBRARY MultiThreadedDLL), or build the library's own Debug DLL with the Visual Studio preset (vs2022) and define QX_PLEMVAR_DECRYPT_DEBUG_DLL for its hosts."
#endif

#include <string>

// This header's release; CMake's project(VERSION) must say the same (a test checks).
#define QX_PLEMVAR_DECRYPT_VERSION_MAJOR 1
#define QX_PLEMVAR_DECRYPT_VERSION_MINOR 0
#define QX_PLEMVAR_DECRYPT_VERSION_PATCH 0
#define QX_PLEMVAR_DECRYPT_VERSION_STRING "1.0.0"

#if defined(_WIN32)
#if defined(QX_PLEMVAR_DECRYPT_BUILDING)
#define QX_PLEMVAR_DECRYPT_API __declspec(dllexport)
#else
#define QX_PLEMVAR_DECRYPT_API __declspec(dllimport)
#endif
#else
#define QX_PLEMVAR_DECRYPT_API __attribute__((visibility("default")))
#endif

namespace Qx {
namespace PlemvarDecrypt {

// Decrypts `cipherText`, the unpadded standard base64 of one RSA-OAEP block (SHA-1, MGF1-SHA1,
// empty label) made with the public half of the deployed key. `cipherText` is read up to its
// first zero byte.
//
// Returns true and replaces `plainText` with the plaintext, cut at its first zero byte. Returns
// false, leaving `plainText` untouched, when the text does not decrypt with the deployed key, is
// empty, decrypts to an empty plaintext, or no usable key is deployed.
//
// Throws boost::archive::iterators::dataflow_exception ("attempt to decode a value not in base64
// char set") when the text is not base64, and std::bad_alloc when memory runs out; `plainText`
// is untouched then too. Safe to call from any thread; calls are serialised.
QX_PLEMVAR_DECRYPT_API bool decrypt(const std::string& cipherText, std::string& plainText);

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
