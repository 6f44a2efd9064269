// A host for tests that need a process of their own: decrypts each line of standard input
// through the library and prints what came back. A line "#unlink PATH" removes a file instead.
#include "Qx/PlemvarDecrypt.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("#unlink ", 0) == 0) {
            std::remove(line.c_str() + 8);
            continue;
        }
        std::string plain = "untouched";
        try {
            if (Qx::PlemvarDecrypt::decrypt(line, plain)) {
                std::cout << "true ";
                for (unsigned char c : plain) {
                    const char digits[] = "0123456789abcdef";
                    std::cout << digits[c >> 4] << digits[c & 15];
                }
                std::cout << '\n';
            } else {
                std::cout << "false " << plain << '\n';
            }
        } catch (const std::exception& error) {
            std::cout << "throw " << error.what() << ' ' << plain << '\n';
        }
    }
    return 0;
}
