// SPDX-License-Identifier: Apache-2.0
// A key deployed for one lifecycle host process, and its texts. The key file goes into a folder
// that the test makes and removes: a host that exits while calling leaves nothing to clean up.
#ifndef QX_TEST_LIFE_KEY_H
#define QX_TEST_LIFE_KEY_H

#include "support/environment.h"
#include "support/files.h"
#include "support/testKeys.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace QxTest {

class LifeKey {
public:
    // Writes the key file into `folder` and names it in the key setting.
    explicit LifeKey(const std::string& folder) : key_(generateRsaKey(1024)) {
        const std::string path = writeFile(folder + "/decryption-key.pem",
                                           encodePrivateKey(key_.get(), KeyFormat::pemPkcs8));
        setVariable("QX_PLEMVAR_DECRYPTION_KEY_FILE", path);
    }

    std::string cipherTextFor(const std::string& plain) const {
        return toBase64(encryptOaep(key_.get(), plain));
    }

private:
    PkeyPtr key_;
};

// Reports a broken expectation and ends the host with status 1.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    std::fflush(stderr);
    std::_Exit(1);
}

} // namespace QxTest

#endif
