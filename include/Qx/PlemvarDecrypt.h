// SPDX-License-Identifier: Apache-2.0
// Decrypts short texts that a sender encrypted for this host with the public half of its RSA key.
#ifndef QX_PLEMVAR_DECRYPT_H
#define QX_PLEMVAR_DECRYPT_H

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
