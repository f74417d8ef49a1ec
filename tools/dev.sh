#!/usr/bin/env bash
# Developer entry point: installs the Debian packages the build needs (only
# those missing), configures and builds, then runs one of:
#   tools/dev.sh run [velto options]   the program (default: -headless)
#   tools/dev.sh server [options]      a rendezvous server on :19386 and a TURN relay on :3478,
#                                      data in build/velto-server-data
#   tools/dev.sh test [ctest options]  the whole test suite
#   tools/dev.sh bench [filter]        the benchmarks (optimised build)
#   tools/dev.sh fuzz [seconds]        every fuzz target for that long (default 300)
#   tools/dev.sh lint [format|naming]  the formatting and naming checks (default: both)
#   tools/dev.sh windows [test]        the Windows x64 build (mingw-w64) in build-win, and
#                                      its tests under Wine (tools/windows/build.sh)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"

packages=(
  cmake ninja-build g++ pkg-config openssl  # openssl: the build folder's development publisher key
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libssl-dev zlib1g-dev libturbojpeg0-dev
  libx11-dev libxext-dev libxtst-dev libxfixes-dev libxdamage-dev libxrandr-dev
  xvfb xauth x11-utils x11-xserver-utils xdotool xclip
  xserver-xorg-core xserver-xorg-video-dummy
  libtgowt-dev libcurl4-openssl-dev libpng-dev libboost-dev libboost-system-dev
  iproute2
  libsecret-1-dev dbus gnome-keyring
  libsqlite3-dev libargon2-dev
  libgtk-3-dev fonts-noto-cjk libxml2-dev
  openbox  # the window manager a shell test starts to go full screen
  ibus ibus-gtk3 ibus-libpinyin  # the input method a window test types Chinese through
)
# The end-to-end tests' TURN server and NAT.
e2e_packages=(coturn nftables)
fuzz_packages=(clang libclang-rt-14-dev)
lint_packages=(clang-format clang-tidy)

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

configure_and_build() {  # <build dir> [cmake options...]
  local dir="$1"; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$root" -B "$dir" -G Ninja "$@"
  fi
  cmake --build "$dir"
}

command="${1:-run}"
[ $# -gt 0 ] && shift
case "$command" in
  run)
    install_packages "${packages[@]}"
    configure_and_build "$build"
    [ $# -eq 0 ] && set -- -headless
    # As a desktop program (a display, no -headless) it also appears in the
    # desktop's application list.
    if [ -n "${DISPLAY:-}" ] && [[ " $* " != *" -headless "* ]]; then
      "$root/tools/desktop/install.sh" "$build/cmd/velto/velto"
    fi
    exec "$root/tools/run_host.sh" "$build" "$@"
    ;;
  server)
    install_packages "${packages[@]}" coturn
    configure_and_build "$build"
    data="$build/velto-server-data"
    mkdir -p "$data" && chmod 700 "$data"
    # STUN and the TURN relay on port 3478 beside the server, which hands
    # out credentials from the secret it shares with coturn.
    if [ ! -s "$data/turn-secret" ]; then
      (umask 077 && head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$data/turn-secret")
    fi
    (umask 077 && cat >"$data/turnserver.conf" <<CONF
listening-port=3478
fingerprint
realm=velto
use-auth-secret
static-auth-secret=$(cat "$data/turn-secret")
no-tls
no-dtls
no-cli
log-file=$data/turn.log
simple-log
pidfile=$data/turn.pid
CONF
    )
    turnserver -c "$data/turnserver.conf" >/dev/null 2>&1 &
    turn_pid=$!
    trap 'kill "$turn_pid" 2>/dev/null' EXIT
    echo "TURN relay (coturn) on :3478, log in $data/turn.log" >&2
    # Later options override these (-listen 127.0.0.1:19386 keeps it off the LAN).
    "$build/cmd/velto-server/velto-server" -listen :19386 -data "$data" \
      -turn-secret-file "$data/turn-secret" "$@"
    ;;
  test)
    install_packages "${packages[@]}" "${e2e_packages[@]}"
    configure_and_build "$build"
    cd "$build"
    exec ctest --output-on-failure --timeout 300 -j "$(nproc)" "$@"
    ;;
  bench)
    install_packages "${packages[@]}"
    configure_and_build "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DVELTO_BUILD_TESTS=OFF
    for b in "$root"/build-bench/bench/velto_bench*; do
      "$b" ${1:+--benchmark_filter="$1"}
    done
    ;;
  fuzz)
    install_packages "${packages[@]}" "${fuzz_packages[@]}"
    CC=clang CXX=clang++ configure_and_build "$root/build-fuzz" -DVELTO_FUZZ=ON \
      -DVELTO_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
    "$root/fuzz/run.sh" "$root/build-fuzz/fuzz" "${1:-300}"
    ;;
  lint)
    install_packages "${packages[@]}" "${lint_packages[@]}"
    configure_and_build "$build"
    exec "$root/tools/lint.sh" "$build" "$@"
    ;;
  windows)
    exec "$root/tools/windows/build.sh" "$@"
    ;;
  *)
    echo "usage: tools/dev.sh run|server|test|bench|fuzz|lint|windows [arguments]" >&2
    exit 2
    ;;
esac
