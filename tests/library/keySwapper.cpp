// SPDX-License-Identifier: Apache-2.0
// Preloaded into a process (LD_PRELOAD), renames QX_TEST_SWAP_IN over the key file
// QX_TEST_SWAP_KEY once, at the moment QX_TEST_SWAP_WHEN names:
// - "looked": right after the first call that looks the path up without opening it for reading
//   (stat, or open with O_PATH), before anything opens it;
// - "read": right after the key file is first read to its end.
// It tells on standard error each time what was swapped in gets opened for reading. With
// QX_TEST_SWAP_NO_PROC set, /proc/self/fd is missing, as where /proc is not mounted.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <typename Function> Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

const char* setting(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

bool is(const char* value, const char* expected) {
    return value && std::strcmp(value, expected) == 0;
}

struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;
};

bool swapped = false;
Identity swappedIn; // what now stands at the key's path
Identity keyFile;   // what stood there before

Identity identityOf(const struct stat& info) {
    return Identity{info.st_dev, info.st_ino, true};
}

bool same(const Identity& identity, int fd) {
    struct stat info {};
    return identity.known && fstat(fd, &info) == 0 && info.st_dev == identity.device &&
           info.st_ino == identity.inode;
}

void tell(const char* what) {
    (void)!write(STDERR_FILENO, what, std::strlen(what));
}

void swap(const char* when) {
    const char* key = setting("QX_TEST_SWAP_KEY");
    const char* in = setting("QX_TEST_SWAP_IN");
    if (swapped || !key || !in || !is(setting("QX_TEST_SWAP_WHEN"), when))
        return;
    swapped = true;
    const int saved = errno;
    struct stat info {};
    if (stat(in, &info) == 0)
        swappedIn = identityOf(info);
    if (rename(in, key) != 0)
        tell("key swapper: rename failed\n");
    errno = saved;
}

bool isKey(const char* path) {
    const char* key = setting("QX_TEST_SWAP_KEY");
    return key && path && std::strcmp(path, key) == 0;
}

void noteKey(const char* path) {
    struct stat info {};
    if (!keyFile.known && isKey(path) && lstat(path, &info) == 0 && S_ISREG(info.st_mode))
        keyFile = identityOf(info);
}

int opened(const char* path, int flags, int fd) {
    if (fd < 0)
        return fd;
    if (flags & O_PATH) {
        if (isKey(path))
            swap("looked");
        return fd;
    }
    if (swapped && same(swappedIn, fd))
        tell("key swapper: what was swapped in was opened for reading\n");
    return fd;
}

bool hiddenProc(const char* path) {
    return setting("QX_TEST_SWAP_NO_PROC") && std::strncmp(path, "/proc/self/fd/", 14) == 0;
}

mode_t modeArgument(int flags, va_list arguments) {
    const bool takesMode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
    return takesMode ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

// What open and open64 do beside the real call.
int openSeen(int (*real)(const char*, int, ...), const char* path, int flags, mode_t mode) {
    if (hiddenProc(path)) {
        errno = ENOENT;
        return -1;
    }
    noteKey(path);
    return opened(path, flags, real(path, flags, mode));
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    static const auto real = next<int (*)(const char*, int, ...)>("open");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    return openSeen(real, path, flags, mode);
}

// Where open is open64 already (32 bits with 64-bit offsets), the one above is it.
#if !defined(__USE_FILE_OFFSET64) || defined(__LP64__)
int open64(const char* path, int flags, ...) {
    static const auto real = next<int (*)(const char*, int, ...)>("open64");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    return openSeen(real, path, flags, mode);
}
#endif

int stat(const char* path, struct stat* info) {
    static const auto real = next<int (*)(const char*, struct stat*)>("stat");
    noteKey(path);
    const int result = real(path, info);
    if (result == 0 && isKey(path))
        swap("looked");
    return result;
}

ssize_t read(int fd, void* buffer, size_t size) {
    static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    const ssize_t got = real(fd, buffer, size);
    if (got == 0 && size > 0 && !swapped && same(keyFile, fd))
        swap("read");
    return got;
}

} // extern "C"
