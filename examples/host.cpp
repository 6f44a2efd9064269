// SPDX-License-Identifier: Apache-2.0
// A minimal host: decrypts its argument with the deployed key and prints the plaintext.
// Exits 1 when the text does not decrypt, 2 when it is not base64 or memory runs out.
#include <Qx/PlemvarDecrypt.h>

#include <exception>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " CIPHERTEXT\n";
        return 2;
    }
    std::string plain;
    try {
        if (!Qx::PlemvarDecrypt::decrypt(argv[1], plain)) {
            std::cerr << "does not decrypt\n";
            return 1;
        }
    } catch (const std::exception& error) {
        std::cerr << "decrypt threw: " << error.what() << '\n';
        return 2;
    }
    std::cout << plain << '\n';
    return 0;
}
