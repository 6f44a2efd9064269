// SPDX-License-Identifier: Apache-2.0
// Runs a lifecycle host where madvise(MADV_WIPEONFORK) fails with EINVAL, as on a kernel older
// than 4.14, through a seccomp filter that this process and its descendants keep across exec:
// the library tells its processes apart by their pids there. Checks first that the filter
// refuses it. Only this build's own system call convention is filtered.
//   withoutWipeOnFork FOLDER HOST [ARGUMENTS...]   runs HOST FOLDER ARGUMENTS...
#include "life/lifeKey.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace {

// The low 32 bits of a system call's argument.
constexpr unsigned argumentLow(unsigned index) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return offsetof(seccomp_data, args) + index * 8 + 4;
#else
    return offsetof(seccomp_data, args) + index * 8;
#endif
}

void refuseWipeOnFork() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_madvise, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argumentLow(2)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, MADV_WIPEONFORK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        QxTest::fail("installing the seccomp filter");
    const long length = sysconf(_SC_PAGESIZE);
    void* const page = mmap(nullptr, static_cast<std::size_t>(length), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        QxTest::fail("mmap");
    const bool refused =
        madvise(page, static_cast<std::size_t>(length), MADV_WIPEONFORK) != 0 && errno == EINVAL;
    munmap(page, static_cast<std::size_t>(length));
    if (!refused)
        QxTest::fail("the filter lets MADV_WIPEONFORK through");
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        QxTest::fail("usage: withoutWipeOnFork FOLDER HOST [ARGUMENTS...]");
    refuseWipeOnFork();
    std::vector<char*> hostArgv{argv[2], argv[1]};
    hostArgv.insert(hostArgv.end(), argv + 3, argv + argc);
    hostArgv.push_back(nullptr);
    execv(argv[2], hostArgv.data());
    QxTest::fail("exec");
}
