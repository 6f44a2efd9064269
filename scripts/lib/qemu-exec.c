// SPDX-License-Identifier: Apache-2.0
// Preloaded into every process of a cross lane's test run, on the build machine's side and on the
// emulated side alike: a program of the target's machine started from any of them is started
// under qemu-user instead, as binfmt_misc would, without registering anything with the kernel.
// Built once per side with QX_EMULATOR (qemu's absolute path), QX_EMULATOR_ROOT (the sysroot)
// and QX_TARGET_MACHINE (the ELF machine number) defined; scripts/test builds it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

#define QX_EXPORT __attribute__((visibility("default")))

typedef int ExecveFunction(const char*, char* const[], char* const[]);
typedef int ExecvpeFunction(const char*, char* const[], char* const[]);
typedef int SpawnFunction(pid_t*, const char*, const posix_spawn_file_actions_t*,
                          const posix_spawnattr_t*, char* const[], char* const[]);

static void* next(const char* name) {
    return dlsym(RTLD_NEXT, name);
}

// Whether the file is an ELF program for the target's machine; errno as it was.
static int isTarget(const char* path) {
    int saved = errno;
    int found = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        unsigned char header[EI_NIDENT + 4];
        if (read(fd, header, sizeof header) == (ssize_t)sizeof header &&
            memcmp(header, ELFMAG, SELFMAG) == 0) {
            // e_machine in the file's own byte order, which may not be this side's (s390x).
            const unsigned char* field = header + EI_NIDENT + 2;
            unsigned machine = header[EI_DATA] == ELFDATA2MSB ? (unsigned)field[0] << 8 | field[1]
                                                              : (unsigned)field[1] << 8 | field[0];
            found = machine == QX_TARGET_MACHINE;
        }
        close(fd);
    }
    errno = saved;
    return found;
}

static size_t countOf(char* const argv[]) {
    size_t count = 0;
    while (argv && argv[count])
        ++count;
    return count;
}

// qemu -L ROOT -0 ARGV0 PATH ARGV1...; no allocation (a vfork child may run this).
#define QX_EMULATED_ARGV(name, path, argv)                                                         \
    size_t name##Count = countOf(argv);                                                            \
    char* name[name##Count + 7];                                                                   \
    name[0] = (char*)QX_EMULATOR;                                                                  \
    name[1] = (char*)"-L";                                                                         \
    name[2] = (char*)QX_EMULATOR_ROOT;                                                             \
    name[3] = (char*)"-0";                                                                         \
    name[4] = (char*)(name##Count > 0 ? (argv)[0] : (path));                                       \
    name[5] = (char*)(path);                                                                       \
    for (size_t i = 1; i < name##Count; ++i)                                                       \
        name[5 + i] = (argv)[i];                                                                   \
    name[name##Count > 0 ? name##Count + 5 : 6] = NULL

// The program's own file for /proc/self/exe, which in the new process would name qemu: the
// emulator tells the emulated program its own path there.
static const char* own(const char* path, char* buffer, size_t size) {
    if (strcmp(path, "/proc/self/exe") != 0)
        return path;
    int saved = errno;
    ssize_t length = readlink(path, buffer, size - 1);
    errno = saved;
    if (length <= 0)
        return path;
    buffer[length] = '\0';
    return buffer;
}

QX_EXPORT int execve(const char* path, char* const argv[], char* const envp[]) {
    ExecveFunction* real = (ExecveFunction*)next("execve");
    if (!isTarget(path))
        return real(path, argv, envp);
    char buffer[PATH_MAX];
    path = own(path, buffer, sizeof buffer);
    QX_EMULATED_ARGV(emulated, path, argv);
    return real(QX_EMULATOR, emulated, envp);
}

QX_EXPORT int execv(const char* path, char* const argv[]) {
    return execve(path, argv, environ);
}

// The file that execvp would run for a name without a slash: the first executable regular file
// of that name along PATH, in buffer.
static const char* search(const char* file, char* buffer, size_t size) {
    if (strchr(file, '/'))
        return file;
    const char* path = getenv("PATH");
    if (!path)
        path = "/usr/local/bin:/usr/bin:/bin";
    size_t length = strlen(file);
    for (const char* dir = path;; ++dir) {
        const char* end = strchrnul(dir, ':');
        size_t dirLength = (size_t)(end - dir);
        if (dirLength + length + 2 <= size) {
            if (dirLength > 0)
                memcpy(buffer, dir, dirLength);
            else
                buffer[dirLength++] = '.';
            buffer[dirLength] = '/';
            memcpy(buffer + dirLength + 1, file, length + 1);
            struct stat st;
            int saved = errno;
            int found = stat(buffer, &st) == 0 && S_ISREG(st.st_mode) && access(buffer, X_OK) == 0;
            errno = saved;
            if (found)
                return buffer;
        }
        if (*end == '\0')
            return NULL;
        dir = end;
    }
}

QX_EXPORT int execvpe(const char* file, char* const argv[], char* const envp[]) {
    char buffer[PATH_MAX];
    const char* found = *file ? search(file, buffer, sizeof buffer) : NULL;
    if (found && isTarget(found))
        return execve(found, argv, envp);
    return ((ExecvpeFunction*)next("execvpe"))(file, argv, envp);
}

QX_EXPORT int execvp(const char* file, char* const argv[]) {
    return execvpe(file, argv, environ);
}

#define QX_COLLECT(first, list, args)                                                              \
    size_t list##Count = 1;                                                                        \
    va_start(args, first);                                                                         \
    while (va_arg(args, char*))                                                                    \
        ++list##Count;                                                                             \
    va_end(args);                                                                                  \
    char* list[list##Count + 1];                                                                   \
    list[0] = (char*)(first);                                                                      \
    va_start(args, first);                                                                         \
    for (size_t i = 1; i <= list##Count; ++i)                                                      \
    list[i] = va_arg(args, char*)

QX_EXPORT int execl(const char* path, const char* arg, ...) {
    va_list args;
    QX_COLLECT(arg, argv, args);
    va_end(args);
    return execve(path, argv, environ);
}

QX_EXPORT int execlp(const char* file, const char* arg, ...) {
    va_list args;
    QX_COLLECT(arg, argv, args);
    va_end(args);
    return execvpe(file, argv, environ);
}

QX_EXPORT int execle(const char* path, const char* arg, ...) {
    va_list args;
    QX_COLLECT(arg, argv, args);
    char* const* envp = va_arg(args, char* const*);
    va_end(args);
    return execve(path, argv, envp);
}

QX_EXPORT int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                          const posix_spawnattr_t* attributes, char* const argv[],
                          char* const envp[]) {
    SpawnFunction* real = (SpawnFunction*)next("posix_spawn");
    if (!isTarget(path))
        return real(pid, path, actions, attributes, argv, envp);
    char buffer[PATH_MAX];
    path = own(path, buffer, sizeof buffer);
    QX_EMULATED_ARGV(emulated, path, argv);
    return real(pid, QX_EMULATOR, actions, attributes, emulated, envp);
}

QX_EXPORT int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attributes, char* const argv[],
                           char* const envp[]) {
    char buffer[PATH_MAX];
    const char* found = *file ? search(file, buffer, sizeof buffer) : NULL;
    if (found && isTarget(found))
        return posix_spawn(pid, found, actions, attributes, argv, envp);
    return ((SpawnFunction*)next("posix_spawnp"))(pid, file, actions, attributes, argv, envp);
}
