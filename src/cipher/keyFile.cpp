#include "cipher/keyFile.h"

#include "cipher/decodeKey.h"
#include "cipher/keyAssembly.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifndef QX_PLEMVAR_DEFAULT_KEY_FILE
#error "QX_PLEMVAR_DEFAULT_KEY_FILE must be set by the build"
#endif

namespace Qx {
namespace PlemvarDecrypt {

namespace {

KeyFileStatus refuse(KeyFileError error, std::string reason) {
    return KeyFileStatus{error, std::move(reason)};
}

std::string errnoText(int error) {
    return std::generic_category().message(error);
}

std::string environmentValue(const char* name) {
#if defined(_WIN32)
    char* value = nullptr;
    std::size_t length = 0;
    if (_dupenv_s(&value, &length, name) != 0 || value == nullptr)
        return {};
    std::string copy(value);
    std::free(value);
    return copy;
#elif defined(__GLIBC__)
    // A set-user-ID host must not let its caller point it at another key.
    const char* value = secure_getenv(name);
    return value ? value : "";
#else
    const char* value = std::getenv(name);
    return value ? value : "";
#endif
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
#if defined(_WIN32)
            _close(fd_);
#else
            ::close(fd_);
#endif
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const noexcept {
        return fd_;
    }

private:
    int fd_;
};

#if !defined(_WIN32)
std::string modeText(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777u);
    return text;
}

// The rule servers apply to their own key files: nothing for others, nothing but reading for
// the group, and group reading only where root owns the file.
KeyFileStatus checkPermissions(const std::string& path, const struct stat& info) {
    const unsigned mode = static_cast<unsigned>(info.st_mode);
    const std::string fix = "; make it private with: chmod 600 " + path;
    if (mode & S_IRWXO)
        return refuse(KeyFileError::tooOpen, path + " may be read or changed by others (mode " +
                                                 modeText(mode) + ")" + fix);
    if (mode & (S_IWGRP | S_IXGRP))
        return refuse(KeyFileError::tooOpen, path + " may be changed or run by its group (mode " +
                                                 modeText(mode) + ")" + fix);
    if ((mode & S_IRGRP) && info.st_uid != 0)
        return refuse(KeyFileError::tooOpen, path +
                                                 " may be read by its group and is not owned "
                                                 "by root (mode " +
                                                 modeText(mode) + ")" + fix);
    return {};
}
#endif

// Reads the whole file into `bytes` (sized maxKeyFileSize + 1, so that the caller's wipe covers
// every byte read) and sets `length`.
KeyFileStatus readFileBytes(const std::string& path, std::string& bytes, std::size_t& length) {
#if defined(_WIN32)
    const int fd = _open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
#else
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
#endif
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT)
            return refuse(KeyFileError::notFound,
                          path +
                              " does not exist; put the private key there, or name its file "
                              "in " +
                              keyFileVariable);
        return refuse(KeyFileError::cannotOpen, path + " cannot be opened: " + errnoText(error));
    }
    const FileDescriptor file(fd);

#if defined(_WIN32)
    struct _stat64 info {};
    if (_fstat64(fd, &info) != 0)
        return refuse(KeyFileError::readFailed, path + " cannot be read: " + errnoText(errno));
    if ((info.st_mode & _S_IFMT) != _S_IFREG)
        return refuse(KeyFileError::notRegularFile, path + " is not a regular file");
#else
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return refuse(KeyFileError::readFailed, path + " cannot be read: " + errnoText(errno));
    if (!S_ISREG(info.st_mode))
        return refuse(KeyFileError::notRegularFile, path + " is not a regular file");
#endif
    const std::string tooLarge =
        path + " is larger than " + std::to_string(maxKeyFileSize / 1024) + " KiB: not a key file";
    if (info.st_size < 0 || static_cast<unsigned long long>(info.st_size) > maxKeyFileSize)
        return refuse(KeyFileError::tooLarge, tooLarge);
#if !defined(_WIN32)
    if (KeyFileStatus status = checkPermissions(path, info); !status.ok())
        return status;
#endif

    bytes.assign(maxKeyFileSize + 1, '\0');
    length = 0;
    while (length < bytes.size()) {
#if defined(_WIN32)
        const int got =
            _read(fd, bytes.data() + length, static_cast<unsigned>(bytes.size() - length));
#else
        const ssize_t got = ::read(fd, bytes.data() + length, bytes.size() - length);
#endif
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return refuse(KeyFileError::readFailed, path + " cannot be read: " + errnoText(errno));
        }
        if (got == 0)
            break;
        length += static_cast<std::size_t>(got);
    }
    if (length > maxKeyFileSize) // grew after it was checked
        return refuse(KeyFileError::tooLarge, tooLarge);
    return {};
}

bool takeComponent(const EVP_PKEY* pkey, const char* name, std::string& out) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1)
        return false;
    const BnPtr bn(raw);
    out.assign(static_cast<std::size_t>(BN_num_bytes(bn.get())), '\0');
    BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(out.data()));
    return true;
}

KeyFileStatus parseKey(const std::string& path, const std::string& bytes, std::size_t length,
                       KeyComponents& components) {
    // The decoder leaves copies of what it tries in freed memory, unwiped: ask it for exactly
    // what a usable file holds, and only when that fails try every form, to say what it holds.
    const std::string_view content(bytes.data(), length);
    const bool pem = content.find("-----BEGIN") != std::string_view::npos;
    bool askedForPassphrase = false;
    PkeyPtr pkey = decodeKey(content, pem ? "PEM" : "DER", "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR,
                             askedForPassphrase);
    if (!pkey && !askedForPassphrase)
        pkey = decodeKey(content, nullptr, nullptr, 0, askedForPassphrase);
    if (!pkey) {
        if (askedForPassphrase)
            return refuse(KeyFileError::encrypted,
                          path +
                              " holds an encrypted key; store it unencrypted, e.g. with: "
                              "openssl pkey -in ENCRYPTED.pem -out " +
                              path);
        return refuse(KeyFileError::notParsable,
                      path + " holds no private key in PEM or DER (PKCS #8 or PKCS #1)");
    }
    if (!EVP_PKEY_is_a(pkey.get(), "RSA")) {
        const char* type = EVP_PKEY_get0_type_name(pkey.get());
        return refuse(KeyFileError::notRsa, path + " holds a " + (type ? type : "non-RSA") +
                                                " key; an RSA private key is needed");
    }

    KeyComponents probe;
    if (takeComponent(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR3, probe.p))
        return refuse(KeyFileError::tooManyPrimes,
                      path + " holds an RSA key with more than two primes; make a two-prime key");
    if (!takeComponent(pkey.get(), OSSL_PKEY_PARAM_RSA_D, components.d)) {
        return refuse(KeyFileError::publicOnly,
                      path + " holds only a public key; the private key is needed here");
    }
    const bool complete =
        takeComponent(pkey.get(), OSSL_PKEY_PARAM_RSA_N, components.n) &&
        takeComponent(pkey.get(), OSSL_PKEY_PARAM_RSA_E, components.e) &&
        takeComponent(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, components.p) &&
        takeComponent(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, components.q) &&
        takeComponent(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, components.dP) &&
        takeComponent(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, components.dQ) &&
        takeComponent(pkey.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, components.qInv);
    if (!complete)
        return refuse(KeyFileError::notParsable,
                      path + " holds an RSA key without its primes and CRT values");
    return {};
}

void clear(KeyComponents& components) {
    for (std::string* part : {&components.n, &components.e, &components.d, &components.p,
                              &components.q, &components.dP, &components.dQ, &components.qInv}) {
        wipe(*part);
        part->clear();
    }
}

} // namespace

std::string defaultKeyPath() {
    return QX_PLEMVAR_DEFAULT_KEY_FILE;
}

std::string configuredKeyPath() {
    std::string path = environmentValue(keyFileVariable);
    return path.empty() ? defaultKeyPath() : path;
}

KeyFileStatus readKeyFile(const std::string& path, KeyComponents& components) {
    std::string bytes;
    const WipeOnExit wipeBytes(bytes);
    std::size_t length = 0;
    KeyFileStatus status = readFileBytes(path, bytes, length);
    if (status.ok())
        status = parseKey(path, bytes, length, components);
    if (!status.ok())
        clear(components);
    return status;
}

LoadedKey loadKey(const std::string& path) {
    LoadedKey key;
    KeyComponents components;
    key.status = readKeyFile(path, components);
    if (!key.status.ok())
        return key;
    key.rsa = assembleKey(components);
    if (!key.rsa || !componentsAgree(key.rsa.get())) {
        key.rsa.reset();
        key.status = refuse(KeyFileError::inconsistent,
                            path + " holds an RSA key whose components do not fit together; "
                                   "make a new key");
    }
    return key;
}

} // namespace PlemvarDecrypt
} // namespace Qx
