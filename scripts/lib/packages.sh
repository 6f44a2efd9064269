# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages given that are not installed yet (as root, or through sudo).
qx_install_packages() {
  local missing=() package
  for package in "$@"; do
    [ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" = "install ok installed" ] ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  qx_apt_get update -q
  qx_apt_get install -y -q --no-install-recommends "${missing[@]}"
}

# apt-get as root (or through sudo). Another apt run (an unattended upgrade) waits for dpkg's lock
# rather than fails; one of ours (CI's stages run side by side) waits for the whole of another's,
# since apt-get update takes its lists' lock without waiting.
qx_apt_get() {
  local sudo=() lock=/run/lock/qx-apt-get.lock
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  [ -d /run/lock ] || lock=${TMPDIR:-/tmp}/qx-apt-get.lock
  flock -w 1800 "$lock" "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get -o DPkg::Lock::Timeout=600 "$@"
}

# What building the library and its tools needs, with the openssl command line for a key pair:
# all that scripts/demo and a source install use.
qx_demo_packages=(cmake make g++ libssl-dev openssl libboost-dev)

# What building its tests needs besides.
qx_build_packages=("${qx_demo_packages[@]}" binutils libgtest-dev libgmock-dev nlohmann-json3-dev)

# The sanitizer builds use clang and its runtime, each the release's default version.
qx_clang_packages=(clang libclang-rt-dev)

# The packaging tests: pkg-config for a host's flags, dpkg-dev for dpkg-buildpackage, file to
# tell stripped binaries, git to copy the sources that the packages are built from.
qx_build_packages+=(pkg-config dpkg-dev file git)

# The deployment tests: setfacl for ACLs, setpriv and unshare to check as the host's user and in
# a mount namespace, mount for read-only mounts, setcap for a privileged host, systemd-analyze for
# the example unit.
qx_build_packages+=(acl util-linux mount libcap2-bin systemd)

# The Unicode data that the tools' table of invisible characters is checked against.
qx_build_packages+=(unicode-data)

# The manual pages' check (man, lexgrog) and their compression.
qx_build_packages+=(man-db gzip)

# The lock's protocol model checker, Spin; it builds its verifier with the system cc (g++'s gcc).
qx_build_packages+=(spin)

# The Debian packages' checks, in plain builds only: lintian, hardening-check from devscripts,
# debootstrap for the throwaway Debian root that the packages are installed into, git for the
# sources the packages are built from, and autopkgtest to run debian/tests there. What building
# the packages needs is debian/control's Build-Depends (qx_install_build_depends).
qx_debian_packages=(lintian devscripts debootstrap git autopkgtest)

# Installs the Build-Depends of the source package in $1 (debian/control) where they are missing,
# as Debian's tools do: apt-get build-dep.
qx_install_build_depends() {
  local source=$1
  dpkg-checkbuilddeps "$source/debian/control" >/dev/null 2>&1 && return 0
  echo "Installing the Build-Depends of $source/debian/control (apt-get build-dep)"
  qx_apt_get update -q
  qx_apt_get build-dep -y -q --no-install-recommends "$source"
}

# Senders we did not write, for the interoperability tests only: the library needs none of them.
qx_interop_packages=(openssl python3 python3-cryptography nodejs default-jdk-headless)

# The benchmarks and merging their results; plotting them.
qx_bench_packages=(libbenchmark-dev jq)
qx_plot_packages=(gnuplot-nox)
