// SPDX-License-Identifier: Apache-2.0
#include "checkKey.h"

#include "senderBlock.h"
#include "toolSupport.h"

#include "Qx/PlemvarDecrypt.h"
#include "cipher/openssl.h"
#include "explain/keyAdvice.h"
#include "explain/lookups.h"
#include "explain/refusalText.h"
#include "explain/shellWords.h"
#include "keyfile/keyFile.h"
#include "keyfile/keySetting.h"
#include "platform/keyFileAccess.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cstdio>
#include <exception>
#include <string>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace Qx {
namespace PlemvarTools {

namespace {

// Below this the key is still read and used, but no longer advisable for new deployments.
constexpr int advisedBits = 2048;

// The trial text's length, where the key holds that much.
constexpr std::size_t trialLength = 16;

using PlemvarDecrypt::Owned;
using PlemvarDecrypt::PkeyPtr;

std::string opensslReason() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0)
        return "no reason given";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// The key's public half alone, as a sender has it.
PkeyPtr publicHalf(const RSA* rsa) {
    const BIGNUM* n = nullptr;
    const BIGNUM* e = nullptr;
    QX_OPENSSL_DEPRECATED_BEGIN
    RSA_get0_key(rsa, &n, &e, nullptr);
    QX_OPENSSL_DEPRECATED_END
    const Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> build(OSSL_PARAM_BLD_new());
    if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e) != 1)
        return nullptr;
    const Owned<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(build.get()));
    const Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* pkey = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return PkeyPtr(pkey);
}

// One random text, encrypted as a sender encrypts it and decrypted through the library's export
// in this process, as a host decrypts it. Empty when it came back whole; otherwise why not.
std::string trialRoundTrip(const RSA* rsa) {
    const PkeyPtr key = publicHalf(rsa);
    if (!key)
        return "its public half cannot be set up: " + opensslReason();
    const auto room = static_cast<std::size_t>(EVP_PKEY_get_size(key.get())) - 42;
    std::string plain(room < trialLength ? room : trialLength, '\0');
    if (plain.empty())
        return "its modulus leaves no room for any plaintext in an RSA-OAEP block";
    if (RAND_bytes(reinterpret_cast<unsigned char*>(plain.data()),
                   static_cast<int>(plain.size())) != 1)
        return "no random trial text: " + opensslReason();
    for (char& c : plain) // the call hands back text up to a zero byte
        c = c == '\0' ? '\x01' : c;

    const SenderBlock block = encryptAsSender(key.get(), plain);
    if (block.failed == SenderStep::setUp || block.failed == SenderStep::size)
        return "OpenSSL here refuses RSA-OAEP with SHA-1 for it (" + opensslReason() +
               "); see its configuration (OPENSSL_CONF)";
    if (block.failed == SenderStep::encrypt)
        return "a trial text cannot be encrypted with it: " + opensslReason();
    const std::string& text = block.text;

    std::string back;
    try {
        if (PlemvarDecrypt::decrypt(text, back) && back == plain)
            return {};
    } catch (const std::exception& error) {
        return std::string("the library's call failed on a trial text: ") + error.what();
    }
    return "a trial text encrypted with its public half does not decrypt through the library: "
           "its primes may not be prime, or OpenSSL's configuration here (OPENSSL_CONF) refuses "
           "the operation";
}

bool sameFacts(const PlemvarDecrypt::platform::FileFacts& first,
               const PlemvarDecrypt::platform::FileFacts& second) {
    return first.device == second.device && first.identity == second.identity &&
           first.size == second.size && first.mode == second.mode && first.owner == second.owner &&
           first.group == second.group && first.modified == second.modified &&
           first.changed == second.changed;
}

bool sameKey(const RSA* first, const RSA* second) {
    const BIGNUM* n[2] = {};
    const BIGNUM* e[2] = {};
    const BIGNUM* d[2] = {};
    QX_OPENSSL_DEPRECATED_BEGIN
    RSA_get0_key(first, &n[0], &e[0], &d[0]);
    RSA_get0_key(second, &n[1], &e[1], &d[1]);
    QX_OPENSSL_DEPRECATED_END
    return BN_cmp(n[0], n[1]) == 0 && BN_cmp(e[0], e[1]) == 0 && BN_cmp(d[0], d[1]) == 0;
}

// The library reads the file again for the trial: whether it may have found another file, another
// key or a refusal there than the tool did. `before`: the file's facts before the tool read it,
// where they could be had; `taken`: the key the tool read. The facts catch a file renamed into
// place or rewritten; the key read again catches a rewrite within one tick of the clock.
bool changedWhileChecked(const std::string& path, const PlemvarDecrypt::platform::FileFacts* before,
                         const RSA* taken) {
    PlemvarDecrypt::platform::FileFacts now;
    if (!before || PlemvarDecrypt::platform::lookUp(path, now) != 0 || !sameFacts(*before, now))
        return true;
    const PlemvarDecrypt::LoadedKey again = PlemvarDecrypt::loadKey(path);
    return !again.status.ok() || !sameKey(taken, again.rsa.get());
}

} // namespace

int checkKeySetting(const char* program, [[maybe_unused]] const std::string* keyOption) {
    const std::string path = PlemvarDecrypt::configuredKeyPath();
    PlemvarDecrypt::platform::FileFacts before;
    const bool beforeKnown = PlemvarDecrypt::platform::lookUp(path, before) == 0;
    const PlemvarDecrypt::LoadedKey key = PlemvarDecrypt::loadKey(path);
    if (!key.status.ok()) {
        complain(program, "key not usable: " + PlemvarExplain::refusalText(key.status));
        return exitFailed;
    }
    if (const std::string why = trialRoundTrip(key.rsa.get()); !why.empty()) {
        if (changedWhileChecked(path, beforeKnown ? &before : nullptr, key.rsa.get()))
            complain(program,
                     "key not checked: " + path + " changed while it was checked; check it again");
        else
            complain(program, "key not usable: " + path + ": " + why);
        return exitFailed;
    }

    QX_OPENSSL_DEPRECATED_BEGIN
    const int bits = RSA_bits(key.rsa.get());
    const BIGNUM* exponent = RSA_get0_e(key.rsa.get());
    QX_OPENSSL_DEPRECATED_END
    const Owned<char, PlemvarDecrypt::opensslFree> exponentText(BN_bn2dec(exponent));
    if (!exponentText) {
        complain(program, "out of memory");
        return exitFailed;
    }

    report("key OK: " + path + ", RSA " + std::to_string(bits) + " bits, e=" + exponentText.get());
#if !defined(_WIN32)
    // Whether a file can be opened depends on who asks: a check as root says little about a
    // service that runs as another user, while any other user can only have checked as itself.
    // (On Windows the file's ACL decides, which is not read.)
    const std::string identity = PlemvarExplain::identityText(PlemvarExplain::processIdentity());
    if (geteuid() == 0) {
        // A path no command can show safely is left for the user to fill in.
        const std::string again = !keyOption ? std::string()
                                  : PlemvarExplain::writableInCommand(*keyOption)
                                      ? " --key " + PlemvarExplain::shellPath(*keyOption)
                                      : std::string(" --key FILE");
        report("checked as " + identity +
               "; a service that runs as another user may still be refused: check as that user "
               "with: runuser -u USER -- " +
               program + " --check-key" + again);
    } else {
        report("checked as " + identity);
    }
#endif
    if (bits < advisedBits)
        complain(program, "warning: a key of " + std::to_string(bits) +
                              " bits is weak; make a key of " + std::to_string(advisedBits) +
                              " bits or more for new deployments");
    return finishOutput(program) ? exitOk : exitFailed;
}

} // namespace PlemvarTools
} // namespace Qx
