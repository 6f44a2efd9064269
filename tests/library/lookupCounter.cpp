// SPDX-License-Identifier: Apache-2.0
// Preloaded into a process (LD_PRELOAD), tells on standard error each lookup of a user, a group
// or the process's groups, then does it: what the library must never do, and what the tools do
// to word a refusal.
#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>

namespace {

void tell(const char* name) {
    constexpr char prefix[] = "name service lookup: ";
    (void)!write(STDERR_FILENO, prefix, sizeof prefix - 1);
    (void)!write(STDERR_FILENO, name, std::strlen(name));
    (void)!write(STDERR_FILENO, "\n", 1);
}

template <typename Function> Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

int getpwuid_r(uid_t uid, passwd* entry, char* buffer, size_t size, passwd** found) {
    tell("getpwuid_r");
    static const auto real = next<int (*)(uid_t, passwd*, char*, size_t, passwd**)>("getpwuid_r");
    return real(uid, entry, buffer, size, found);
}

int getpwnam_r(const char* name, passwd* entry, char* buffer, size_t size, passwd** found) {
    tell("getpwnam_r");
    static const auto real =
        next<int (*)(const char*, passwd*, char*, size_t, passwd**)>("getpwnam_r");
    return real(name, entry, buffer, size, found);
}

int getgrgid_r(gid_t gid, group* entry, char* buffer, size_t size, group** found) {
    tell("getgrgid_r");
    static const auto real = next<int (*)(gid_t, group*, char*, size_t, group**)>("getgrgid_r");
    return real(gid, entry, buffer, size, found);
}

int getgrnam_r(const char* name, group* entry, char* buffer, size_t size, group** found) {
    tell("getgrnam_r");
    static const auto real =
        next<int (*)(const char*, group*, char*, size_t, group**)>("getgrnam_r");
    return real(name, entry, buffer, size, found);
}

passwd* getpwuid(uid_t uid) {
    tell("getpwuid");
    static const auto real = next<passwd* (*)(uid_t)>("getpwuid");
    return real(uid);
}

group* getgrgid(gid_t gid) {
    tell("getgrgid");
    static const auto real = next<group* (*)(gid_t)>("getgrgid");
    return real(gid);
}

int getgroups(int size, gid_t* list) {
    tell("getgroups");
    static const auto real = next<int (*)(int, gid_t*)>("getgroups");
    return real(size, list);
}

// What a call of getgroups becomes under FORTIFY_SOURCE.
int __getgroups_chk(int size, gid_t* list, size_t listLength) {
    tell("getgroups");
    static const auto real = next<int (*)(int, gid_t*, size_t)>("__getgroups_chk");
    return real(size, list, listLength);
}

} // extern "C"
