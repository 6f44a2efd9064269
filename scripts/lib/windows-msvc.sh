# SPDX-License-Identifier: Apache-2.0
# The MSVC-ABI Windows lane: the kit in ../shared/msvc-sdk (clang-cl, lld-link, the Microsoft
# STL, Wine's runtime), libcrypto from the MinGW lane through an import library made from its
# exports (its C ABI is the same on x64), GoogleTest built with the kit, and the kit's Wine
# prefix for the tests. Sourced by scripts/test after packages.sh and windows.sh.

# The kit's folder, beside the checkout; the lane stops at once without it.
qx_msvc_kit_dir() {
  local root=$1 kit
  kit=$(realpath -m "$root/../shared/msvc-sdk")
  if [ ! -f "$kit/toolchain.cmake" ]; then
    echo "scripts/test windows-msvc: the MSVC-ABI kit is missing: no $kit/toolchain.cmake." >&2
    echo "This lane needs the kit at ../shared/msvc-sdk beside the checkout (CI has it);" \
      "the MinGW lane (scripts/test windows) does not." >&2
    return 1
  fi
  echo "$kit"
}

# The kit's own words on its files and tools, so that another kit rebuilds the cache.
qx_msvc_kit_id() {
  local kit=$1
  { (cd "$kit" && find . -type f ! -path './stl/*' -print0 | sort -z | xargs -0 sha256sum)
    cat "$kit/stl/COMMIT" 2>/dev/null
    clang-cl-14 --version | sed -n 1p
    lld-link-16 --version | sed -n 1p; } | sha256sum | cut -c1-12
}

# GoogleTest with the kit.
qx_build_msvc_googletest() {
  local prefix=$1 cache=$2 kit=$3 id
  id=$(qx_msvc_kit_id "$kit")
  qx_build_googletest_for "$prefix" "$cache" "$id" "with the MSVC-ABI kit" \
    -DCMAKE_TOOLCHAIN_FILE="$kit/toolchain.cmake" -DMSVC_SDK_SYSROOT="$cache/../msvc-sysroot" \
    -Dgtest_force_shared_crt=ON
}

# libcrypto: the MinGW lane's DLL and headers (built there when missing), and an import library
# for MSVC-ABI links, made again whenever the DLL is another.
qx_msvc_openssl() {
  local prefix=$1 kit=$2 mingw="$3"
  mkdir -p "$prefix/include" "$prefix/lib" "$prefix/bin"
  if ! cmp -s "$mingw/bin/libcrypto-3-x64.dll" "$prefix/bin/libcrypto-3-x64.dll" ||
    [ ! -f "$prefix/lib/libcrypto.lib" ]; then
    rm -rf "$prefix/include/openssl"
    cp -a "$mingw/include/openssl" "$prefix/include/"
    cp -a "$mingw/bin/libcrypto-3-x64.dll" "$prefix/bin/"
    "$kit/make-import-lib" "$prefix/bin/libcrypto-3-x64.dll" "$prefix/lib/libcrypto.lib" >/dev/null
  fi
}

# Everything the windows-msvc preset finds, in build/windows-msvc-deps/sysroot; the kit's own
# sysroot beside it, shared by GoogleTest's build and the project's.
qx_windows_msvc_dependencies() {
  local root=$1 kit=$2 deps="$1/build/windows-msvc-deps"
  local prefix="$deps/sysroot"
  mkdir -p "$prefix" "$deps/cache"
  # The MinGW lane's OpenSSL build, reused where it is there.
  mkdir -p "$root/build/windows-deps/sysroot" "$root/build/windows-deps/cache"
  qx_build_openssl "$root/build/windows-deps/sysroot" "$root/build/windows-deps/cache"
  qx_msvc_openssl "$prefix" "$kit" "$root/build/windows-deps/sysroot"
  qx_build_msvc_googletest "$prefix" "$deps/cache" "$kit"
  qx_copy_headers "$prefix"
}

# One Wine server for the run in the kit's prefix of this build, started before the first test (as
# the MinGW lane's, for the same reason). The prefix is made first: the kit makes it by waiting
# for the server to end, which a server kept for the run never does.
qx_msvc_wine_start() {
  local kit=$1 prefix=$2
  mkdir -p "$(dirname "$prefix")"
  "$kit/wine-run" --prefix="$prefix" cmd /c exit </dev/null >/dev/null 2>&1
  WINEPREFIX=$prefix wineserver -w </dev/null >/dev/null 2>&1 || true
  local status=0
  WINEPREFIX=$prefix wineserver -p </dev/null >/dev/null 2>&1 || status=$?
  [ "$status" -eq 0 ] || [ "$status" -eq 2 ] || { echo "wineserver failed ($status)" >&2; return 1; }
  "$kit/wine-run" --prefix="$prefix" cmd /c exit </dev/null >/dev/null 2>&1
}

qx_msvc_wine_stop() {
  local prefix=$1
  WINEPREFIX=$prefix wineserver -k </dev/null >/dev/null 2>&1 || true
  WINEPREFIX=$prefix wineserver -w </dev/null >/dev/null 2>&1 || true
}
