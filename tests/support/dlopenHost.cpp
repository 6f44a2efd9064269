// SPDX-License-Identifier: Apache-2.0
// Loads the library, decrypts, unloads it, and loads it again with another key deployed: the
// exit hook must free the key at unload, and the reloaded library must build the new one.
// Run under valgrind this shows that nothing leaks across the cycle or at exit. On Windows the
// same with LoadLibrary and FreeLibrary.
#include "support/decryptExport.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/testKeys.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using Decrypt = bool (*)(const std::string&, std::string&);
// The loader looks a symbol up by its raw string, so this has to be the decoration used by the
// compiler that built the library.
constexpr const char* decryptSymbol = QxTest::decryptExport;

// Failed checks are counted, not fatal, so one run reports them all; main turns the count into the
// exit status.
int problems = 0;

void expect(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++problems;
    }
}

// Folds the result and the plaintext into one string, so a refusal compares as "<false>". The
// plaintexts used here, "first" and "second", cannot be mistaken for it.
std::string outcome(Decrypt decrypt, const std::string& text) {
    std::string plain;
    return decrypt(text, plain) ? plain : "<false>";
}

#if defined(_WIN32)
void loadDecryptUnload(const std::string& keyFile, const std::string& own,
                       const std::string& foreign, const std::string& plain) {
    // Set before the load, so that the fresh copy of the library finds this cycle's key file
    // whenever it reads the setting.
    QxTest::setVariable("QX_PLEMVAR_DECRYPTION_KEY_FILE", keyFile);
    HMODULE library = LoadLibraryA(QX_TEST_LIBRARY_FILE);
    expect(library != nullptr, "LoadLibrary");
    // expect only counts the failure, so this return is what keeps a null module from
    // GetProcAddress and FreeLibrary.
    if (library == nullptr)
        return;
    const auto decrypt =
        reinterpret_cast<Decrypt>(reinterpret_cast<void*>(GetProcAddress(library, decryptSymbol)));
    expect(decrypt != nullptr, "GetProcAddress decrypt");
    if (decrypt != nullptr) {
        expect(outcome(decrypt, own) == plain, "decrypts with the deployed key");
        expect(outcome(decrypt, foreign) == "<false>", "refuses the other key's text");
    }
    expect(FreeLibrary(library) != 0, "FreeLibrary");
    HMODULE still = nullptr;
    // Returns zero when no such module is loaded. The flag keeps the query from taking a
    // reference, so the check itself cannot hold the library in memory.
    expect(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, QX_TEST_LIBRARY_FILE,
                              &still) == 0,
           "the library is really unloaded");
}
#else
void loadDecryptUnload(const std::string& keyFile, const std::string& own,
                       const std::string& foreign, const std::string& plain) {
    QxTest::setVariable("QX_PLEMVAR_DECRYPTION_KEY_FILE", keyFile);
    // RTLD_NOW resolves every undefined function at once, so a missing dependency fails here and
    // not in the middle of a decryption. RTLD_LOCAL keeps the library's symbols out of the scope
    // of later loads.
    void* library = dlopen(QX_TEST_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    expect(library != nullptr, "dlopen");
    if (library == nullptr)
        return;
    const auto decrypt = reinterpret_cast<Decrypt>(dlsym(library, decryptSymbol));
    expect(decrypt != nullptr, "dlsym decrypt");
    if (decrypt != nullptr) {
        expect(outcome(decrypt, own) == plain, "decrypts with the deployed key");
        expect(outcome(decrypt, foreign) == "<false>", "refuses the other key's text");
    }
    expect(dlclose(library) == 0, "dlclose");
    // RTLD_NOLOAD yields a handle only when the library is still resident, so null shows that
    // dlclose dropped the last reference. If it stayed resident, the next cycle would meet the old
    // statics and test no reload.
    expect(dlopen(QX_TEST_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD) == nullptr,
           "the library is really unloaded");
}
#endif

} // namespace

int main() {
    // Declared first and so destroyed last: the key files exist through both cycles.
    const QxTest::TempDir dir;
    const QxTest::PkeyPtr first = QxTest::generateRsaKey(1024);
    const QxTest::PkeyPtr second = QxTest::generateRsaKey(1024);
    const std::string firstFile = QxTest::writeFile(
        dir.file("first.pem"), QxTest::encodePrivateKey(first.get(), QxTest::KeyFormat::pemPkcs8));
    // The second key is DER in PKCS#1 where the first is PEM in PKCS#8, so the reload also changes
    // the format to be read.
    const std::string secondFile =
        QxTest::writeFile(dir.file("second.pem"),
                          QxTest::encodePrivateKey(second.get(), QxTest::KeyFormat::derPkcs1));
    const std::string forFirst = QxTest::toBase64(QxTest::encryptOaep(first.get(), "first"));
    const std::string forSecond = QxTest::toBase64(QxTest::encryptOaep(second.get(), "second"));

    loadDecryptUnload(firstFile, forFirst, forSecond, "first");
    // The roles are swapped: forFirst, decrypted a moment ago, must now be refused, which would
    // fail if the first key had outlived the unload.
    loadDecryptUnload(secondFile, forSecond, forFirst, "second");
    std::puts(problems == 0 ? "load, decrypt, unload, reload: OK" : "FAILED");
    return problems == 0 ? 0 : 1;
}
