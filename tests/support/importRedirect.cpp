// SPDX-License-Identifier: Apache-2.0
#include "importRedirect.h"

#include <cstring>
#include <initializer_list>

namespace QxTest {

bool redirectImport(HMODULE module, const char* dll, const char* name, void* replacement,
                    void** original) {
    // A module handle is the address its image is mapped at, and the offsets in its headers count
    // from there, so each pointer below is base plus an offset.
    auto* base = reinterpret_cast<unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // A zero address means that the module has no import table at all.
    if (imports.VirtualAddress == 0)
        return false;
    // The table has no count: a descriptor whose fields are zero ends it.
    for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         entry->Name != 0; ++entry) {
        // DLL names are compared without regard to case. The search goes on after a descriptor
        // without the function, so a second one for the same DLL is found too.
        if (_stricmp(reinterpret_cast<const char*>(base + entry->Name), dll) != 0)
            continue;
        // The names (lookup table) and the slots the loader filled (address table) run in step.
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA64*>(base + entry->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA64*>(base + entry->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            // An import by ordinal has no name; its value is a number and must not be followed as
            // an offset.
            if (IMAGE_SNAP_BY_ORDINAL64(names->u1.Ordinal))
                continue;
            const auto* byName =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), name) != 0)
                continue;
            // The page of the slots may be read-only once the loader has filled them, so it is
            // made writable for the store and then set back.
            DWORD old = 0;
            if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                                &old))
                return false;
            *original = reinterpret_cast<void*>(slots->u1.Function);
            // Changes the calls of this module alone, since other modules have their own slots.
            // The old address was saved first, so a replacement can call on through it.
            slots->u1.Function = reinterpret_cast<ULONGLONG>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
            return true;
        }
    }
    return false;
}

bool redirectHeapImport(HMODULE module, const char* name, void* replacement, void** original) {
    // Which of the two names appears depends on how the module was linked. The first match wins,
    // and a failed attempt leaves original as it was.
    for (const char* runtime : {"ucrtbase.dll", "api-ms-win-crt-heap-l1-1-0.dll"})
        if (redirectImport(module, runtime, name, replacement, original))
            return true;
    return false;
}

} // namespace QxTest
