// SPDX-License-Identifier: Apache-2.0
#define QX_TEST_BUILDING_LATE_CALLER
#include "life/lateCaller.h"
#include "support/decryptExport.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstring>

namespace {

// Opening the library keeps its entry point and a copy of the text in two globals, and the detach
// handler calls through them when the process ends. Until an opening has succeeded the entry point
// is null, and the handler then does nothing.
constexpr const char* decryptSymbol = QxTest::decryptExport;

// Never freed: this DLL's own static destructors run after its process detach.
QxTest::DecryptCall lateDecrypt = nullptr;
const std::string* lateText = nullptr;

void callLate() {
    std::string plain = "untouched";
    const bool refused = !lateDecrypt(*lateText, plain) && plain == "untouched";
    const char* line = refused ? "late call refused\n" : "late call decrypted\n";
    DWORD written = 0;
    // Written straight to the handle, so the line does not wait in a stdio buffer for a flush this
    // late.
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(std::strlen(line)),
              &written, nullptr);
}

} // namespace

extern "C" QxTest::DecryptCall qxTestLateCallerOpen(const char* libraryFile, const char* text) {
    const HMODULE library = LoadLibraryA(libraryFile);
    if (library == nullptr)
        return nullptr;
    // Copied because the caller's characters may be gone by detach, and set before the pointer
    // whose presence lets the late call run.
    lateText = new std::string(text);
    lateDecrypt = reinterpret_cast<QxTest::DecryptCall>(
        reinterpret_cast<void*>(GetProcAddress(library, decryptSymbol)));
    return lateDecrypt;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH)
        DisableThreadLibraryCalls(instance);
    // Only at the process's end: the library is never unloaded before that.
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr && lateDecrypt != nullptr)
        callLate();
    return TRUE;
}
