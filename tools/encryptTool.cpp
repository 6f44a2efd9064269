// SPDX-License-Identifier: Apache-2.0
// qx-plemvar-encrypt: the sender side on the command line. Encrypts texts for a host with the
// public half of its key, exactly as the host's library expects them: RSA-OAEP with SHA-1,
// MGF1-SHA1 and an empty label, as unpadded standard base64.
#include "publicKeyFile.h"
#include "senderBlock.h"
#include "toolSupport.h"

#include "cipher/wipe.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace Qx::PlemvarTools;
using Qx::PlemvarDecrypt::WipeOnExit;

constexpr const char* program = "qx-plemvar-encrypt";

// OAEP takes two SHA-1 lengths and two bytes of every block.
constexpr std::size_t oaepOverhead = 2 * 20 + 2;

constexpr const char* usage = "usage: qx-plemvar-encrypt --public-key FILE [--] [TEXT...]\n";

void printHelp() {
    std::printf(
        "%s\n"
        "Encrypts each TEXT for the host whose public key is in FILE, or, without TEXT\n"
        "arguments, all of standard input as one text (a final line break included). Each is\n"
        "printed on a line of its own as the host's QxPlemvarDecrypt10 library takes it: the\n"
        "unpadded standard base64 of one RSA-OAEP block (SHA-1, MGF1-SHA1, empty label).\n"
        "\n"
        "Options come before the texts; pass texts after --: the first text ends the options.\n"
        "\n"
        "Options:\n"
        "  --public-key FILE  the host's RSA public key: PEM or DER, SubjectPublicKeyInfo\n"
        "                     (openssl pkey -pubout) or PKCS #1. A private key file is taken\n"
        "                     too, and only its public half used.\n"
        "  -h, --help         print this text (alone)\n"
        "  --version          print the version (alone)\n"
        "  --                 end of options: what follows is texts, at least one, even where\n"
        "                     one starts with \"-\"\n"
        "\n"
        "A text holds 1 to k - 42 bytes for a key of k bytes: 86 for 1024 bits, 214 for 2048.\n"
        "It may not hold a zero byte: the host's plaintext would end there.\n"
        "\n"
        "Exit status:\n"
        "  0  every text was encrypted\n"
        "  1  the key file or a text was refused (nothing is printed then), or output failed;\n"
        "     standard error says why\n"
        "  2  the command line was not understood\n",
        usage);
}

const Tool tool{
    program, usage, printHelp,
    withCommonFlags({.flags = {}, .valued = {"--public-key"}, .alone = {}, .leading = {}})};

std::string opensslError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown OpenSSL failure";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// One RSA-OAEP block of `plain` as unpadded standard base64; empty, after saying why, on failure.
std::string encryptText(EVP_PKEY* key, std::string_view plain) {
    SenderBlock block = encryptAsSender(key, plain);
    if (block.failed == SenderStep::setUp)
        complain(program, "cannot set up RSA-OAEP: " + opensslError());
    else if (block.failed != SenderStep::none)
        complain(program, "cannot encrypt: " + opensslError());
    return std::move(block.text);
}

struct Text {
    std::string name;       // for messages: "text 2", "standard input"
    std::string_view bytes; // all of it, or its start where it is longer than any key takes
    std::size_t length = 0; // all of it
};

// Why `text` cannot go to the host, or empty when it can.
std::string refusal(const Text& text, std::size_t maxLength, int bits) {
    if (text.length > maxLength)
        return text.name + " is " + std::to_string(text.length) + " bytes, but this " +
               std::to_string(bits) + "-bit key takes at most " + std::to_string(maxLength) +
               " bytes";
    if (text.length == 0)
        return text.name + " is empty: the host reports an empty plaintext as a failure";
    if (const std::size_t zero = text.bytes.find('\0'); zero != std::string_view::npos)
        return text.name + " holds a zero byte at byte " + std::to_string(zero + 1) +
               ": the host's plaintext would end there";
    return {};
}

// All of standard input, of which at most `keep` bytes are stored in `input` (reserved up front,
// so that no copy of the text is left behind by a reallocation); `length` counts them all.
// False, after saying so, when it cannot be read.
bool readInput(std::string& input, std::size_t keep, std::size_t& length) {
    input.reserve(keep);
    length = 0;
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) {
        if (input.size() < keep)
            input.append(chunk, std::min(got, keep - input.size()));
        length += got;
    }
    OPENSSL_cleanse(chunk, sizeof chunk);
    if (std::ferror(stdin)) {
        complain(program, std::string("cannot read standard input: ") + std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    CommandLine line;
    if (const std::optional<int> done = startTool(tool, argc, argv, line))
        return *done;
    // Standard input is read only where nothing says that texts follow.
    if (line.ended && line.operands.empty())
        return usageError(tool, "no text after --");
    if (!line.options.count("--public-key"))
        return usageError(tool, "--public-key FILE is needed: the host's public key");

    const PublicKey key = readPublicKey(line.options.at("--public-key"));
    if (!key.pkey) {
        complain(program, key.reason);
        return exitFailed;
    }
    const std::size_t blockSize = static_cast<std::size_t>(EVP_PKEY_get_size(key.pkey.get()));
    const int bits = EVP_PKEY_get_bits(key.pkey.get());
    if (blockSize <= oaepOverhead) {
        complain(program, "this " + std::to_string(bits) + "-bit key is too small for RSA-OAEP");
        return exitFailed;
    }
    const std::size_t maxLength = blockSize - oaepOverhead;

    std::string input;
    const WipeOnExit wipeInput(input);
    std::vector<Text> texts;
    if (line.operands.empty()) {
        std::size_t length = 0;
        if (!readInput(input, maxLength + 1, length))
            return exitFailed;
        texts.push_back({"standard input", input, length});
    } else {
        for (std::size_t i = 0; i < line.operands.size(); ++i)
            texts.push_back(
                {"text " + std::to_string(i + 1), line.operands[i], line.operands[i].size()});
    }

    // Every text is checked before any is encrypted: a refused one leaves no partial output.
    bool refused = false;
    for (const Text& text : texts)
        if (const std::string reason = refusal(text, maxLength, bits); !reason.empty()) {
            complain(program, reason);
            refused = true;
        }
    if (refused)
        return exitFailed;

    std::string output;
    for (const Text& text : texts) {
        const std::string cipherText = encryptText(key.pkey.get(), text.bytes);
        if (cipherText.empty())
            return exitFailed;
        output += cipherText;
        output += '\n';
    }
    writeAll(stdout, output);
    return finishOutput(program) ? exitOk : exitFailed;
}
