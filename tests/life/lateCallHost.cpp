// SPDX-License-Identifier: Apache-2.0
// A static object's destructor calls in after OpenSSL's exit cleanup, or after the host called
// OPENSSL_cleanup() itself: the call must fail and touch nothing that OpenSSL freed.
//   lateCallHost FOLDER keyBuilt|noKeyBuilt|hostCleanup
#include "Qx/PlemvarDecrypt.h"

#include "life/lifeKey.h"

#include <openssl/crypto.h>

#include <unistd.h>

#include <cstring>
#include <string>

namespace {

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

} // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        QxTest::fail("usage: lateCallHost FOLDER keyBuilt|noKeyBuilt|hostCleanup");
    const std::string mode = argv[2];
    const QxTest::LifeKey key(argv[1]);
    lateText = key.cipherTextFor("late");
    std::string plain;
    if (mode != "noKeyBuilt" && !Qx::PlemvarDecrypt::decrypt(lateText, plain))
        QxTest::fail("the first call decrypts");
    if (mode == "hostCleanup") {
        OPENSSL_cleanup();
        plain = "untouched";
        if (Qx::PlemvarDecrypt::decrypt(lateText, plain) || plain != "untouched")
            QxTest::fail("a call after OPENSSL_cleanup() fails");
    }
    return 0;
}
