#!/usr/bin/env bash
# The Windows x64 build from this Debian machine (mingw-w64), and its tests
# under Wine:
#   tools/windows/build.sh [build]     dependencies (cached), then velto.exe,
#                                      velto_probe.exe and the test executables
#   tools/windows/build.sh test [...]  builds, then runs the Windows tests under
#                                      Wine (tools/windows/test.sh; extra
#                                      arguments go to ctest), among them the
#                                      Windows programs against the Linux ones
# Build folder: build-win (VELTO_WINDOWS_BUILD overrides it). The Linux velto,
# velto_probe, velto-server and sign_release for the cross-platform test are
# built in build (VELTO_LINUX_BUILD overrides it).
# Like every build, the Windows one trusts the development publisher key made
# in its build folder; VELTO_UPDATE_PUBLIC_KEY=<the publisher's key> (or none,
# for a build that never updates itself) in the environment sets the key.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${VELTO_WINDOWS_BUILD:-$root/build-win}"
linux_build="${VELTO_LINUX_BUILD:-$root/build}"

packages=(
  cmake ninja-build patch xz-utils dpkg-dev openssl
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  libz-mingw-w64-dev yasm nasm
  libboost-dev nlohmann-json3-dev googletest
  wine wine64 xvfb xauth
)

install_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  echo "installing: ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

build_windows() {
  install_packages "${packages[@]}"
  local prefix
  prefix="$("$here/build_deps.sh" | tail -n 1)"
  local launcher=()
  command -v ccache >/dev/null &&
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  local key="${VELTO_UPDATE_PUBLIC_KEY:-}"
  if [ ! -f "$build/build.ninja" ] ||
    ! grep -q "^VELTO_WINDOWS_DEPS:PATH=$prefix\$" "$build/CMakeCache.txt" ||
    ! grep -q "^VELTO_LINUX_BUILD:PATH=$linux_build\$" "$build/CMakeCache.txt" ||
    ! grep -qxF "VELTO_UPDATE_PUBLIC_KEY:STRING=$key" "$build/CMakeCache.txt"; then
    cmake -S "$root" -B "$build" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DVELTO_WINDOWS_DEPS="$prefix" \
      -DVELTO_LINUX_BUILD="$linux_build" -DVELTO_UPDATE_PUBLIC_KEY="$key" "${launcher[@]}"
  fi
  cmake --build "$build" -j "${VELTO_WINDOWS_JOBS:-$(nproc)}"
}

# The Linux host and controller the Windows programs are tested against.
build_linux_programs() {
  local launcher=()
  command -v ccache >/dev/null &&
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  if [ ! -f "$linux_build/build.ninja" ]; then
    cmake -S "$root" -B "$linux_build" -G Ninja "${launcher[@]}"
  fi
  cmake --build "$linux_build" --target velto velto_probe velto-server sign_release
}

command="${1:-build}"
[ $# -gt 0 ] && shift
case "$command" in
  build)
    build_windows
    ;;
  test)
    build_windows
    build_linux_programs
    exec "$here/test.sh" "$build" "$@"
    ;;
  *)
    echo "usage: tools/windows/build.sh [build|test [ctest options]]" >&2
    exit 2
    ;;
esac
