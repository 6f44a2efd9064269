// SPDX-License-Identifier: Apache-2.0
// Writes what the MSVC-ABI host decrypts: a deployed key, and texts.txt, one case a line:
//   ok HEX(PLAIN) TEXT     decrypts to PLAIN
//   false NAME TEXT        returns false (TEXT may be empty)
//   throws NAME TEXT       raises the decoding failure
//   inputs FOLDER          (the key goes to FOLDER/decryption-key.pem)
#include "support/files.h"
#include "support/hex.h"
#include "support/testKeys.h"

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: inputs FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    const QxTest::PkeyPtr key = QxTest::generateRsaKey(1024);
    const QxTest::PkeyPtr other = QxTest::generateRsaKey(1024);
    QxTest::writeFile(folder + "/decryption-key.pem",
                      QxTest::encodePrivateKey(key.get(), QxTest::KeyFormat::pemPkcs8));

    std::ofstream texts(folder + "/texts.txt", std::ios::binary);
    // Every length a block holds, through the small-string buffer's end (15/16).
    for (std::size_t length = 1; length <= 86; ++length) {
        std::string plain;
        for (std::size_t i = 0; i < length; ++i)
            plain += static_cast<char>('a' + (length + i) % 26);
        texts << "ok " << QxTest::toHex(plain) << ' '
              << QxTest::toBase64(QxTest::encryptOaep(key.get(), plain)) << '\n';
    }
    std::string altered = QxTest::encryptOaep(key.get(), "altered");
    altered[40] = static_cast<char>(altered[40] ^ 0x10);
    texts << "false empty \n"
          << "false otherKey " << QxTest::toBase64(QxTest::encryptOaep(other.get(), "other"))
          << '\n'
          << "false altered " << QxTest::toBase64(altered) << '\n'
          << "false emptyPlaintext " << QxTest::toBase64(QxTest::encryptOaep(key.get(), "")) << '\n'
          << "false truncated "
          << QxTest::toBase64(QxTest::encryptOaep(key.get(), "short")).substr(0, 100) << '\n';
    texts << "throws punctuation QUJD!REVG\n"
          << "throws percent " << QxTest::toBase64(QxTest::encryptOaep(key.get(), "x")) << "%\n"
          << "throws dash QUJD-REVG\n"
          << "throws tab QUJD\tREVG\n";
    return texts ? 0 : 1;
}
