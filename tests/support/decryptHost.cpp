// SPDX-License-Identifier: Apache-2.0
// A host for tests that need a process of their own: decrypts each line of standard input
// through the library and prints what came back. Lines "#unlink PATH" and "#chmod OCTAL PATH"
// change a file instead.
#include "Qx/PlemvarDecrypt.h"

#include "support/hex.h"

#include <sys/stat.h>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

int main() {
#if defined(_WIN32)
    // The tests read lines ended by "\n" alone.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("#unlink ", 0) == 0) {
            std::remove(line.c_str() + 8);
            continue;
        }
        if (line.rfind("#chmod ", 0) == 0) {
            const std::string::size_type path = line.find(' ', 7);
            chmod(line.c_str() + path + 1,
                  static_cast<mode_t>(std::stoul(line.substr(7, path - 7), nullptr, 8)));
            continue;
        }
        std::string plain = "untouched";
        try {
            if (Qx::PlemvarDecrypt::decrypt(line, plain)) {
                std::cout << "true " << QxTest::toHex(plain) << '\n';
            } else {
                std::cout << "false " << plain << '\n';
            }
        } catch (const std::exception& error) {
            std::cout << "throw " << error.what() << ' ' << plain << '\n';
        }
    }
    return 0;
}
