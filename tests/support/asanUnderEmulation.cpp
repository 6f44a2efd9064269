// SPDX-License-Identifier: Apache-2.0
// Linked into the AddressSanitizer tests of a build whose programs run under qemu-user, where
// LeakSanitizer cannot stop the program's threads to scan them (no ptrace of an emulated
// process) and fails every exit, and where the library that starts programs under qemu is
// preloaded ahead of the sanitizer's runtime. The address checks that those tests are for stay on.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0:verify_asan_link_order=0";
}
