// SPDX-License-Identifier: Apache-2.0
// A key file of PKCS #8 wrappers nested some two thousand deep, 64 KiB at most, read by the
// first call on a host thread with a 256 KiB stack: the call must return false, and the thread
// and the process live on.
#include "Qx/PlemvarDecrypt.h"

#include "life/lifeKey.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <cstdio>
#include <string>

namespace {

constexpr std::size_t stackBytes = 256 * 1024;
constexpr std::size_t largestFile = 64 * 1024;

// One DER element: its tag, its length in the shortest form, its content.
std::string element(unsigned char tag, const std::string& content) {
    std::string header(1, static_cast<char>(tag));
    const std::size_t length = content.size();
    if (length < 0x80) {
        header += static_cast<char>(length);
    } else {
        std::string bytes;
        for (std::size_t rest = length; rest > 0; rest >>= 8)
            bytes.insert(bytes.begin(), static_cast<char>(rest & 0xff));
        header += static_cast<char>(0x80 | bytes.size());
        header += bytes;
    }
    return header + content;
}

// PrivateKeyInfo { version 0, rsaEncryption, OCTET STRING { inner } }, again and again.
std::string nestedWrappers(std::size_t& depth) {
    const std::string version("\x02\x01\x00", 3);
    const std::string rsaEncryption("\x30\x0d\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01\x05\x00",
                                    15);
    std::string der = element(0x30, version); // an RSAPrivateKey that holds only its version
    depth = 0;
    for (;;) {
        std::string wrapped = element(0x30, version + rsaEncryption + element(0x04, der));
        if (wrapped.size() > largestFile)
            return der;
        der = std::move(wrapped);
        ++depth;
    }
}

bool refused = false;

void firstCall() {
    std::string plain;
    refused = !Qx::PlemvarDecrypt::decrypt("QUJD", plain);
}

#if defined(_WIN32)
DWORD WINAPI onSmallStack(void*) {
    firstCall();
    return 0;
}
#else
void* onSmallStack(void*) {
    firstCall();
    return nullptr;
}
#endif

} // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        QxTest::fail("usage: nestedKeyHost FOLDER");
    std::size_t depth = 0;
    const std::string der = nestedWrappers(depth);
    const std::string path = QxTest::writeFile(std::string(argv[1]) + "/nested.der", der);
    QxTest::setVariable("QX_PLEMVAR_DECRYPTION_KEY_FILE", path);
#if defined(_WIN32)
    const HANDLE thread = CreateThread(nullptr, stackBytes, onSmallStack, nullptr,
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread)
        QxTest::fail("CreateThread");
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
#else
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (pthread_attr_setstacksize(&attributes, stackBytes) != 0)
        QxTest::fail("pthread_attr_setstacksize");
    pthread_t thread;
    if (pthread_create(&thread, &attributes, onSmallStack, nullptr) != 0)
        QxTest::fail("pthread_create");
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
#endif
    if (!refused)
        QxTest::fail("a key file of nested wrappers is refused");
    std::printf("%zu nested wrappers in %zu bytes refused on a %zu KiB stack\n", depth, der.size(),
                stackBytes / 1024);
    return 0;
}
