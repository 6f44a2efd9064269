# SPDX-License-Identifier: Apache-2.0
# The Windows lane's dependencies, cross-built with MinGW-w64 into a folder of their own under
# build/, and the Wine server that runs the tests. Sourced by scripts/test after packages.sh.

# Built from Debian's own source package. A finished build of the pinned version in the cache is
# used without asking the archive; otherwise the pinned version is fetched where the archive still
# has it, and the newest 3.0 it holds when it has moved on (the cache is keyed by the version).
qx_openssl_version=3.0.20-1~deb12u2
qx_openssl_config=(mingw64 --cross-compile-prefix=x86_64-w64-mingw32- shared no-tests no-engine
  no-legacy no-module)
qx_mingw=x86_64-w64-mingw32

qx_windows_packages=(cmake make perl dpkg-dev g++-mingw-w64-x86-64-posix wine wine64 googletest
  libboost-dev nlohmann-json3-dev)

# A deb-src entry beside Debian's deb822 source, once: the release and its security updates, where
# a newer openssl source may be when the release's own has moved on.
qx_add_debian_sources() {
  local file=/etc/apt/sources.list.d/qx-debian-src.sources
  [ -f "$file" ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Adding Debian's source packages to apt's sources: $file" >&2
  "${sudo[@]}" tee "$file" >/dev/null <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
}

qx_apt_update() {
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -q >&2
}

# The openssl 3.0 source versions apt knows of, one a line.
qx_openssl_source_versions() {
  apt-cache showsrc openssl 2>/dev/null | sed -n 's/^Version: //p' | { grep '^3\.0\.' || true; } |
    sort -uV
}

# Prints the openssl source version to build: the pinned one where the archive still has it, else
# the newest 3.0 there. With $1, apt's lists are read again first (a version they name may have
# left the archive since).
qx_openssl_source_version() {
  local refresh=${1:-} versions
  versions=$(qx_openssl_source_versions)
  # A fresh machine has no deb-src entry: then showsrc finds nothing until it is added and the
  # lists are read again.
  if [ -n "$refresh" ] || ! grep -qxF "$qx_openssl_version" <<<"$versions"; then
    qx_add_debian_sources || return 1
    qx_apt_update || echo "apt-get update failed; going on with the lists as they are" >&2
    versions=$(qx_openssl_source_versions)
  fi
  if grep -qxF "$qx_openssl_version" <<<"$versions"; then
    echo "$qx_openssl_version"
    return 0
  fi
  local found
  found=$(tail -n 1 <<<"$versions")
  if [ -z "$found" ]; then
    echo "No openssl 3.0 source package found: 'apt-cache showsrc openssl' lists none, even" \
      "after 'apt-get update' with the deb-src entry in" \
      "/etc/apt/sources.list.d/qx-debian-src.sources. Check that apt reaches deb.debian.org," \
      "or set qx_openssl_version in scripts/lib/windows.sh to a version the archive holds." >&2
    return 1
  fi
  echo "openssl $qx_openssl_version is gone from the archive; building $found instead" >&2
  echo "$found"
}

# The compiler's own words on its version, so that a new toolchain rebuilds the cache.
qx_mingw_id() {
  { "$qx_mingw-gcc-posix" --version | sed -n 1p; echo "$*"; } | sha256sum | cut -c1-12
}

# Copies a cached build's install folder into the sysroot, only when it is another build than the
# one there, and with its files' times: otherwise every run would rebuild all that includes them.
qx_install_cached() {
  local work=$1 prefix=$2 name=$3
  [ "$(cat "$prefix/.$name" 2>/dev/null)" = "$work" ] && return 0
  cp -a "$work/install/." "$prefix/"
  echo "$work" >"$prefix/.$name"
}

# libcrypto as a DLL with its import library and headers, installed into $1 (cached by version
# and configuration).
qx_build_openssl() {
  local prefix=$1 cache=$2 version key work
  local config_id
  config_id=$(qx_mingw_id "${qx_openssl_config[@]}")
  if [ -f "$cache/openssl-$qx_openssl_version-$config_id/done" ]; then
    version=$qx_openssl_version
  else
    version=$(qx_openssl_source_version) || return 1
  fi
  [ -n "$version" ] || { echo "no openssl source version to build" >&2; return 1; }
  key="openssl-$version-$config_id"
  work="$cache/$key"
  if [ ! -f "$work/done" ]; then
    rm -rf "$work"
    mkdir -p "$work"
    # The lists may name a version the archive no longer holds: then they are read again once.
    if ! (cd "$work" && apt-get source --download-only -q "openssl=$version" >download.log 2>&1); then
      cat "$work/download.log" >&2
      echo "openssl $version could not be fetched; reading apt's lists again" >&2
      rm -rf "$work"
      version=$(qx_openssl_source_version refresh) || return 1
      key="openssl-$version-$config_id"
      work="$cache/$key"
      rm -rf "$work"
      mkdir -p "$work"
      (cd "$work" && apt-get source --download-only -q "openssl=$version" >download.log 2>&1) ||
        { cat "$work/download.log" >&2; echo "openssl $version could not be fetched" >&2; return 1; }
    fi
    echo "Building OpenSSL $version for Windows in $work"
    # Each step is checked by hand: set -e does not reach into a list that is tested.
    (
      cd "$work" &&
        dpkg-source --no-check -x openssl_*.dsc src >extract.log 2>&1 &&
        cd src &&
        ./Configure "${qx_openssl_config[@]}" >../configure.log 2>&1 &&
        make -j"$QX_JOBS" build_generated >../build.log 2>&1 &&
        make -j"$QX_JOBS" libcrypto.dll.a >>../build.log 2>&1 &&
        mkdir -p ../install/include ../install/lib ../install/bin &&
        cp -r include/openssl ../install/include/ &&
        cp libcrypto.dll.a ../install/lib/ &&
        cp libcrypto-3-x64.dll ../install/bin/
    ) || {
      echo "OpenSSL build failed; its logs are in $work" >&2
      tail -n 20 "$work"/*.log >&2
      return 1
    }
    touch "$work/done"
  fi
  qx_install_cached "$work" "$prefix" openssl
}

# GoogleTest from Debian's sources, built once per toolchain: $3 names the toolchain in the
# cache's key, $4 says what for, the rest are CMake's options for the toolchain.
qx_build_googletest_for() {
  local prefix=$1 cache=$2 id=$3 what=$4 version work
  shift 4
  version=$(dpkg-query -W -f='${Version}' googletest)
  work="$cache/googletest-$version-$id"
  if [ ! -f "$work/done" ]; then
    echo "Building GoogleTest $version $what in $work"
    rm -rf "$work"
    mkdir -p "$work"
    cmake -S /usr/src/googletest -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_INSTALL_PREFIX="$work/install" "$@" >"$work.log" ||
      { cat "$work.log" >&2; return 1; }
    cmake --build "$work/build" --parallel "$QX_JOBS" >>"$work.log" &&
      cmake --install "$work/build" >>"$work.log" || { cat "$work.log" >&2; return 1; }
    touch "$work/done"
  fi
  qx_install_cached "$work" "$prefix" googletest
}

# GoogleTest with the same toolchain.
qx_build_googletest() {
  local prefix=$1 cache=$2 root=$3 id
  id=$(qx_mingw_id)
  qx_build_googletest_for "$prefix" "$cache" "$id" "for Windows" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-x86_64.cmake" \
    -Dgtest_disable_pthreads=OFF
}

# Header-only libraries: Debian's own headers, but only these folders of /usr/include (the rest
# are Linux headers that must not shadow MinGW's).
qx_copy_headers() {
  local prefix=$1
  mkdir -p "$prefix/include" "$prefix/share/cmake"
  local folder
  for folder in boost nlohmann; do
    [ -d "$prefix/include/$folder" ] ||
      cp -al "/usr/include/$folder" "$prefix/include/" 2>/dev/null ||
      cp -a "/usr/include/$folder" "$prefix/include/"
  done
  [ -d "$prefix/share/cmake/nlohmann_json" ] ||
    cp -a /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
}

# Everything the windows preset finds, in build/windows-deps/sysroot.
qx_windows_dependencies() {
  local root=$1 deps="$1/build/windows-deps"
  local prefix="$deps/sysroot"
  mkdir -p "$prefix" "$deps/cache"
  qx_build_openssl "$prefix" "$deps/cache" || return 1
  qx_build_googletest "$prefix" "$deps/cache" "$root" || return 1
  qx_copy_headers "$prefix"
}

# One Wine server for the whole run, with the prefix made before the first test: otherwise the
# first test's wine starts the server, which keeps ctest's output pipe open, and every test
# then waits for it.
qx_wine_start() {
  local root=$1
  "$root/scripts/wine-run" --server-start
}

qx_wine_stop() {
  local root=$1
  "$root/scripts/wine-run" --server-stop
}
