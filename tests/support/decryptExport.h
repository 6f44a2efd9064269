// SPDX-License-Identifier: Apache-2.0
// The library's one export, Qx::PlemvarDecrypt::decrypt, under the decoration of the C++ ABI
// that includes this file: the name a host of this ABI looks it up by. A host of another ABI
// finds no such export.
#ifndef QX_TEST_DECRYPT_EXPORT_H
#define QX_TEST_DECRYPT_EXPORT_H

#include <string> // the standard library's ABI macros

namespace QxTest {

#if defined(_MSC_VER) && !defined(__GNUC__)
// Microsoft's (MSVC, clang-cl): std::string is basic_string<char, char_traits, allocator>.
inline constexpr const char* decryptExport =
    "?decrypt@PlemvarDecrypt@Qx@@YA_NAEBV?$basic_string@DU?$char_traits@D@std@@V?$allocator@D@2@@"
    "std@@AEAV34@@Z";
#elif defined(__GLIBCXX__) && _GLIBCXX_USE_CXX11_ABI
// Itanium with libstdc++'s std::__cxx11::string (GCC 5 and later, MinGW-w64).
inline constexpr const char* decryptExport = "_ZN2Qx14PlemvarDecrypt7decryptERKNSt7__cxx1112basic_"
                                             "stringIcSt11char_traitsIcESaIcEEERS6_";
#elif defined(__GLIBCXX__)
// Itanium with libstdc++'s reference-counted std::string (_GLIBCXX_USE_CXX11_ABI=0).
inline constexpr const char* decryptExport = "_ZN2Qx14PlemvarDecrypt7decryptERKSsRSs";
#else
#error "the decoration of Qx::PlemvarDecrypt::decrypt under this C++ ABI is not known here"
#endif

} // namespace QxTest

#endif
