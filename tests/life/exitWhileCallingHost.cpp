// SPDX-License-Identifier: Apache-2.0
// A host whose main returns while eight threads keep calling: the exit hook must wait for the
// call in progress, and every later call must fail without touching OpenSSL, whose own cleanup
// runs next. On Windows the system ends the threads first, one perhaps inside a call and holding
// the lock, and the hook must close without waiting for it. Any crash, hang, or ThreadSanitizer
// report fails the run.
#include "Qx/PlemvarDecrypt.h"

#include "life/lifeKey.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2)
        QxTest::fail("usage: exitWhileCallingHost FOLDER");
    const QxTest::LifeKey key(argv[1]);
    // The threads outlive main's locals, so what they read is never freed.
    const auto* texts = new std::vector<std::string>{key.cipherTextFor("first"),
                                                     key.cipherTextFor("second"), "AAAA", ""};
    auto* calls = new std::atomic<long>{0};
    for (int t = 0; t < 8; ++t) {
        std::thread([texts, calls, t] {
            for (long i = t;; ++i) {
                std::string plain;
                Qx::PlemvarDecrypt::decrypt((*texts)[static_cast<std::size_t>(i) % texts->size()],
                                            plain);
                ++*calls;
            }
        }).detach();
    }
    while (calls->load() < 200)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}
