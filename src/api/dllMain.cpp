// SPDX-License-Identifier: Apache-2.0
// Windows entry point: the library needs no per-thread notifications and does nothing at load.
// At the process's end (not at FreeLibrary) the system has already ended the other threads, one
// of which may have held the call lock: the exit hook must not wait for it then.
#if defined(_WIN32)
#include "api/processLife.h"
#include "platform/windowsApi.h"

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH)
        DisableThreadLibraryCalls(instance);
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr)
        Qx::PlemvarDecrypt::markProcessEnding();
    return TRUE;
}
#endif
