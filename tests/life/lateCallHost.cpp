// SPDX-License-Identifier: Apache-2.0
// A call that comes in after the library's exit hook and OpenSSL's exit cleanup, or after the
// host called OPENSSL_cleanup() itself: the call must fail and touch nothing that OpenSSL freed.
// On POSIX a static object's destructor makes the late call; on Windows a DLL's process detach
// (lateCaller.h).
//   lateCallHost FOLDER keyBuilt|noKeyBuilt|hostCleanup
#include "life/lifeKey.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>

#if defined(_WIN32)
#include "life/lateCaller.h"
#else
#include "Qx/PlemvarDecrypt.h"

#include <unistd.h>
#endif

namespace {

using Decrypt = bool (*)(const std::string&, std::string&);

#if defined(_WIN32)
Decrypt openLibrary(const std::string& lateText) {
    return qxTestLateCallerOpen(QX_TEST_LIBRARY_FILE, lateText.c_str());
}
#else
std::string lateText;

// Constructed before OpenSSL is set up, so destroyed after its exit cleanup.
struct CallsWhenDestroyed {
    ~CallsWhenDestroyed() {
        std::string plain = "untouched";
        const bool refused = !Qx::PlemvarDecrypt::decrypt(lateText, plain) && plain == "untouched";
        const char* line = refused ? "late call refused\n" : "late call decrypted\n";
        if (write(STDOUT_FILENO, line, std::strlen(line)) < 0)
            _exit(2);
    }
} callsWhenDestroyed;

Decrypt openLibrary(const std::string& text) {
    lateText = text;
    return &Qx::PlemvarDecrypt::decrypt;
}
#endif

} // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        QxTest::fail("usage: lateCallHost FOLDER keyBuilt|noKeyBuilt|hostCleanup");
    const std::string mode = argv[2];
    const QxTest::LifeKey key(argv[1]);
    const std::string text = key.cipherTextFor("late");
    const Decrypt decrypt = openLibrary(text);
    if (decrypt == nullptr)
        QxTest::fail("the library loads");
    std::string plain;
    if (mode != "noKeyBuilt" && !decrypt(text, plain))
        QxTest::fail("the first call decrypts");
    if (mode == "hostCleanup") {
        OPENSSL_cleanup();
        plain = "untouched";
        if (decrypt(text, plain) || plain != "untouched")
            QxTest::fail("a call after OPENSSL_cleanup() fails");
    }
    return 0;
}
