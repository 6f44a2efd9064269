#include "checkKey.h"

#include "toolSupport.h"

#include "cipher/keyAdvice.h"
#include "cipher/keyFile.h"
#include "cipher/lowLevelRsa.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <memory>
#include <string>

namespace Qx {
namespace PlemvarTools {

namespace {

// Below this the key is still read and used, but no longer advisable for new deployments.
constexpr int advisedBits = 2048;

struct OpensslStringFree {
    void operator()(char* text) const noexcept { OPENSSL_free(text); }
};

} // namespace

int checkKeySetting(const char* program) {
    const std::string path = PlemvarDecrypt::configuredKeyPath();
    const PlemvarDecrypt::LoadedKey key = PlemvarDecrypt::loadKey(path);
    if (!key.status.ok()) {
        complain(program, "key not usable: " + key.status.reason);
        return exitFailed;
    }

    QX_LOW_LEVEL_RSA_BEGIN
    const int bits = RSA_bits(key.rsa.get());
    const BIGNUM* exponent = RSA_get0_e(key.rsa.get());
    QX_LOW_LEVEL_RSA_END
    const std::unique_ptr<char, OpensslStringFree> exponentText(BN_bn2dec(exponent));
    if (!exponentText) {
        complain(program, "out of memory");
        return exitFailed;
    }

    std::printf("key OK: %s, RSA %d bits, e=%s\n", path.c_str(), bits, exponentText.get());
    // Whether a file can be opened depends on who asks: a check as root says little about a
    // service that runs as another user.
    std::printf("checked as %s; a service that runs as another user may still be refused: "
                "check as that user with: runuser -u USER -- %s --check-key\n",
                PlemvarDecrypt::identityText(PlemvarDecrypt::platform::processIdentity()).c_str(),
                program);
    if (bits < advisedBits)
        std::fprintf(stderr,
                     "%s: warning: a %d-bit key is weak; make a key of %d bits or more for new "
                     "deployments\n",
                     program, bits, advisedBits);
    return finishOutput(program) ? exitOk : exitFailed;
}

} // namespace PlemvarTools
} // namespace Qx
