// SPDX-License-Identifier: Apache-2.0
// Which sanitizer a test is built with, for what a sanitizer's runtime cannot run: QX_TEST_TSAN,
// QX_TEST_ASAN (clang names them through __has_feature, GCC through its own macros).
#ifndef QX_TEST_SANITIZERS_H
#define QX_TEST_SANITIZERS_H

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QX_TEST_TSAN 1
#endif
#if __has_feature(address_sanitizer)
#define QX_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) && !defined(QX_TEST_TSAN)
#define QX_TEST_TSAN 1
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(QX_TEST_ASAN)
#define QX_TEST_ASAN 1
#endif

#endif
