// SPDX-License-Identifier: Apache-2.0
// Senders we did not write: the openssl command line, Python's cryptography package and Node's
// crypto module each encrypt for the host's public key, and so do the Java (JCE) and WebCrypto
// senders under examples/; the host tool must decrypt every text to the byte. And the other way
// round: what qx-plemvar-encrypt makes, openssl decrypts.
//
// The senders are test tools only; scripts/test installs them. Where one is missing the test
// fails, unless QX_TEST_ALLOW_MISSING_SENDERS is set: then it is skipped, saying so.
#include "toolRuns.h"

#include "support/files.h"
#include "support/hex.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace {

using QxTest::runProcess;
using QxTest::runTool;

const std::string decryptTool = QX_TEST_DECRYPT_TOOL;
const std::string encryptTool = QX_TEST_ENCRYPT_TOOL;
const std::string interopDir = QX_TEST_INTEROP_DIR;
const std::string examplesDir = QX_TEST_EXAMPLES_DIR;
const std::string sourceDir = QX_TEST_SOURCE_DIR;
const std::string sendersDocument = sourceDir + "/docs/senders.md";

// The longest plaintext the key takes, of every byte value but zero in turn (line breaks too).
std::string longestPlain(const EVP_PKEY* key) {
    std::string plain(static_cast<std::size_t>(EVP_PKEY_get_size(key)) - 42, '\0');
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<char>(1 + i % 255);
    return plain;
}

struct Sender {
    const char* name;
    std::string program;            // as found at configure time
    const char* package;            // the Debian package that brings it
    std::vector<std::string> probe; // arguments that succeed only where the sender can work
    // The ciphertext lines for `plains` under the public key in `publicKeyFile`.
    std::vector<std::string> (*encrypt)(const Sender&, const std::string& publicKeyFile,
                                        const std::vector<std::string>& plains);
};

struct InteropCase {
    const Sender* sender;
    unsigned bits;
};

std::vector<std::string> checkedLines(const QxTest::ProcessResult& result) {
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return QxTest::lines(result.out);
}

// The pipeline the senders' document gives, one process per text.
std::vector<std::string> opensslPipeline(const Sender& sender, const std::string& publicKeyFile,
                                         const std::vector<std::string>& plains) {
    std::vector<std::string> out;
    for (const std::string& plain : plains) {
        const auto got = checkedLines(
            runProcess({"/bin/sh", "-c",
                        "printf %s \"$1\" | \"$2\" pkeyutl -encrypt -pubin -inkey \"$3\" "
                        "-pkeyopt rsa_padding_mode:oaep | base64 -w0 | tr -d '='",
                        "sh", plain, sender.program, publicKeyFile},
                       {}, ""));
        out.insert(out.end(), got.begin(), got.end());
    }
    return out;
}

// `script` takes the key file, then `hexFlag` where it is not empty, then the plaintexts in hex.
std::vector<std::string> scriptSender(const Sender& sender, const std::string& publicKeyFile,
                                      const std::vector<std::string>& plains,
                                      const std::string& script, const char* hexFlag = "") {
    std::vector<std::string> argv{sender.program, script, publicKeyFile};
    if (*hexFlag)
        argv.push_back(hexFlag);
    for (const std::string& plain : plains)
        argv.push_back(QxTest::toHex(plain));
    return checkedLines(runProcess(argv, {}, ""));
}

const Sender senders[] = {
    {"OpensslCommandLine", QX_TEST_OPENSSL, "openssl", {"version"}, opensslPipeline},
    {"PythonCryptography",
     QX_TEST_PYTHON3,
     "python3-cryptography",
     {"-c", "import cryptography"},
     [](const Sender& s, const std::string& key, const std::vector<std::string>& plains) {
         return scriptSender(s, key, plains, interopDir + "/sender.py");
     }},
    {"NodeCrypto",
     QX_TEST_NODE,
     "nodejs",
     {"-e", "require('crypto').publicEncrypt"},
     [](const Sender& s, const std::string& key, const std::vector<std::string>& plains) {
         return scriptSender(s, key, plains, interopDir + "/sender.js");
     }},
    // Single-file source launch: the JDK compiles the example in memory.
    {"JavaJce",
     QX_TEST_JAVA,
     "default-jdk-headless",
     {"--describe-module", "jdk.compiler"},
     [](const Sender& s, const std::string& key, const std::vector<std::string>& plains) {
         return scriptSender(s, key, plains, examplesDir + "/java/Sender.java", "--hex");
     }},
    {"WebCrypto",
     QX_TEST_NODE,
     "nodejs",
     {"-e", "if (!require('crypto').webcrypto?.subtle?.importKey) process.exit(1)"},
     [](const Sender& s, const std::string& key, const std::vector<std::string>& plains) {
         return scriptSender(s, key, plains, examplesDir + "/webcrypto/sender.mjs", "--hex");
     }},
};

std::vector<InteropCase> everySenderAndKeySize() {
    std::vector<InteropCase> cases;
    for (const Sender& sender : senders)
        for (unsigned bits : {1024u, 2048u})
            cases.push_back({&sender, bits});
    return cases;
}

// Skipped or failed, with the reason, where the sender cannot run here.
bool senderMissing(const std::string& program, const char* package,
                   const std::vector<std::string>& probe, std::string& why) {
#if defined(_WIN32)
    (void)program;
    (void)package;
    (void)probe;
    why = "the senders are Linux programs, which a Windows test process cannot start";
    return true;
#else
    if (program.empty() || access(program.c_str(), X_OK) != 0) {
        why = "no program found (\"" + program + "\")";
    } else {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), probe.begin(), probe.end());
        const QxTest::ProcessResult result = runProcess(argv, {}, "");
        if (result.exitCode == 0)
            return false;
        why = program + " cannot work: " + result.err;
    }
    why += "; install the Debian package " + std::string(package) +
           " (scripts/test does), or set QX_TEST_ALLOW_MISSING_SENDERS=1 to skip";
    return true;
#endif
}

#if defined(_WIN32)
constexpr bool onWindows = true;
#else
constexpr bool onWindows = false;
#endif

#define QX_REQUIRE_SENDER(program, package, probe)                                                 \
    do {                                                                                           \
        std::string why;                                                                           \
        if (senderMissing(program, package, probe, why)) {                                         \
            if (onWindows || std::getenv("QX_TEST_ALLOW_MISSING_SENDERS"))                         \
                GTEST_SKIP() << why;                                                               \
            FAIL() << why;                                                                         \
        }                                                                                          \
    } while (false)

std::ostream& operator<<(std::ostream& out, const InteropCase& c) {
    return out << c.sender->name << c.bits;
}

class SenderToHost : public testing::TestWithParam<InteropCase> {};

TEST_P(SenderToHost, HostToolDecryptsEveryTextToTheByte) {
    const Sender& sender = *GetParam().sender;
    QX_REQUIRE_SENDER(sender.program, sender.package, sender.probe);
    const bool big = GetParam().bits == 2048;
    const EVP_PKEY* key = big ? QxTest::bigKey() : QxTest::hostKey();
    const std::string publicKey = QxTest::expand(big ? "{bigPublicKey}" : "{publicKey}");
    const std::string privateKey = QxTest::expand(big ? "{bigKey}" : "{key}");

    const std::vector<std::string> plains = {"hello",
                                             "gr\xc3\xbc\xc3\x9f"
                                             "e \xe2\x98\x83",
                                             longestPlain(key)};
    const std::vector<std::string> cipherTexts = sender.encrypt(sender, publicKey, plains);
    ASSERT_EQ(cipherTexts.size(), plains.size());

    // As a host gets them: one a line on standard input. Every byte value may be in a
    // plaintext, line breaks too: each ends with a zero byte.
    std::string input, expected;
    for (std::size_t i = 0; i < plains.size(); ++i) {
        input += cipherTexts[i] + "\n";
        expected += plains[i] + '\0';
    }
    const QxTest::ProcessResult result =
        runTool(decryptTool, {"--key", privateKey, "-0"}, {}, input);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, expected);
}

INSTANTIATE_TEST_SUITE_P(Senders, SenderToHost, testing::ValuesIn(everySenderAndKeySize()),
                         [](const auto& info) {
                             return std::string(info.param.sender->name) +
                                    std::to_string(info.param.bits);
                         });

std::string fromBase64(std::string text) {
    while (text.size() % 4 != 0)
        text += '=';
    std::string bytes(text.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    EXPECT_GE(length, 0) << text;
    // EVP_DecodeBlock counts the padding's bytes too.
    const std::size_t padding = text.size() - (text.find_last_not_of('=') + 1);
    bytes.resize(static_cast<std::size_t>(length < 0 ? 0 : length) - padding);
    return bytes;
}

// What our sender makes is plain RSA-OAEP with SHA-1, not merely what our host takes.
TEST(EncryptToolToOpenssl, OpensslDecryptsItsTexts) {
    QX_REQUIRE_SENDER(std::string(QX_TEST_OPENSSL), "openssl", {"version"});
    const std::string plain = "from qx-plemvar-encrypt \xe2\x98\x83";
    const QxTest::ProcessResult encrypted =
        runTool(encryptTool, {"--public-key", "{publicKey}", plain});
    ASSERT_EQ(encrypted.exitCode, 0) << encrypted.err;

    const QxTest::TempDir dir;
    const std::string block =
        QxTest::writeFile(dir.file("block"), fromBase64(QxTest::lines(encrypted.out).at(0)));
    const QxTest::ProcessResult decrypted =
        runProcess({QX_TEST_OPENSSL, "pkeyutl", "-decrypt", "-inkey", QxTest::expand("{key}"),
                    "-in", block, "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt",
                    "rsa_oaep_md:sha1", "-pkeyopt", "rsa_mgf1_md:sha1"},
                   {}, "");
    EXPECT_EQ(decrypted.exitCode, 0) << decrypted.err;
    EXPECT_EQ(decrypted.out, plain);
}

// ---- The senders' document: its snippets run as they stand there

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of the fenced block after "<!-- test: NAME -->" in the document.
std::vector<std::string> snippet(const std::string& document, const std::string& name) {
    std::istringstream in(readFile(document));
    std::vector<std::string> block;
    int state = 0; // 0: looking for the marker, 1: for the fence, 2: inside the block
    for (std::string line; std::getline(in, line);) {
        if (state == 0 && line == "<!-- test: " + name + " -->")
            state = 1;
        else if (state == 1 && line.rfind("```", 0) == 0)
            state = 2;
        else if (state == 2 && line.rfind("```", 0) == 0)
            return block;
        else if (state == 2)
            block.push_back(line);
    }
    ADD_FAILURE() << document << " has no snippet " << name;
    return {};
}

struct DocumentSnippet {
    const char* name;     // after "sender " in the marker
    std::string program;  // what runs it
    const char* package;  // the Debian package that brings it
    const char* fileName; // the snippet is saved as
    std::vector<std::string> probe;
};

const DocumentSnippet documentSnippets[] = {
    {"openssl", "/bin/sh", "openssl", "sender.sh", {"-c", "command -v openssl"}},
    {"python", QX_TEST_PYTHON3, "python3-cryptography", "sender.py", {"-c", "import cryptography"}},
    {"node", QX_TEST_NODE, "nodejs", "sender.js", {"-e", "require('crypto').publicEncrypt"}},
};

std::ostream& operator<<(std::ostream& out, const DocumentSnippet& s) {
    return out << s.name;
}

class SendersDocument : public testing::TestWithParam<DocumentSnippet> {};

// Run in a folder holding public-key.pem, as the document has it; the host decrypts "hello".
TEST_P(SendersDocument, SnippetMakesATextTheHostDecrypts) {
    const DocumentSnippet& s = GetParam();
    QX_REQUIRE_SENDER(s.program, s.package, s.probe);
    std::string code;
    for (const std::string& line : snippet(sendersDocument, std::string("sender ") + s.name))
        code += line + "\n";
    ASSERT_FALSE(code.empty());
    const QxTest::TempDir dir;
    QxTest::writeFile(dir.file("public-key.pem"), readFile(QxTest::expand("{publicKey}")));
    const std::string script = QxTest::writeFile(dir.file(s.fileName), code);
    const QxTest::ProcessResult sent =
        runProcess({"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" \"$3\"", "sh", dir.file("."),
                    s.program, script},
                   {}, "");
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    const std::vector<std::string> texts = QxTest::lines(sent.out);
    ASSERT_EQ(texts.size(), 1u) << sent.out;
    const QxTest::ProcessResult result = runTool(decryptTool, {"--key", "{key}", "--", texts[0]});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "hello\n");
}

INSTANTIATE_TEST_SUITE_P(Snippets, SendersDocument, testing::ValuesIn(documentSnippets),
                         [](const auto& info) { return std::string(info.param.name); });

// The lines the document quotes from the complete senders stand in them as shown, so that what
// the tests run there is what the reader reads here.
TEST(SendersDocument, ExcerptsStandInTheExamples) {
    if (onWindows)
        GTEST_SKIP() << "the documents are checked on Linux";
    const std::string marker = "<!-- test: excerpt ";
    std::istringstream in(readFile(sendersDocument));
    int excerpts = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(marker, 0) != 0)
            continue;
        const std::string example = line.substr(marker.size(), line.size() - marker.size() - 4);
        ++excerpts;
        const std::string source = readFile(sourceDir + "/" + example);
        const auto trimmed = [](const std::string& text) {
            const std::size_t first = text.find_first_not_of(" \t");
            return first == std::string::npos
                       ? std::string()
                       : text.substr(first, text.find_last_not_of(" \t") - first + 1);
        };
        std::vector<std::string> sourceLines;
        std::istringstream sourceIn(source);
        for (std::string sourceLine; std::getline(sourceIn, sourceLine);)
            sourceLines.push_back(trimmed(sourceLine));
        for (const std::string& quoted : snippet(sendersDocument, "excerpt " + example)) {
            if (trimmed(quoted).empty())
                continue;
            EXPECT_NE(std::find(sourceLines.begin(), sourceLines.end(), trimmed(quoted)),
                      sourceLines.end())
                << example << " has no line: " << quoted;
        }
    }
    EXPECT_EQ(excerpts, 3) << "the Java, WebCrypto and .NET excerpts";
}

} // namespace
