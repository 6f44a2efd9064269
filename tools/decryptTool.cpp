// SPDX-License-Identifier: Apache-2.0
// qx-plemvar-decrypt: the host side on the command line. Texts are decrypted through the
// library's one export, linked as any host links it; only --check-key reads the key file itself,
// with the same reader the library uses, to say why a key is or is not usable.
#include "Qx/PlemvarDecrypt.h"

#include "checkKey.h"
#include "lineEnds.h"
#include "textDiagnosis.h"
#include "toolSupport.h"

#include "cipher/openssl.h"
#include "cipher/wipe.h"
#include "explain/refusalText.h"
#include "explain/visibleText.h"
#include "keyfile/keyFile.h"
#include "keyfile/keySetting.h"

#include <boost/archive/iterators/dataflow_exception.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace Qx::PlemvarTools;
namespace Decrypt = Qx::PlemvarDecrypt;

constexpr const char* program = "qx-plemvar-decrypt";

// Far beyond the longest ciphertext text (2731 characters for a 16384-bit key), so that one
// endless line cannot take all memory.
constexpr std::size_t maxLineLength = 64 * 1024;

constexpr const char* usage = "usage: qx-plemvar-decrypt [--key FILE] [-0] [--] [CIPHERTEXT...]\n"
                              "       qx-plemvar-decrypt --check-key [--key FILE]\n";

void printHelp() {
    std::printf(
        "%s\n"
        "Decrypts texts that a sender encrypted for this host, through the QxPlemvarDecrypt10\n"
        "library, as a host application does. A CIPHERTEXT is the unpadded standard base64 of one\n"
        "RSA-OAEP block (SHA-1, MGF1-SHA1, empty label). Without CIPHERTEXT arguments each line\n"
        "of standard input is one, its trailing CR or LF removed. Each plaintext is printed on a\n"
        "line of its own, in order, as it is. A text that does not decrypt leaves an empty line\n"
        "in its place, so that output line N belongs to text N, and is named on standard error\n"
        "with the reason. So is a plaintext that holds a line break, which would take more than\n"
        "one line: LF or CR, or any other character that common line readers end a line at (VT,\n"
        "FF, FS, GS, RS, and NEL, LS and PS, in UTF-8 or a lone 0x85 byte). It is not printed,\n"
        "unless -0 is given. On a terminal, a plaintext that holds terminal controls or invisible\n"
        "characters is shown with each of their bytes as \\xNN, and standard error says so;\n"
        "redirect standard output to a file or a pipe for its bytes as they are.\n"
        "\n"
        "Options come before the ciphertexts; pass ciphertexts after --, so that none is taken\n"
        "for an option: the first ciphertext ends the options.\n"
        "\n"
        "Options:\n"
        "  --key FILE   use the private key in FILE: sets the key setting below for this\n"
        "               process, so that the environment variable is not needed\n"
        "  -0, --null   end each plaintext (and each failure's empty one) with a zero byte\n"
        "               instead of a line break, so that a plaintext may hold line breaks\n"
        "  --check-key  decrypt nothing but a trial text: read the key setting as the library\n"
        "               does, decrypt a text made with the key's public half through the\n"
        "               library, and tell whether the key is usable: the file, the key size,\n"
        "               the public exponent and (not on Windows) whom it checked as. Nothing\n"
        "               of the key itself is printed. Run it as the host's user.\n"
        "  -h, --help   print this text (alone)\n"
        "  --version    print the version (alone)\n"
        "  --           end of options: what follows is ciphertexts, at least one\n"
        "\n"
        "The key setting: the library reads its private key once per process from the file named\n"
        "by the environment variable %s or, where that is unset or empty, from\n"
        "  %s\n"
        "It must be private to the host: chmod 600 owned by the host's user, or chmod 640 owned\n"
        "by root with the host's group (not checked on Windows). The rule, the key formats and\n"
        "every refusal are in key-file.md among the library's documents (docs/), the ways to\n"
        "deploy a key in deploying.md.\n"
        "\n"
        "Exit status:\n"
        "  0  every text decrypted (with --check-key: the key is usable)\n"
        "  1  some text did not decrypt, or input or output failed (with --check-key: the key\n"
        "     is not usable); standard error says which and why\n"
        "  2  the command line was not understood\n",
        usage, Decrypt::keyFileVariable, Decrypt::defaultKeyPath().c_str());
}

const Tool tool{program, usage, printHelp,
                withCommonFlags({.flags = {"--check-key", "-0", "--null"},
                                 .valued = {"--key"},
                                 .alone = {},
                                 .leading = {"--check-key"}})};

// Whether a text is one of the options, given after the first ciphertext.
bool isOption(const std::string& text) {
    const std::string name = text.substr(0, text.find('='));
    return tool.options.flags.count(name) || tool.options.valued.count(name);
}

void setKeyFile(const std::string& path) {
#if defined(_WIN32)
    _putenv_s(Decrypt::keyFileVariable, path.c_str());
#else
    setenv(Decrypt::keyFileVariable, path.c_str(), 1);
#endif
}

class Decryptor {
public:
    // `separator` ends each plaintext: a line break, or a zero byte for plaintexts that hold
    // line breaks. On a `terminal`, plaintexts are shown as the messages show bytes from outside.
    Decryptor(char separator, bool terminal) : separator_(separator), terminal_(terminal) {}

    // Decrypts text number `position` (from 1) and prints its plaintext, or an empty line and
    // the reason on standard error. Consecutive texts that fail as the pieces of one wrapped
    // text are told as one, once the last piece has come.
    void decryptText(std::size_t position, const std::string& text, bool tooLong = false) {
        ++count_;
        std::string why;
        const bool decrypted = decryptOne(text, tooLong, why);
        if (!decrypted)
            ++failures_;
        if (decrypted || !baseDecrypts_) {
            tellHeld();
            if (!why.empty()) // a decrypted text's note, after the texts before it
                tell(position, why);
            return;
        }
        if (!wrapped_->continues(position, text)) {
            tellHeld(); // and then perhaps the first piece of another
            if (!wrapped_->continues(position, text)) {
                tell(position, why);
                return;
            }
        }
        hold(position, text, why);
        if (wrapped_->closed()) // a last piece, shorter than the others
            tellHeld();
    }

    int finish() {
        tellHeld();
        const bool written = finishOutput(program);
        if (failures_ > 0) {
            complain(program, std::to_string(failures_) + " of " + std::to_string(count_) +
                                  " texts did not decrypt");
            return exitFailed;
        }
        return written ? exitOk : exitFailed;
    }

private:
    // Prints the plaintext, or the empty line of a failure with `why` set; true when decrypted,
    // with `why` then set where there is something to say about what was printed.
    // baseDecrypts_ tells afterwards whether the text was base64 that did not decrypt with a
    // usable key: only such texts may be pieces of a wrapped one.
    bool decryptOne(const std::string& text, bool tooLong, std::string& why) {
        baseDecrypts_ = false;
        std::string plain;
        const Decrypt::WipeOnExit wipePlain(plain);
        try {
            if (tooLong)
                why = "too long to be a ciphertext (more than " + std::to_string(maxLineLength) +
                      " characters)";
            else if (text.empty())
                why = "empty";
            else if (text.find('\0') != std::string::npos)
                why = "not valid base64: it holds a zero byte";
            else if (isOption(text))
                why = "not valid base64: it is the option " + text.substr(0, text.find('=')) +
                      ", which comes before the first ciphertext to be one";
            else if (Decrypt::decrypt(text, plain)) {
                // A line end of its own, to any reader, would forge the lines of the texts
                // after it.
                if (const std::optional<LineEnd> end =
                        separator_ == '\n' ? firstLineEnd(plain) : std::nullopt) {
                    why = "decrypted, but its plaintext holds " + end->said +
                          ", which would take more than its one line: not printed; -0 prints "
                          "plaintexts ended by zero bytes instead";
                } else {
                    why = printPlain(plain);
                    // Decrypted, yet nothing to show: not to be taken for a failure's empty line.
                    if (plain.empty())
                        why = "decrypted, but its plaintext begins with a zero byte, so the call "
                              "hands back an empty text";
                    return true;
                }
            } else {
                why = notDecrypted(text);
                baseDecrypts_ = keyUsable_;
            }
        } catch (const boost::archive::iterators::dataflow_exception& error) {
            why = std::string("not valid base64: ") + error.what();
            if (const std::string fault = base64Fault(text); !fault.empty())
                why += ": " + fault;
        } catch (const std::bad_alloc&) {
            why = "out of memory";
        }
        writeAll(stdout, std::string_view(&separator_, 1));
        std::fflush(stdout);
        return false;
    }

    // A terminal would obey a plaintext's controls (move the cursor over other texts' lines,
    // set its title) or hide its invisible characters: there it is shown as visible() shows it,
    // and the note that says so returned.
    std::string printPlain(const std::string& plain) {
        if (terminal_ && !Qx::PlemvarExplain::allVisible(plain)) {
            std::string shown = Qx::PlemvarExplain::visible(plain);
            const Decrypt::WipeOnExit wipeShown(shown);
            writeAll(stdout, shown);
            writeAll(stdout, std::string_view(&separator_, 1));
            std::fflush(stdout);
            return "its plaintext holds terminal controls or invisible characters: shown with "
                   "each of their bytes as \\xNN, since standard output is a terminal; redirect "
                   "standard output to a file or a pipe for its bytes as they are";
        }
        writeAll(stdout, plain);
        writeAll(stdout, std::string_view(&separator_, 1));
        std::fflush(stdout);
        return {};
    }

    void tell(std::size_t position, const std::string& why) {
        complain(program, "text " + std::to_string(position) + ": " + why);
    }

    void hold(std::size_t position, const std::string& text, const std::string& why) {
        wrapped_->add(position, text);
        held_.push_back({position, why});
    }

    // The held failures are told: as one wrapped text where they make up one, otherwise each
    // as the text of its own that it is.
    void tellHeld() {
        if (wrapped_ && wrapped_->complete()) {
            std::string plain;
            const Decrypt::WipeOnExit wipePlain(plain);
            bool joinedDecrypts = false;
            try {
                joinedDecrypts = Decrypt::decrypt(wrapped_->joined(), plain);
            } catch (const std::exception&) {
            }
            complain(program, wrapped_->describe(joinedDecrypts));
        } else {
            for (const auto& [position, why] : held_)
                tell(position, why);
        }
        held_.clear();
        if (wrapped_)
            wrapped_->clear();
    }

    // Every text fails without a usable key, which is a different fix from a bad text: the key
    // setting is looked at once, on the first failure, and its problem told once.
    std::string notDecrypted(const std::string& text) {
        if (!keyLooked_) {
            keyLooked_ = true;
            const Decrypt::LoadedKey key = Decrypt::loadKey(Decrypt::configuredKeyPath());
            keyUsable_ = key.status.ok();
            if (!keyUsable_)
                complain(program, "no usable key: " + Qx::PlemvarExplain::refusalText(key.status));
            else
                wrapped_.emplace(keyBits(key));
        }
        if (!keyUsable_)
            return "not decrypted: no usable key";
        std::string why = "does not decrypt with this key (made for another key, not RSA-OAEP "
                          "with SHA-1, or altered)";
        if (const std::string fault = decryptFault(text, wrapped_->keyBits()); !fault.empty())
            why += "; " + fault;
        return why;
    }

    static int keyBits(const Decrypt::LoadedKey& key) {
        QX_OPENSSL_DEPRECATED_BEGIN
        const int bits = RSA_bits(key.rsa.get());
        QX_OPENSSL_DEPRECATED_END
        return bits;
    }

    char separator_;
    bool terminal_;
    std::size_t count_ = 0;
    std::size_t failures_ = 0;
    bool keyLooked_ = false;
    bool keyUsable_ = true;
    bool baseDecrypts_ = false;
    std::optional<WrappedText> wrapped_;
    std::vector<std::pair<std::size_t, std::string>> held_;
};

// One line of `in` without its line end; false at the end of input. A line longer than
// maxLineLength is read to its end but only its start is kept, and `tooLong` set.
bool readLine(std::FILE* in, std::string& line, bool& tooLong) {
    line.clear();
    bool overflow = false;
    bool any = false;
    for (int c; (c = std::getc(in)) != EOF;) {
        any = true;
        if (c == '\n')
            break;
        if (line.size() <= maxLineLength)
            line.push_back(static_cast<char>(c));
        else
            overflow = true;
    }
    if (!any)
        return false;
    if (!overflow && !line.empty() && line.back() == '\r')
        line.pop_back();
    tooLong = overflow || line.size() > maxLineLength;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    CommandLine line;
    if (const std::optional<int> done = startTool(tool, argc, argv, line))
        return *done;
    if (line.has("--check-key") && (!line.operands.empty() || line.ended))
        return usageError(tool, "--check-key takes no ciphertexts");
    if (line.has("--check-key") && (line.has("-0") || line.has("--null")))
        return usageError(tool, "--check-key prints no plaintexts: -0 is for decrypting");
    // Standard input is read only where nothing says that texts follow.
    if (line.ended && line.operands.empty())
        return usageError(tool, "no ciphertext after --");

    // Before the first call: the library reads its key setting then, once.
    if (line.options.count("--key"))
        setKeyFile(line.options.at("--key"));

    if (line.has("--check-key"))
        return checkKeySetting(program,
                               line.options.count("--key") ? &line.options.at("--key") : nullptr);

    Decryptor decryptor(line.has("-0") || line.has("--null") ? '\0' : '\n', outputIsTerminal());
    if (!line.operands.empty()) {
        for (std::size_t i = 0; i < line.operands.size(); ++i)
            decryptor.decryptText(i + 1, line.operands[i]);
        return decryptor.finish();
    }

    std::string text;
    bool tooLong = false;
    for (std::size_t position = 1; readLine(stdin, text, tooLong); ++position)
        decryptor.decryptText(position, text, tooLong);
    if (std::ferror(stdin)) {
        complain(program, std::string("cannot read standard input: ") + std::strerror(errno));
        decryptor.finish();
        return exitFailed;
    }
    return decryptor.finish();
}
