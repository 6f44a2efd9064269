// SPDX-License-Identifier: Apache-2.0
#include "deployedKey.h"

#include "support/environment.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace QxTest {

namespace {

// Generates two RSA keys before the first test, writes one to a temporary file and names that file
// in the key variable. The functions below lend out pointers that this object keeps owning, so
// they are meant for use inside tests, after SetUp.
class DeployedKey : public testing::Environment {
public:
    void SetUp() override {
        key = generateRsaKey(1024);
        other = generateRsaKey(1024);
        dir = std::make_unique<TempDir>();
        const std::string path = writeFile(dir->file("decryption-key.pem"),
                                           encodePrivateKey(key.get(), KeyFormat::pemPkcs8));
        QxTest::setVariable("QX_PLEMVAR_DECRYPTION_KEY_FILE", path);
    }
    void TearDown() override { dir.reset(); }

    PkeyPtr key, other;
    std::unique_ptr<TempDir> dir;
};

// Registered during static initialisation, before main can start the tests. GoogleTest takes
// ownership and deletes the object.
DeployedKey* const environment =
    static_cast<DeployedKey*>(testing::AddGlobalTestEnvironment(new DeployedKey));

} // namespace

const EVP_PKEY* deployedKey() {
    return environment->key.get();
}
const EVP_PKEY* otherKey() {
    return environment->other.get();
}

std::string cipherTextFor(const std::string& plain) {
    return toBase64(encryptOaep(deployedKey(), plain));
}

} // namespace QxTest
