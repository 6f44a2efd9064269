# SPDX-License-Identifier: Apache-2.0
# The Windows lane's dependencies, cross-built with MinGW-w64 into a folder of their own under
# build/, and the Wine server that runs the tests. Sourced by scripts/test after packages.sh.

# Built from Debian 13's own source package of OpenSSL 3.5, the current long-term release, read
# through apt lists of its own under the build's cache: the machine's apt sources stay as they are.
# A finished build of the pinned version in the cache is used without asking the archive;
# otherwise the pinned version is fetched where the archive still has it, and the newest 3.5 it
# holds when it has moved on (the cache is keyed by the version and the configuration).
qx_openssl_version=3.5.10-1~deb13u1
qx_openssl_series=3.5
qx_openssl_suite=trixie
qx_openssl_config=(mingw64 --cross-compile-prefix=x86_64-w64-mingw32- shared no-tests no-docs
  no-engine no-legacy no-module)
qx_mingw=x86_64-w64-mingw32

qx_windows_packages=(cmake make perl dpkg-dev debian-archive-keyring g++-mingw-w64-x86-64-posix
  wine wine64 googletest libboost-dev nlohmann-json3-dev)

# apt-get or apt-cache ($2...) over the source lists in $1 alone, which it makes: the release, its
# updates and its security updates, checked with debian-archive-keyring's keys (those of the
# releases after the machine's own too). No root needed: all that apt writes is in $1.
qx_source_apt() {
  local dir=$1 program=$2
  shift 2
  mkdir -p "$dir/sources.list.d" "$dir/preferences.d" "$dir/lists/partial" \
    "$dir/cache/archives/partial"
  if [ ! -f "$dir/sources.list" ]; then
    local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    cat >"$dir/sources.list.new" <<SOURCES
deb-src [signed-by=$keyring] http://deb.debian.org/debian $qx_openssl_suite main
deb-src [signed-by=$keyring] http://deb.debian.org/debian $qx_openssl_suite-updates main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security $qx_openssl_suite-security main
SOURCES
    mv "$dir/sources.list.new" "$dir/sources.list"
  fi
  "$program" -o Dir::Etc::SourceList="$dir/sources.list" \
    -o Dir::Etc::SourceParts="$dir/sources.list.d" -o Dir::Etc::Preferences="$dir/preferences" \
    -o Dir::Etc::PreferencesParts="$dir/preferences.d" -o Dir::State::Lists="$dir/lists" \
    -o Dir::Cache="$dir/cache" "$@"
}

qx_apt_update() {
  local dir=$1
  qx_source_apt "$dir" apt-get -q update >"$dir/update.log" 2>&1 ||
    { cat "$dir/update.log" >&2; return 1; }
}

# The openssl source versions of the series in the lists of $1, one a line.
qx_openssl_source_versions() {
  local dir=$1 versions
  versions=$(qx_source_apt "$dir" apt-cache showsrc openssl 2>/dev/null || true)
  sed -n 's/^Version: //p' <<<"$versions" |
    awk -v series="$qx_openssl_series." 'index($0, series) == 1' | sort -uV
}

# Prints the openssl source version to build: the pinned one where the archive still has it, else
# the newest of the series there. The lists in $1 are read first where they are missing or lack the
# pinned version, and always with $2 (a version they name may have left the archive since).
qx_openssl_source_version() {
  local dir=$1 refresh=${2:-} versions
  versions=$(qx_openssl_source_versions "$dir")
  if [ -n "$refresh" ] || ! grep -qxF "$qx_openssl_version" <<<"$versions"; then
    qx_apt_update "$dir" ||
      echo "apt-get update of $dir failed; going on with the lists as they are" >&2
    versions=$(qx_openssl_source_versions "$dir")
  fi
  if grep -qxF "$qx_openssl_version" <<<"$versions"; then
    echo "$qx_openssl_version"
    return 0
  fi
  local found
  found=$(tail -n 1 <<<"$versions")
  if [ -z "$found" ]; then
    echo "No openssl $qx_openssl_series source package found: 'apt-cache showsrc openssl' over" \
      "Debian's $qx_openssl_suite sources in $dir/sources.list lists none, even after" \
      "'apt-get update' (its output is in $dir/update.log). Check that apt reaches" \
      "deb.debian.org, or set qx_openssl_version in scripts/lib/windows.sh to a version the" \
      "archive holds." >&2
    return 1
  fi
  echo "openssl $qx_openssl_version is gone from the archive; building $found instead" >&2
  echo "$found"
}

# Fetches openssl's source package $3 into the new folder $2, through the lists in $1.
qx_fetch_openssl() {
  local dir=$1 work=$2 version=$3
  rm -rf "$work"
  mkdir -p "$work"
  (cd "$work" && qx_source_apt "$dir" apt-get source --download-only -q "openssl=$version" \
    >download.log 2>&1) || { cat "$work/download.log" >&2; return 1; }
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
# and configuration in $2).
qx_build_openssl() {
  local prefix=$1 cache=$2 version key work
  local config_id apt_dir="$2/apt-$qx_openssl_suite"
  config_id=$(qx_mingw_id "${qx_openssl_config[@]}")
  if [ -f "$cache/openssl-$qx_openssl_version-$config_id/done" ]; then
    version=$qx_openssl_version
  else
    version=$(qx_openssl_source_version "$apt_dir") || return 1
  fi
  [ -n "$version" ] || { echo "no openssl source version to build" >&2; return 1; }
  key="openssl-$version-$config_id"
  work="$cache/$key"
  if [ ! -f "$work/done" ]; then
    # The lists may name a version the archive no longer holds: then they are read again once.
    if ! qx_fetch_openssl "$apt_dir" "$work" "$version"; then
      echo "openssl $version could not be fetched; reading apt's lists again" >&2
      rm -rf "$work"
      version=$(qx_openssl_source_version "$apt_dir" refresh) || return 1
      key="openssl-$version-$config_id"
      work="$cache/$key"
      qx_fetch_openssl "$apt_dir" "$work" "$version" ||
        { echo "openssl $version could not be fetched" >&2; return 1; }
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
