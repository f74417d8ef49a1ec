#!/usr/bin/env bash
# The Windows programs against the Linux ones on loopback, Windows under Wine:
#   cross_e2e_test.sh <velto.exe> <velto_probe.exe> <test_pattern.exe> \
#                     <Linux velto> <Linux velto_probe> \
#                     [<Linux velto-server> [<Linux sign_release> <publisher key>]]
#
# 1. "velto.exe -headless" hosts a Wine desktop showing a known picture (a
#    full-screen window of test_pattern.exe). The Linux controller reads the
#    host's PIN from its local API, is refused with a wrong PIN, then
#    connects: the picture it receives matches the Wine display's own (PSNR),
#    and its pointer move lands in the Wine desktop. A folder with Chinese
#    names, an empty file and an empty folder goes up to a Windows path
#    and comes back intact; velto.exe killed in the middle of a send leaves
#    no partial file.
# 2. The Linux host "velto -headless" on an Xvfb of its own; velto_probe.exe
#    under Wine on that display is refused with a wrong PIN, then receives
#    the host's picture (compared with the desktop Wine sees there, which is
#    that display) and moves the host's pointer; the folder goes up from a
#    Windows path and back down to one.
# 3. With velto-server: a release for "windows" published in its folder and
#    signed with the publisher key velto.exe trusts (the Windows build's
#    development key) is staged by "velto.exe -headless" into its updates
#    folder, checked whole; without the signing tool and key that part is
#    left out. (Installing it needs Windows PowerShell, which Wine does not
#    have.) Both hosts registered there are reached by device ID, each by the other
#    platform's controller: a wrong PIN is refused in the host's words, the
#    picture matches and the pointer moves.
#
# Exits 77 (skipped) when Wine, Xvfb or a program is missing. The PIN is
# never printed.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tools/e2e/common.sh
. "$here/../e2e/common.sh"
# shellcheck source=tools/windows/wine_common.sh
. "$here/wine_common.sh"
test_name=cross_e2e

if [ $# -ne 5 ] && [ $# -ne 6 ] && [ $# -ne 8 ]; then
  echo "usage: $0 <velto.exe> <velto_probe.exe> <test_pattern.exe> <velto> <velto_probe>" \
    "[<velto-server> [<sign_release> <publisher key>]]" >&2
  exit 2
fi
velto_exe="$1"
probe_exe="$2"
pattern_exe="$3"
velto="$4"
probe="$5"
server="${6:-}"
signer="${7:-}"
publisher_key="${8:-}"

readonly screen_w=1024 screen_h=768

require_wine "$velto_exe" "$probe_exe" "$pattern_exe" "$velto" "$probe"

work="$(mktemp -d)"
pids=()
xvfb_pids=()
prefix=""

cleanup() {
  local pid
  for pid in "${pids[@]}"; do stop_process "$pid"; done
  [ -n "$prefix" ] && WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1
  for pid in "${xvfb_pids[@]}"; do stop_process "$pid"; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# A TCP port nobody listens on, for each host's local API: tests of the
# Linux build may hold the default one.
free_port() {
  local port
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# The Wine prefix of these tests (a caller may keep one between runs: its
# first boot takes a while), with every earlier run's Velto state removed.
prefix="${VELTO_CROSS_WINEPREFIX:-$work/wine-prefix}"
export WINEPREFIX="$prefix"
mkdir -p "$prefix"
wineserver -k >/dev/null 2>&1

# One file operation of a controller (the command line in "$@"), repeated
# while the host still says it is busy with the session before; its output
# in $work/files.out and $work/files.err.
probe_files() {
  local attempt
  for attempt in $(seq 1 20); do
    if "$@" >"$work/files.out" 2>"$work/files.err"; then
      return 0
    fi
    grep -qF "$busy_text" "$work/files.err" || return 1
    sleep 1
  done
  return 1
}

# The folder each direction sends and pulls back.
mkdir -p "$work/send/上传/空目录"
head -c 3000000 /dev/urandom >"$work/send/上传/数据.bin"
: >"$work/send/上传/empty.txt"
printf 'hello' >"$work/send/上传/note.txt"
no_leftovers() {
  ! find "$@" -name '.velto-transfer-*' | grep -q .
}

# ---- 1. The Windows host and the Linux controller.
start_private_xvfb "$work/xvfb-wine.log" "$screen_w" "$screen_h" 250 299 ||
  fail "Xvfb did not start: $(cat "$work/xvfb-wine.log")"
xvfb_pids+=("$xvfb_pid")
wine_display="$display"
export DISPLAY="$wine_display"
if [ ! -f "$prefix/system.reg" ]; then
  echo "preparing the Wine prefix $prefix"
  "$wine" wineboot -i >/dev/null 2>&1
fi
appdata="$("$wine" cmd /c 'echo %APPDATA%' 2>/dev/null | tr -d '\r')"
appdata_unix="$(winepath -u "$appdata" 2>/dev/null)"
[ -n "$appdata" ] && [ -d "$appdata_unix" ] || fail "the Wine prefix has no APPDATA folder"
velto_state="$appdata_unix/Velto"
rm -rf "$velto_state"

show_test_pattern pattern "$wine" "$pattern_exe"
ok "Wine on $wine_display (${screen_w}x${screen_h}) shows the test pattern"

wine_port="$(free_port)" || fail "no free TCP port"
"$wine" "$velto_exe" -headless -port "$wine_port" >"$work/velto-exe.log" 2>&1 &
velto_exe_pid=$!
pids+=("$velto_exe_pid")
# velto.exe serves its local state only to its own user: a program in its
# Wine prefix.
wait_for_local_state "$velto_exe_pid" "$work/state" \
  "$wine" "$probe_exe" -show-host "127.0.0.1:$wine_port" -show-host-format kv ||
  fail "velto.exe's local API did not answer: $(cat "$work/state.err")"
read_host_state "$work/state" || fail "velto.exe's local state lacks the device ID or the PIN"
ok "velto.exe answers on 127.0.0.1:$wine_port: device $device_id"

require_refusal "$wrong_pin_text" wrong-linux "a wrong PIN for velto.exe" \
  "$probe" -target "127.0.0.1:$wine_port" -pin "$wrong_pin" -seconds 5
ok "velto.exe refuses a wrong PIN: $wrong_pin_text"

"$probe" -target "127.0.0.1:$wine_port" -pin "$pin" -compare-display "$wine_display" \
  -move-to "$move_x,$move_y" -seconds 90 >"$work/linux-probe.out" 2>"$work/linux-probe.err" &
probe_pid=$!
pids+=("$probe_pid")
require_session "$work/linux-probe.out" "$wine_display" "$probe_pid" "the Linux controller" \
  "the Wine desktop"
ok "the Linux controller's picture matches the Wine desktop: $(grep "^picture psnr=" "$work/linux-probe.out")"
ok "the Wine desktop's pointer moved to $move_x,$move_y"
stop_process "$probe_pid"

mkdir -p "$work/wine-files" "$work/back-linux"
wine_files="$(winepath -w "$work/wine-files")"
probe_files "$probe" -target "127.0.0.1:$wine_port" -pin "$pin" -send "$work/send/上传" \
  -to "$wine_files" || fail "the send to velto.exe failed: $(cat "$work/files.err")"
diff -r "$work/send/上传" "$work/wine-files/上传" >/dev/null ||
  fail "velto.exe's copy differs from the sent folder"
probe_files "$probe" -target "127.0.0.1:$wine_port" -pin "$pin" -ls "$wine_files\\上传" ||
  fail "velto.exe's listing failed: $(cat "$work/files.err")"
grep -qF "entry file size=3000000 " "$work/files.out" && grep -q "^listed entries=4$" "$work/files.out" ||
  fail "velto.exe's listing is not the folder's: $(cat "$work/files.out")"
probe_files "$probe" -target "127.0.0.1:$wine_port" -pin "$pin" -pull "$wine_files\\上传" \
  -to "$work/back-linux" || fail "the pull from velto.exe failed: $(cat "$work/files.err")"
diff -r "$work/send/上传" "$work/back-linux/上传" >/dev/null ||
  fail "the folder pulled from velto.exe differs from the original"
no_leftovers "$work/wine-files" "$work/back-linux" || fail "a temporary file was left behind"
ok "a folder went up to $wine_files, was listed there and came back intact"

# velto.exe killed in the middle of a send: its folder never holds a partial
# file, at most the hidden temporary one.
head -c 100000000 /dev/zero >"$work/send/big.bin"
mkdir -p "$work/wine-killed"
receiving=""
for attempt in $(seq 1 20); do
  "$probe" -target "127.0.0.1:$wine_port" -pin "$pin" -send "$work/send/big.bin" \
    -to "$(winepath -w "$work/wine-killed")" >"$work/killed.out" 2>"$work/killed.err" &
  probe_pid=$!
  pids+=("$probe_pid")
  for _ in $(seq 1 600); do
    if find "$work/wine-killed" -name '.velto-transfer-*.part' -size +1M 2>/dev/null | grep -q .; then
      receiving=yes
      break
    fi
    kill -0 "$probe_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$receiving" ] && break
  wait "$probe_pid"
  grep -qF "$busy_text" "$work/killed.err" || break
  sleep 1
done
[ -n "$receiving" ] || fail "velto.exe never started receiving: $(cat "$work/killed.err")"
kill -KILL "$velto_exe_pid"
wait "$velto_exe_pid" 2>/dev/null
for _ in $(seq 1 600); do
  kill -0 "$probe_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$probe_pid" 2>/dev/null && fail "the controller did not notice velto.exe's end within 60 s"
if wait "$probe_pid"; then
  fail "the send to a killed velto.exe was reported as a success"
fi
[ ! -e "$work/wine-killed/big.bin" ] || fail "the killed velto.exe left a partial file at the target"
ok "velto.exe killed while receiving leaves no partial file: $(tail -n 1 "$work/killed.err")"

stop_process "$velto_exe_pid"
wineserver -k >/dev/null 2>&1
ok "velto.exe served the Linux controller"

# ---- 2. The Linux host and the Windows controller.
start_private_xvfb "$work/xvfb-linux.log" "$screen_w" "$screen_h" 250 299 ||
  fail "Xvfb did not start: $(cat "$work/xvfb-linux.log")"
xvfb_pids+=("$xvfb_pid")
linux_display="$display"
export DISPLAY="$linux_display"
draw_test_pattern "$linux_display" "$work/pattern.xbm" ||
  fail "xsetroot could not draw the pattern"
ok "Xvfb $linux_display (${screen_w}x${screen_h}) shows the test pattern"

mkdir -p "$work/home" "$work/config"
linux_port="$(free_port)" || fail "no free TCP port"
HOME="$work/home" XDG_CONFIG_HOME="$work/config" "$velto" -headless -port "$linux_port" \
  >"$work/velto-linux.log" 2>&1 &
velto_pid=$!
pids+=("$velto_pid")
wait_for_local_state "$velto_pid" "$work/state" \
  "$probe" -show-host "127.0.0.1:$linux_port" -show-host-format kv ||
  fail "velto's local API did not answer: $(cat "$work/state.err")"
read_host_state "$work/state" || fail "velto's local state lacks the device ID or the PIN"
ok "the Linux host answers on 127.0.0.1:$linux_port"

require_refusal "$wrong_pin_text" wrong-wine "a wrong PIN from velto_probe.exe" \
  "$wine" "$probe_exe" -target "127.0.0.1:$linux_port" -pin "$wrong_pin" -seconds 5
ok "velto_probe.exe with a wrong PIN is refused: $wrong_pin_text"

"$wine" "$probe_exe" -target "127.0.0.1:$linux_port" -pin "$pin" -compare-display desktop \
  -move-to "$move_x,$move_y" -seconds 90 >"$work/wine-probe.out" 2>"$work/wine-probe.err" &
probe_pid=$!
pids+=("$probe_pid")
require_session "$work/wine-probe.out" "$linux_display" "$probe_pid" "velto_probe.exe" \
  "the Linux host's screen"
ok "velto_probe.exe's picture matches the Linux host's screen: $(grep "^picture psnr=" "$work/wine-probe.out" | tr -d '\r')"
ok "the Linux host's pointer moved to $move_x,$move_y"
stop_process "$probe_pid"

mkdir -p "$work/linux-files" "$work/back-wine"
probe_files "$wine" "$probe_exe" -target "127.0.0.1:$linux_port" -pin "$pin" \
  -send "$(winepath -w "$work/send/上传")" -to "$work/linux-files" ||
  fail "the send from velto_probe.exe failed: $(cat "$work/files.err")"
diff -r "$work/send/上传" "$work/linux-files/上传" >/dev/null ||
  fail "the Linux host's copy differs from the sent folder"
probe_files "$wine" "$probe_exe" -target "127.0.0.1:$linux_port" -pin "$pin" \
  -pull "$work/linux-files/上传" -to "$(winepath -w "$work/back-wine")" ||
  fail "the pull by velto_probe.exe failed: $(cat "$work/files.err")"
diff -r "$work/send/上传" "$work/back-wine/上传" >/dev/null ||
  fail "the folder velto_probe.exe pulled differs from the original"
no_leftovers "$work/linux-files" "$work/back-wine" || fail "a temporary file was left behind"
ok "velto_probe.exe sent a folder from a Windows path and pulled it back to one intact"

stop_process "$velto_pid"

# ---- 3. Through velto-server: an update for Windows staged by the Windows
# host, and each host reached by device ID.
if [ -z "$server" ] || [ ! -x "$server" ]; then
  echo "cross_e2e: the checks through velto-server skipped: velto-server is missing"
  echo "cross_e2e: all checks passed"
  exit 0
fi
publish=yes
if [ -z "$signer" ] || [ ! -x "$signer" ] || [ ! -f "$publisher_key" ] ||
  ! command -v python3 >/dev/null; then
  echo "cross_e2e: update staging skipped: sign_release, the publisher key or python3 is missing"
  publish=""
fi
export DISPLAY="$wine_display"
wineserver -k >/dev/null 2>&1
show_test_pattern pattern-3 "$wine" "$pattern_exe"
mkdir -p "$work/releases" "$work/mirror" "$work/server-data"
if [ -n "$publish" ]; then
  head -c 200000 /dev/urandom >"$work/mirror/velto-2.1.0.exe"
  digest="$(sha256sum "$work/mirror/velto-2.1.0.exe" | cut -c1-64)"
  mirror_port="$(free_port)" || fail "no free TCP port"
  python3 -m http.server --bind 127.0.0.1 --directory "$work/mirror" "$mirror_port" \
    >"$work/mirror.log" 2>&1 &
  pids+=($!)
  # The publisher's step: the manifest gets the file's digest and signature.
  printf '{"version":"2.1.0","downloadUrl":"http://127.0.0.1:%s/velto-2.1.0.exe","sha256":"","releaseNotes":"faster"}\n' \
    "$mirror_port" >"$work/releases/windows.json"
  "$signer" sign "$publisher_key" "$work/releases/windows.json" "$work/mirror/velto-2.1.0.exe" ||
    fail "sign_release did not sign the release"
fi
"$server" -listen 127.0.0.1:0 -data "$work/server-data" -releases "$work/releases" \
  >"$work/server.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
server_port=""
for _ in $(seq 1 300); do
  server_port="$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9][0-9]*\)[^0-9].*/\1/p' "$work/server.log" | head -n 1)"
  [ -n "$server_port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$server_port" ] || fail "velto-server did not start"

wine_port="$(free_port)" || fail "no free TCP port"
"$wine" "$velto_exe" -headless -port "$wine_port" -signal-server "ws://127.0.0.1:$server_port/ws" \
  >"$work/velto-exe-update.log" 2>&1 &
velto_exe_pid=$!
pids+=("$velto_exe_pid")
if [ -n "$publish" ]; then
  staged=""
  for _ in $(seq 1 900); do
    if grep -q "update 2.1.0 staged for next UI startup" "$work/velto-exe-update.log"; then
      staged=yes
      break
    fi
    kill -0 "$velto_exe_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$staged" ] || fail "velto.exe did not stage the published release"
  updates="$velto_state/updates"
  cmp -s "$work/mirror/velto-2.1.0.exe" "$updates/velto-2.1.0.exe" ||
    fail "the staged velto-2.1.0.exe differs from the release"
  grep -q '"version":"2.1.0"' "$updates/pending.json" && grep -q "\"sha256\":\"$digest\"" "$updates/pending.json" &&
    grep -q '"signature":"' "$updates/pending.json" ||
    fail "the pending record does not name the signed release: $(cat "$updates/pending.json")"
  ok "velto.exe staged the signed release for windows as $updates/velto-2.1.0.exe with its pending record"
fi

signal_address="ws://127.0.0.1:$server_port/ws"
# velto.exe serves its local state only to its own user: a program in its
# Wine prefix.
wait_for_local_state "$velto_exe_pid" "$work/state" \
  "$wine" "$probe_exe" -show-host "127.0.0.1:$wine_port" -show-host-format kv ||
  fail "velto.exe's local API did not answer: $(cat "$work/state.err")"
read_host_state "$work/state" || fail "velto.exe's local state lacks the device ID or the PIN"
refused_by_id "$probe" -id "$device_id" -signal-server "$signal_address" -pin "$wrong_pin" ||
  fail "velto.exe did not refuse a wrong PIN by device ID: $(cat "$work/wrong-id.err")"
ok "velto.exe, reached by device ID, refuses a wrong PIN: $wrong_pin_text"
# The pointer starts away from the point the controller moves it to.
DISPLAY="$wine_display" xdotool mousemove 5 5 >/dev/null 2>&1
"$probe" -id "$device_id" -signal-server "$signal_address" -pin "$pin" \
  -compare-display "$wine_display" -move-to "$move_x,$move_y" -seconds 90 \
  >"$work/id-linux-probe.out" 2>"$work/id-linux-probe.err" &
probe_pid=$!
pids+=("$probe_pid")
require_session "$work/id-linux-probe.out" "$wine_display" "$probe_pid" \
  "the Linux controller by device ID" "the Wine desktop"
ok "the Linux controller reached velto.exe by device ID $device_id: $(grep "^picture psnr=" "$work/id-linux-probe.out")"
stop_process "$probe_pid"
stop_process "$velto_exe_pid"
wineserver -k >/dev/null 2>&1

export DISPLAY="$linux_display"
xdotool mousemove 5 5 >/dev/null 2>&1
linux_port="$(free_port)" || fail "no free TCP port"
HOME="$work/home" XDG_CONFIG_HOME="$work/config" "$velto" -headless -port "$linux_port" \
  -signal-server "$signal_address" >"$work/velto-linux-id.log" 2>&1 &
velto_pid=$!
pids+=("$velto_pid")
wait_for_local_state "$velto_pid" "$work/state" \
  "$probe" -show-host "127.0.0.1:$linux_port" -show-host-format kv ||
  fail "velto's local API did not answer: $(cat "$work/state.err")"
read_host_state "$work/state" || fail "velto's local state lacks the device ID or the PIN"
refused_by_id "$wine" "$probe_exe" -id "$device_id" -signal-server "$signal_address" \
  -pin "$wrong_pin" ||
  fail "the Linux host did not refuse velto_probe.exe's wrong PIN by device ID: $(cat "$work/wrong-id.err")"
ok "the Linux host, reached by device ID from velto_probe.exe, refuses a wrong PIN"
"$wine" "$probe_exe" -id "$device_id" -signal-server "$signal_address" -pin "$pin" \
  -compare-display desktop -move-to "$move_x,$move_y" -seconds 90 \
  >"$work/id-wine-probe.out" 2>"$work/id-wine-probe.err" &
probe_pid=$!
pids+=("$probe_pid")
require_session "$work/id-wine-probe.out" "$linux_display" "$probe_pid" \
  "velto_probe.exe by device ID" "the Linux host's screen"
ok "velto_probe.exe reached the Linux host by device ID $device_id: $(grep "^picture psnr=" "$work/id-wine-probe.out" | tr -d '\r')"
stop_process "$probe_pid"
stop_process "$velto_pid"

echo "cross_e2e: all checks passed"
