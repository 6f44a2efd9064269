// SPDX-License-Identifier: Apache-2.0
// <windows.h> as every Windows source here takes it: without the rarely used parts, and without
// the min and max macros that break std::min and std::max.
#ifndef QX_PLEMVAR_PLATFORM_WINDOWS_API_H
#define QX_PLEMVAR_PLATFORM_WINDOWS_API_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#endif
