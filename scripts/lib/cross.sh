# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# The cross lanes: the target's libraries unpacked into a sysroot under build/, a preload library
# that runs the target's programs under qemu-user wherever one is started, and what the lanes
# leave out. Nothing is written outside build/: apt reads lists of its own there, with the target
# as its only architecture and an empty status file, and the .debs are only unpacked
# (dpkg-deb -x), never installed. Sourced by scripts/test after packages.sh.

# Every cross lane, as scripts/test names it.
qx_cross_lanes=(arm64 armhf s390x ppc64el riscv64 arm64-trixie)

# Per lane: the Debian release, its architecture, the GNU triple, the ELF machine of its
# programs, and qemu-user's emulator with the package that brings it (Debian 12's static ones are
# qemu-user-static's; Debian 13's qemu-user is static itself, and qemu-user-static there would
# register them with binfmt_misc). riscv64 is a release architecture from Debian 13 on.
qx_cross_lane() { # LANE: sets qx_cross_{suite,arch,triple,machine,qemu,qemu_package}
  case "$1" in
    arm64) qx_cross_suite=bookworm qx_cross_arch=arm64 qx_cross_triple=aarch64-linux-gnu
           qx_cross_machine=EM_AARCH64
           qx_cross_qemu=qemu-aarch64-static qx_cross_qemu_package=qemu-user-static ;;
    armhf) qx_cross_suite=trixie qx_cross_arch=armhf qx_cross_triple=arm-linux-gnueabihf
           qx_cross_machine=EM_ARM qx_cross_qemu=qemu-arm qx_cross_qemu_package=qemu-user ;;
    s390x) qx_cross_suite=bookworm qx_cross_arch=s390x qx_cross_triple=s390x-linux-gnu
           qx_cross_machine=EM_S390
           qx_cross_qemu=qemu-s390x-static qx_cross_qemu_package=qemu-user-static ;;
    ppc64el) qx_cross_suite=bookworm qx_cross_arch=ppc64el qx_cross_triple=powerpc64le-linux-gnu
             qx_cross_machine=EM_PPC64
             qx_cross_qemu=qemu-ppc64le-static qx_cross_qemu_package=qemu-user-static ;;
    riscv64) qx_cross_suite=trixie qx_cross_arch=riscv64 qx_cross_triple=riscv64-linux-gnu
             qx_cross_machine=EM_RISCV qx_cross_qemu=qemu-riscv64 qx_cross_qemu_package=qemu-user ;;
    arm64-trixie) qx_cross_suite=trixie qx_cross_arch=arm64 qx_cross_triple=aarch64-linux-gnu
                  qx_cross_machine=EM_AARCH64
                  qx_cross_qemu=qemu-aarch64 qx_cross_qemu_package=qemu-user ;;
    *) echo "no such cross lane: $1" >&2; return 2 ;;
  esac
}

# Whether $1 names a cross lane.
qx_is_cross_lane() {
  [[ " ${qx_cross_lanes[*]} " == *" $1 "* ]]
}

# What the build machine needs for a lane: the cross compiler (its binutils with it: the hardening
# test disassembles with them, and reads the binaries with devscripts' hardening-check), qemu-user,
# and the host's compiler for the preload library.
qx_cross_packages() { # LANE
  qx_cross_lane "$1"
  echo "crossbuild-essential-$qx_cross_arch binutils-$qx_cross_triple $qx_cross_qemu_package" \
    "gcc dpkg-dev debian-archive-keyring devscripts"
}

# The target's packages in the sysroot: what the build links and the tests run against. The
# run-time closure (libc6, libstdc++6 ...) comes with them as their dependencies.
qx_cross_sysroot_packages=(libssl-dev libgtest-dev libgmock-dev libboost-dev
  nlohmann-json3-dev libstdc++6 libgcc-s1 libc6)

# apt-get ($3...) for architecture $2 over the lists of $1 alone, which it makes: the release,
# its updates and its security updates, checked with debian-archive-keyring's keys.
qx_cross_apt() {
  local dir arch=$2
  dir=$(realpath -m "$1")
  shift 2
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/state" "$dir/etc/preferences.d" \
    "$dir/etc/sources.list.d"
  [ -f "$dir/status" ] || : >"$dir/status"
  if [ ! -f "$dir/etc/sources.list" ]; then
    local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    cat >"$dir/etc/sources.list" <<SOURCES
deb [signed-by=$keyring] http://deb.debian.org/debian $qx_cross_suite main
deb [signed-by=$keyring] http://deb.debian.org/debian $qx_cross_suite-updates main
deb [signed-by=$keyring] http://deb.debian.org/debian-security $qx_cross_suite-security main
SOURCES
  fi
  local sandbox=()
  [ "$(id -u)" -ne 0 ] || sandbox=(-o APT::Sandbox::User=root)
  apt-get -q -o APT::Architecture="$arch" -o APT::Architectures="$arch" \
    -o Dir::Etc::SourceList="$dir/etc/sources.list" \
    -o Dir::Etc::SourceParts="$dir/etc/sources.list.d" \
    -o Dir::Etc::Preferences="$dir/etc/preferences" \
    -o Dir::Etc::PreferencesParts="$dir/etc/preferences.d" -o Dir::State="$dir/state" \
    -o Dir::State::Lists="$dir/lists" -o Dir::State::status="$dir/status" \
    -o Dir::Cache="$dir/cache" -o Debug::NoLocking=1 "${sandbox[@]}" "$@"
}

# The sysroot of lane $1 in $2, made once and kept while the package list stays the same: the
# .debs downloaded by the private apt in $2.apt, unpacked in dependency order's stead one by one
# (their files do not overlap).
qx_cross_sysroot() { # LANE SYSROOT
  qx_cross_lane "$1"
  local sysroot=$2 apt=$2.apt key
  key=$(echo "$qx_cross_suite $qx_cross_arch ${qx_cross_sysroot_packages[*]}" | sha256sum | cut -c1-12)
  [ "$(cat "$sysroot/.complete" 2>/dev/null)" = "$key" ] && return 0
  echo "=== the $1 sysroot in $sysroot ($qx_cross_suite, once)"
  rm -rf "$sysroot" "$sysroot.new"
  mkdir -p "$apt"
  qx_cross_apt "$apt" "$qx_cross_arch" update >"$apt/apt.log" 2>&1 ||
    { cat "$apt/apt.log" >&2; echo "apt-get update for $qx_cross_arch failed" >&2; return 1; }
  qx_cross_apt "$apt" "$qx_cross_arch" install -y --download-only --no-install-recommends \
    "${qx_cross_sysroot_packages[@]}" >>"$apt/apt.log" 2>&1 ||
    { cat "$apt/apt.log" >&2; echo "the $qx_cross_arch packages could not be fetched" >&2; return 1; }
  mkdir -p "$sysroot.new"
  local deb
  for deb in "$apt"/cache/archives/*.deb; do
    dpkg-deb -x "$deb" "$sysroot.new"
  done
  # Absolute links inside (libfoo.so -> /lib/...) resolve in the sysroot: Debian 12 keeps /lib
  # and /usr/lib apart, so the loader's path must exist under both.
  local dir
  for dir in lib lib64 bin sbin; do
    if [ -d "$sysroot.new/$dir" ] && [ ! -L "$sysroot.new/$dir" ]; then
      mkdir -p "$sysroot.new/usr/$dir"
      cp -a "$sysroot.new/$dir/." "$sysroot.new/usr/$dir/"
      rm -rf "$sysroot.new/$dir"
    fi
    [ -e "$sysroot.new/$dir" ] || ln -s "usr/$dir" "$sysroot.new/$dir"
  done
  # Links to absolute paths made relative, so that they point into the sysroot.
  find "$sysroot.new" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$sysroot.new$target")" "$link"
  done
  mv "$sysroot.new" "$sysroot"
  echo "$key" >"$sysroot/.complete"
}

# The preload library (qemu-exec.c) in $1/$LIB/, as the loader expands $LIB for each side: built
# for the build machine and for the target, each starting the emulator $3 with the sysroot $2.
qx_cross_preload() { # DIR SYSROOT EMULATOR
  local dir=$1 sysroot=$2 emulator=$3 source machine=$qx_cross_machine host_lib
  source=$(dirname "${BASH_SOURCE[0]}")/qemu-exec.c
  host_lib=lib/$(gcc -print-multiarch)
  local flags=(-O2 -fPIC -shared -fvisibility=hidden -Wall -Wextra -Werror
    "-DQX_EMULATOR=\"$emulator\"" "-DQX_EMULATOR_ROOT=\"$sysroot\"" "-DQX_TARGET_MACHINE=$machine")
  mkdir -p "$dir/$host_lib" "$dir/lib/$qx_cross_triple"
  gcc "${flags[@]}" -o "$dir/$host_lib/libqx-qemu-exec.so" "$source" -ldl
  "$qx_cross_triple-gcc" --sysroot="$sysroot" "${flags[@]}" \
    -o "$dir/lib/$qx_cross_triple/libqx-qemu-exec.so" "$source" -ldl
}

# The tests a cross lane leaves out, by name, each with its reason.
qx_cross_left_out=(
  "packaging.debianBuild	builds the Debian packages of the build machine's architecture"
  "packaging.debianPackage	lintian and an install of those packages into a root of the build machine"
  "packaging.reproducible	builds those packages twice, for the build machine"
  "packaging.autopkgtest	runs debian/tests on those packages, in a root of the build machine"
  "tools	not built here: the tools' words, options and senders' texts are the same on every machine, and the native lanes run them; the library's calls on this one are the call, host and life suites'"
  "packaging.installAndLink	an install's layout and a host linked against it, the same on every machine: the native lanes run it"
  "packaging.manPage.qx-plemvar-decrypt	a manual page's text, the same on every machine"
  "packaging.manPage.qx-plemvar-encrypt	the same"
  "packaging.manPage.library	the same"
  "docs.links	the documents' links, the same on every machine"
  "docs.readmeQuickStartAndFirstHost	the README's commands against an install, as packaging.installAndLink"
  "scripts.copySources	the scripts' helpers run on the build machine alone"
  "scripts.aptSizes	the same"
  "scripts.skips	the same"
  "scripts.stages	the same"
  "hostConditions	the call under the host's priorities, cores and burners: under qemu-user the scheduler is the build machine's and every call tens of times slower, which leaves the cells' waits unjudged; the lock's own suite runs here"
  "call.ErrorQueueStates.AreKeptWhateverTheHostDoesNext	thousands of random error-queue states, each replayed on two new threads: the queue is OpenSSL's bookkeeping, which no byte order or word size changes, and under qemu-user its threads race in the build machine's memory order; the native lanes run them on OpenSSL 3.0 and 3.5, and the call suite's own error-queue cases run here"
  "call.ErrorQueueStates.AreKeptWhenFourThreadsCallAtOnce	the same, with four threads"
  "life.Hosts/Lifecycle.HostRunsToItsEnd/FirstCallsOnceExitIsUnloading	first calls once exit is unloading the libraries: the order of that unloading is the C library's and its loader's, the same on every machine, and under qemu-user the case's 200 processes of eight spinning threads take 73 s of arm64's lane; the native lanes run it on both releases and under both sanitizers"
  "explain.invisibleCodePointsTable	a table in the sources checked against the Unicode data, the same on every machine"
  "deploy.systemdUnit	the example unit checked by the build machine's systemd-analyze"
  "deploy.guideAfterSourceInstall	the deployment guide after a source install of a build of its own, as packaging.installAndLink"
  "build.sanitizerInUserFlags	builds and runs the tree with the build machine's clang and sanitizers"
  "deploy.PrivilegedHost.WithFileCapabilitiesIgnoresTheVariable	the kernel gives the file's capabilities to qemu, which it starts, not to the tool"
  "life.Hosts/Lifecycle.HostRunsToItsEnd/CloneIntoANewPidNamespaceDuringACall	qemu-user takes madvise(MADV_WIPEONFORK) for a hint and wipes nothing, and a child in a new PID namespace has its parent's pid 1: nothing is left to tell them apart"
  "life.Hosts/Lifecycle.HostRunsToItsEnd/ForkWhileCallingWithoutWipeOnFork	its seccomp filter refuses the kernel's madvise, which qemu-user never calls"
  "life.Hosts/Lifecycle.HostRunsToItsEnd/ForkDuringALaterCallWithoutWipeOnFork	the same"
  "life.Hosts/Lifecycle.HostRunsToItsEnd/ForkRacingTheFirstCallWithoutWipeOnFork	the same"
)

# What lane $1 leaves out besides, added to qx_cross_left_out once.
qx_cross_lane_left_out() { # LANE
  case "$1" in
    s390x)
      qx_cross_left_out+=("asan	s390x's AddressSanitizer maps a shadow of 2^49 bytes, which a guest of qemu-user on a 47-bit x86-64 user space cannot map: the decoder's bounds are checked by the native lanes' asan suite") ;;
    riscv64)
      qx_cross_left_out+=("asan	riscv64's AddressSanitizer faults in its own start-up under qemu-user, reading a shadow that the guest's address space does not give it, so it would check nothing: the native lanes' asan suite checks the decoder's bounds") ;;
    ppc64el)
      qx_cross_left_out+=("asan	ppc64el's AddressSanitizer starts again by a raw execve of itself to turn address randomisation off, which the kernel refuses for a POWER program, and with it off, sizes its shadow for a user space that qemu-user's guest lacks: the native lanes' asan suite checks the decoder's bounds") ;;
  esac
}

# Prints the left-out tests with their reasons; the regular expression that ctest -E takes; the
# CMake list (QX_TEST_GTEST_LEAVE_OUT) of them all, of which a test binary run once keeps its own
# cases out.
qx_cross_print_left_out() {
  echo "Left out under emulation (${#qx_cross_left_out[@]}), each with its reason:"
  printf '%s\n' "${qx_cross_left_out[@]}" | awk -F '\t' '{printf "  %s: %s\n", $1, $2}'
}
qx_cross_exclude_regex() {
  printf '%s\n' "${qx_cross_left_out[@]}" | cut -f1 | sed 's/[.]/\\./g' | paste -sd '|' |
    sed 's/^/^(/; s/$/)$/' # each name whole: a parameterised test's ends in its case's name
}
qx_cross_gtest_leave_out() {
  printf '%s\n' "${qx_cross_left_out[@]}" | cut -f1 | paste -sd ';'
}
