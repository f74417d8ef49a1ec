#!/usr/bin/env bash
# Runs the Windows build's tests under Wine on a private X server (Wine's
# windows, clipboard and GDI need one). Exit status 77 (skipped) when Wine,
# Xvfb or the Windows build is missing, so a Linux test run never depends on
# the Windows build.
#   tools/windows/test.sh [build folder] [ctest options]
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build-win}"
[ $# -gt 0 ] && shift
[ -d "$build" ] && build="$(cd "$build" && pwd)"

wine="$(command -v wine64 || command -v wine || true)"
if [ -z "$wine" ] || ! command -v Xvfb >/dev/null; then
  echo "skipped: Wine or Xvfb is not installed" >&2
  exit 77
fi
if [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "skipped: no Windows build in $build (tools/dev.sh windows)" >&2
  exit 77
fi

# A Wine prefix of the build's own, made once (the first boot takes a while).
export WINEPREFIX="$build/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

# A display number nobody uses, and the X server on it for this run.
display=""
for n in $(seq 120 199); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then
    display=":$n"
    break
  fi
done
[ -n "$display" ] || { echo "no free X display" >&2; exit 1; }
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb=$!
cleanup() {
  WINEPREFIX="$WINEPREFIX" wineserver -k >/dev/null 2>&1 || true
  kill "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT TERM
export DISPLAY="$display"
for _ in $(seq 1 100); do
  [ -e "/tmp/.X11-unix/X${display#:}" ] && break
  sleep 0.1
done

# A Wine server left from an earlier run would still talk to that run's
# display: this run starts its own.
wineserver -k >/dev/null 2>&1 || true
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "preparing the Wine prefix $WINEPREFIX" >&2
  "$wine" wineboot -i >/dev/null 2>&1
fi

cd "$build" && ctest --output-on-failure --timeout 600 "$@"
