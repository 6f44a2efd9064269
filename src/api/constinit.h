// SPDX-License-Identifier: Apache-2.0
// Checked constant initialisation where the compiler has it, so that loading runs nothing.
#ifndef QX_PLEMVAR_API_CONSTINIT_H
#define QX_PLEMVAR_API_CONSTINIT_H

#if defined(__cpp_constinit)
#define QX_CONSTINIT constinit
#else
#define QX_CONSTINIT
#endif

#endif
