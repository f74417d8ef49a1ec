#!/usr/bin/env bash
# Writes tools/windows/webrtc_objects.txt: the WebRTC objects the Windows
# executables take from the library archive, read off their links' map files.
# Run it when a Windows link stops on undefined WebRTC symbols:
#   VELTO_WINDOWS_WEBRTC_OBJECTS=all VELTO_WINDOWS_BUILD=build-win-all tools/dev.sh windows
#   tools/windows/list_webrtc_objects.sh build-win-all
# (the first line builds every WebRTC object that compiles into a prefix of its
# own and links the executables against it; the next plain build then compiles
# only the listed objects).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:?usage: list_webrtc_objects.sh <Windows build folder>}" && pwd)"
prefix="$(sed -n 's/^VELTO_WINDOWS_DEPS:PATH=//p' "$build/CMakeCache.txt")"
compiled="$prefix/share/tg_owt/objects.txt"
[ -f "$compiled" ] || {
  echo "no $compiled: build the dependencies first" >&2
  exit 1
}

maps="$(mktemp -d)"
trap 'rm -rf "$maps"' EXIT
cd "$build"
linked=0
while read -r exe; do
  command="$(ninja -t commands "$exe" | tail -n 1)"
  grep -q 'libtg_owt\.a' <<<"$command" || continue
  # CMake wraps a link in ": && ... && :"; the map needs the linker itself.
  command="${command#: && }"
  command="${command% && :}"
  name="$(basename "$exe" .exe)"
  eval "${command/ -o $exe / -o $maps/$name.exe } -Wl,-Map=$maps/$name.map" >/dev/null
  linked=$((linked + 1))
done < <(ninja -t targets all | cut -d: -f1 | grep -E '\.exe$' | grep / | sort -u)
[ "$linked" -gt 0 ] || {
  echo "no executable in $build links the WebRTC library" >&2
  exit 1
}

# Archive members are named by file name alone, and a few names occur in two
# folders: such a name keeps every object that carries it.
members="$(cat "$maps"/*.map | grep -oE 'libtg_owt\.a\([^)]+\)' | sed 's/^libtg_owt\.a(//; s/)$//' | sort -u)"
{
  echo "# The WebRTC objects the Windows executables link (written by"
  echo "# tools/windows/list_webrtc_objects.sh; tools/windows/build_deps.sh compiles these)."
  awk -F/ 'NR == FNR { member[$0] = 1; next } $NF in member' <(echo "$members") "$compiled" | sort
} >"$here/webrtc_objects.txt"
echo "$(grep -vc '^#' "$here/webrtc_objects.txt") objects from $linked executables in $here/webrtc_objects.txt" >&2
