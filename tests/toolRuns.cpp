// SPDX-License-Identifier: Apache-2.0
#include "toolRuns.h"

#include "support/files.h"

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace QxTest {

namespace {

// Turns the placeholder texts of the tests into real arguments, environment values and input, and
// starts a tool with them. expand() cuts out each {token} and replacement() makes a ciphertext or
// a zero byte of it, or hands the name on to makeKeyFile(), which writes the file into one scratch
// folder and remembers its path. The RSA keys are function-local statics, so key files and
// ciphertexts made in one process belong together. They differ from one process to the next, so an
// expected text must be expanded in the process that runs the tool.
const TempDir& scratch() {
    static const TempDir dir;
    return dir;
}

// The default mode 0600 is the private one that the key checks accept; {openKey} passes 0644 to be
// refused. Each maker below uses a file name of its own, as a shared one would overwrite another
// placeholder's file.
std::string write(const std::string& name, const std::string& bytes, mode_t mode = 0600) {
    return writeFile(scratch().file(name), bytes, mode);
}

// Gives the path for a placeholder name, making the file on first use and answering from `made`
// afterwards. Neither the lookup nor the insertion is locked, so expansion belongs on one thread.
std::string makeKeyFile(const std::string& name) {
    using F = PublicKeyFormat;
    // The table holds functions and not paths, so a test process only pays for the keys and files
    // that its own cases name.
    static const std::map<std::string, std::function<std::string()>> makers = {
        {"key",
         [] {
             return write("key.pem", encodePrivateKey(hostKey(), KeyFormat::pemPkcs8));
         }},
        {"bigKey",
         [] {
             return write("big.pem", encodePrivateKey(bigKey(), KeyFormat::pemPkcs8));
         }},
        {"openKey",
         [] {
             return write("open.pem", encodePrivateKey(hostKey(), KeyFormat::pemPkcs8), 0644);
         }},
        {"missingKey",
         [] {
             // Only the path is made. No other maker may write absent.pem, or the cases for a
             // missing key would find a file.
             return scratch().file("absent.pem");
         }},
        {"publicKey",
         [] {
             return write("public.pem", encodePublicKey(hostKey(), F::pemSpki));
         }},
        {"bigPublicKey",
         [] {
             return write("big-public.pem", encodePublicKey(bigKey(), F::pemSpki));
         }},
        {"pemPkcs1",
         [] {
             return write("public-pkcs1.pem", encodePublicKey(hostKey(), F::pemPkcs1));
         }},
        {"derSpki",
         [] {
             return write("public.der", encodePublicKey(hostKey(), F::derSpki));
         }},
        {"derPkcs1",
         [] {
             return write("public-pkcs1.der", encodePublicKey(hostKey(), F::derPkcs1));
         }},
        {"pemPkcs8",
         [] {
             return write("private.pem", encodePrivateKey(hostKey(), KeyFormat::pemPkcs8));
         }},
        {"pemPkcs1Private",
         [] {
             return write("private-pkcs1.pem", encodePrivateKey(hostKey(), KeyFormat::pemPkcs1));
         }},
        {"derPkcs8",
         [] {
             return write("private.der", encodePrivateKey(hostKey(), KeyFormat::derPkcs8));
         }},
        {"junkKey",
         [] {
             return write("junk.pem", "not a key\n");
         }},
        {"ecKey",
         [] {
             // The temporary key lives until the end of the whole expression, so the raw pointer
             // stays valid while it is encoded.
             return write("ec.pem", encodePrivateKey(generateEcKey().get(), KeyFormat::pemPkcs8));
         }},
        {"rsaPssKey",
         [] {
             return write("rsa-pss.pem", encodePrivateKey(generateRsaKey(1024, 2, "RSA-PSS").get(),
                                                          KeyFormat::pemPkcs8));
         }},
        {"encryptedKey",
         [] {
             return write("encrypted.pem",
                          encodeEncryptedPrivateKey(hostKey(), KeyFormat::pemPkcs8));
         }},
        {"quotedEncryptedKey",
         [] {
             return write("encrypted key's.pem",
                          encodeEncryptedPrivateKey(hostKey(), KeyFormat::pemPkcs8));
         }},
        {"compositeKey",
         [] {
             return write("composite.pem",
                          encodePrivateKey(compositePrimeRsaKey().get(), KeyFormat::pemPkcs1));
         }},
        {"noRoomKey",
         [] {
             // Two primes of 168 bits give a modulus of up to 336 bits, which is 42 bytes. OAEP
             // with SHA-1 takes 2 * 20 + 2 = 42 bytes itself, so nothing is left for a plaintext.
             // The loop repeats until the size is exactly that.
             PkeyPtr key;
             do
                 key = smallRsaKey(168);
             while (EVP_PKEY_get_size(key.get()) != 42);
             return write("no-room.pem", encodePrivateKey(key.get(), KeyFormat::pemPkcs1));
         }},
        {"nestedKey",
         [] {
             return write("nested.der",
                          wrappedInPkcs8(encodePrivateKey(hostKey(), KeyFormat::derPkcs8)));
         }},
        {"controlKey",
         [] {
             return write("line\nbreak\x1b[31m.pem",
                          encodePrivateKey(hostKey(), KeyFormat::pemPkcs8));
         }},
        {"fifo",
         []() -> std::string {
             const std::string path = scratch().file("fifo");
#if defined(_WIN32)
             // This branch only throws, which is why the lambda spells out its return type:
             // deduced, it would be void here.
             throw std::runtime_error("no FIFOs on Windows");
#else
             // mkfifo fails where the path already exists, so this relies on `made` to run it once
             // per process.
             if (mkfifo(path.c_str(), 0600) != 0)
                 throw std::runtime_error("mkfifo failed");
             return path;
#endif
         }},
        {"folder",
         [] {
             return scratch().path();
         }},
        {"fipsOnlyConfig",
         [] {
             // With fips=yes as the default property, OpenSSL fetches only implementations marked
             // so, and those of its default provider for RSA are not. A tool started with this
             // file as OPENSSL_CONF is refused the operation although the key is good.
             return write("fips-only.cnf", "openssl_conf = openssl_init\n"
                                           "[openssl_init]\n"
                                           "alg_section = evp_properties\n"
                                           "[evp_properties]\n"
                                           "default_properties = fips=yes\n");
         }},
    };
    // Paths already handed out: {key} in an argument and {key} in an expected message must be the
    // same file.
    static std::map<std::string, std::string> made;
    if (const auto found = made.find(name); found != made.end())
        return found->second;
    const auto maker = makers.find(name);
    if (maker == makers.end())
        throw std::invalid_argument("no placeholder {" + name + "}");
    // The right side of an assignment is evaluated first, so a maker that throws leaves no empty
    // path behind in `made`.
    return made[name] = maker->second();
}

std::string replacement(const std::string& token) {
    // Split at the first colon, so the plaintext may hold more of them. It cannot hold "}", where
    // expand() ends the token.
    const std::size_t colon = token.find(':');
    if (colon != std::string::npos) {
        const std::string kind = token.substr(0, colon);
        const std::string plain = token.substr(colon + 1);
        if (kind == "ct")
            return toBase64(encryptOaep(hostKey(), plain));
        if (kind == "bigct")
            return toBase64(encryptOaep(bigKey(), plain));
        // Well-formed and as long as a {ct:...} text, 171 characters, so only the key is wrong.
        if (kind == "other")
            return toBase64(encryptOaep(otherKey(), plain));
        if (kind == "padded")
            return toBase64(encryptOaep(hostKey(), plain), true);
        throw std::invalid_argument("no placeholder {" + token + "}");
    }
    // Built by count, because a string made from the literal "\0" would be empty.
    if (token == "nul")
        return std::string(1, '\0');
    return makeKeyFile(token);
}

} // namespace

const EVP_PKEY* hostKey() {
    static const PkeyPtr key = generateRsaKey(1024);
    return key.get();
}
const EVP_PKEY* bigKey() {
    static const PkeyPtr key = generateRsaKey(2048);
    return key.get();
}
const EVP_PKEY* otherKey() {
    // The same size as hostKey(), so that a text made for it cannot be told apart by its length.
    static const PkeyPtr key = generateRsaKey(1024);
    return key.get();
}

// Goes over the text once and does not look at replacements again. For "a{nul}b", open is 1 and
// close is 5, the token is the 3 characters from 2, and the search goes on at 6. A "{" with no "}"
// after it is copied as it stands.
std::string expand(const std::string& text) {
    std::string out;
    std::size_t at = 0;
    while (true) {
        const std::size_t open = text.find('{', at);
        const std::size_t close = open == std::string::npos ? open : text.find('}', open);
        if (close == std::string::npos)
            return out + text.substr(at);
        out += text.substr(at, open - at) + replacement(text.substr(open + 1, close - open - 1));
        at = close + 1;
    }
}

namespace {

std::vector<std::string> expandedArgv(const std::string& tool,
                                      const std::vector<std::string>& args) {
    std::vector<std::string> argv{tool};
    for (const std::string& arg : args)
        argv.push_back(expand(arg));
    return argv;
}

Environment expandedEnvironment(const Environment& environment) {
    // std::nullopt removes the variable from the child. The loop comes after it, so a case that
    // sets the variable wins.
    Environment env{{"QX_PLEMVAR_DECRYPTION_KEY_FILE", std::nullopt}};
    for (const auto& [name, value] : environment)
        env[name] = value ? std::optional<std::string>(expand(*value)) : std::nullopt;
    return env;
}

} // namespace

ProcessResult runTool(const std::string& tool, const std::vector<std::string>& args,
                      const Environment& environment, const std::string& input) {
    // The input is expanded too, so braces meant literally cannot be sent through here.
    return runProcess(expandedArgv(tool, args), expandedEnvironment(environment), expand(input));
}

#if !defined(_WIN32)
ProcessResult runTool(OutputTo output, const std::string& tool,
                      const std::vector<std::string>& args, const std::string& input) {
    // The empty environment still removes the key variable, so a key reaches the tool only by its
    // arguments.
    return runProcess(expandedArgv(tool, args), expandedEnvironment({}), expand(input), output);
}
#endif

// A last line without a line end still counts, a final "\n" adds no empty line, and a "\r" stays
// on its line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

} // namespace QxTest
