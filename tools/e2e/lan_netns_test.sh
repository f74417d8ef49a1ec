#!/usr/bin/env bash
# A host and a controller on two machines of one LAN, played by two network
# namespaces joined by a veth pair:
#   lan_netns_test.sh <velto binary> <velto_probe binary>
#
# The host runs "velto -headless" on a private Xvfb. The controller finds it
# by device ID over LAN discovery, connects with the PIN the host's local API
# shows, checks the received picture against the X server's own, moves and
# clicks the host's pointer, and sees the refusals for a busy host and a
# wrong PIN. Needs root for the namespaces; exits 77 (skipped) without.
# The PIN is never printed.
set -uo pipefail
# shellcheck source=tools/e2e/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
test_name=lan_netns_e2e

if [ $# -ne 2 ]; then
  echo "usage: $0 <velto binary> <velto_probe binary>" >&2
  exit 2
fi
velto="$1"
probe="$2"

readonly http_port=19384
readonly host_ip=10.77.0.1
readonly controller_ip=10.77.0.2
readonly screen_w=1280 screen_h=800

host_ns="velto-e2e-host-$$"
controller_ns="velto-e2e-ctl-$$"
work=""
namespaces=()
xvfb_pid=""
velto_pid=""
probe_pid=""

cleanup() {
  stop_process "$probe_pid"
  stop_process "$velto_pid"
  stop_process "$xvfb_pid"
  # Deleting a namespace also deletes its end of the veth pair, and with it
  # the other end.
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
  [ -n "$work" ] && rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

if [ "$(id -u)" -ne 0 ]; then
  skip "needs root to create network namespaces"
fi
if ! ip netns add "$host_ns" 2>/dev/null; then
  skip "needs root to create network namespaces (ip netns add failed)"
fi
namespaces+=("$host_ns")
require_tools Xvfb xdpyinfo xsetroot xdotool

work="$(mktemp -d)"
# For commands waited for. Processes that run in the background are started
# with "ip netns exec" itself, which becomes the program, so that $! is the
# program's own process.
in_host() { ip netns exec "$host_ns" "$@"; }
in_controller() { ip netns exec "$controller_ns" "$@"; }

# ---- The LAN: two namespaces, one cable.
ip netns add "$controller_ns" || fail "cannot create the controller's namespace"
namespaces+=("$controller_ns")
ip link add "vh$$" netns "$host_ns" type veth peer name "vc$$" netns "$controller_ns" ||
  fail "cannot create the veth pair"
in_host ip addr add "$host_ip/24" dev "vh$$" || fail "cannot address the host's side"
in_controller ip addr add "$controller_ip/24" dev "vc$$" || fail "cannot address the controller's side"
for ns in "$host_ns" "$controller_ns"; do
  ip -n "$ns" link set lo up || fail "cannot bring up lo in $ns"
done
in_host ip link set "vh$$" up || fail "cannot bring up the host's side"
in_controller ip link set "vc$$" up || fail "cannot bring up the controller's side"
ok "namespaces $host_ns ($host_ip) and $controller_ns ($controller_ip) joined by a veth pair"

# ---- The host's screen: a private Xvfb showing a tiled pattern, in the
# machine's own namespace; clients in either namespace reach it through its
# socket file (see common.sh for the display numbers).
start_private_xvfb "$work/xvfb.log" "$screen_w" "$screen_h" 200 249 ||
  fail "Xvfb did not start: $(cat "$work/xvfb.log")"

draw_test_pattern "$display" "$work/pattern.xbm" ||
  fail "xsetroot could not draw the pattern"
ok "Xvfb $display (${screen_w}x${screen_h}) shows the test pattern"

# ---- The host.
mkdir -p "$work/home" "$work/config"
ip netns exec "$host_ns" env HOME="$work/home" XDG_CONFIG_HOME="$work/config" DISPLAY="$display" \
  "$velto" -headless >"$work/velto.log" 2>&1 &
velto_pid=$!
wait_for_local_state "$velto_pid" "$work/state" \
  in_host "$probe" -show-host "127.0.0.1:$http_port" -show-host-format kv ||
  fail "the local API did not answer: $(cat "$work/state.err")"
read_host_state "$work/state" || fail "the local state lacks the device ID or the PIN"
lan_ips="$(sed -n 's/^lanIps=//p' "$work/state")"
ok "the host's local API answers: device $device_id, a PIN, LAN addresses $lan_ips"
[ "$lan_ips" = "$host_ip" ] || fail "the host lists LAN addresses '$lan_ips', expected $host_ip"
ok "the host lists only its LAN address $host_ip"

in_host "$probe" -show-host "127.0.0.1:$http_port" >"$work/state.txt" 2>&1 ||
  fail "-show-host failed: $(cat "$work/state.txt")"
grep -qF "velto_probe -target $host_ip:$http_port -pin $pin" "$work/state.txt" ||
  fail "the host's text does not say how to connect to $host_ip:$http_port"
ok "the host's text tells how to connect to $host_ip:$http_port"

if in_controller "$probe" -show-host "$host_ip:$http_port" >"$work/remote_state" 2>&1; then
  fail "the local state was served to another machine"
fi
ok "the local state is refused to the controller's machine: $(cat "$work/remote_state")"

# ---- Discovery from the controller's machine, within the probe's own limit
# of 160 ms. A loaded machine may be slow to schedule the host, so an
# attempt may be repeated; the host must answer each one it sees.
found=""
for attempt in 1 2 3 4; do
  if in_controller "$probe" -find "$device_id" >"$work/find.out" 2>&1; then
    echo "find attempt $attempt: $(cat "$work/find.out")"
    found=yes
    break
  fi
  echo "find attempt $attempt: $(cat "$work/find.out")"
done
[ -n "$found" ] || fail "the controller did not find device $device_id"
grep -q "^found device=$device_id address=$host_ip port=$http_port " "$work/find.out" ||
  fail "discovery found the host at the wrong place: $(cat "$work/find.out")"
ok "the controller finds device $device_id at $host_ip:$http_port"

# ---- A wrong PIN on a free host; the session ends with the refusal.
# Each call gives "403" or "409" for the refusal it saw, "other" for anything
# else; its output is in $work/wrong.err.
wrong_pin_answer() {
  if in_controller "$probe" -find "$device_id" -find-ms 2000 -target auto -pin "$wrong_pin" \
    -seconds 5 >"$work/wrong.out" 2>"$work/wrong.err"; then
    echo "accepted"
  elif grep -qF "$wrong_pin_text" "$work/wrong.err"; then
    echo 403
  elif grep -qF "$busy_text" "$work/wrong.err"; then
    echo 409
  else
    echo other
  fi
}
answer="$(wrong_pin_answer)"
[ "$answer" = 403 ] || fail "a wrong PIN was answered '$answer': $(cat "$work/wrong.err")"
ok "a wrong PIN (found by device ID, -target auto) is refused: $wrong_pin_text"

# ---- The session: picture, pointer and click.
ip netns exec "$controller_ns" "$probe" -target "$host_ip:$http_port" -pin "$pin" -compare-display "$display" \
  -move-to "$move_x,$move_y" -seconds 60 >"$work/probe.out" 2>"$work/probe.err" &
probe_pid=$!
require_session "$work/probe.out" "$display" "$probe_pid" "the controller" "the host's screen"
ok "the controller's picture matches the host's screen: $(grep "^picture psnr=" "$work/probe.out")"
ok "the host's pointer moved to $move_x,$move_y"

# ---- A second controller while the first is connected.
kill -0 "$probe_pid" 2>/dev/null || fail "the first controller ended before the second one came"
if in_controller "$probe" -target "$host_ip:$http_port" -pin "$pin" -seconds 5 \
  >"$work/second.out" 2>"$work/second.err"; then
  fail "a second controller was let in while the first is connected"
fi
grep -qF "velto_probe: $busy_text" "$work/second.err" ||
  fail "the second controller was refused otherwise: $(cat "$work/second.err")"
ok "a second controller is refused while the first is connected: $busy_text"

# ---- The first controller ends; every one of its checks must have passed.
kill -TERM "$probe_pid" 2>/dev/null
for _ in $(seq 1 150); do
  kill -0 "$probe_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$probe_pid" 2>/dev/null && fail "the first controller did not end within 15 s of SIGTERM"
wait "$probe_pid"
probe_status=$?
probe_pid=""
[ "$probe_status" -eq 0 ] || fail "the first controller ended with status $probe_status"
ok "the first controller ended cleanly"

# ---- Once the session is gone the host judges PINs again; until it has
# noticed, it still says it is busy.
answer=""
for attempt in $(seq 1 20); do
  answer="$(wrong_pin_answer)"
  [ "$answer" = 409 ] || break
  echo "wrong PIN attempt $attempt after the session: host still busy"
  sleep 1
done
[ "$answer" = 403 ] || fail "after the session a wrong PIN was answered '$answer': $(cat "$work/wrong.err")"
ok "after the session a wrong PIN is refused again: $wrong_pin_text"

# ---- Files: a folder up to the host, its listing there, and back down. Both
# machines share this file system, so each side's copy can be compared.
mkdir -p "$work/send/上传/空目录" "$work/host-files" "$work/back"
head -c 5000000 /dev/urandom >"$work/send/上传/数据.bin"
: >"$work/send/上传/empty.txt"
printf 'hello' >"$work/send/上传/note.txt"
# One session per call; a host that has not yet noticed the last session's
# end still says it is busy.
probe_files() {
  local attempt
  for attempt in $(seq 1 20); do
    if in_controller "$probe" -target "$host_ip:$http_port" -pin "$pin" "$@" \
      >"$work/files.out" 2>"$work/files.err"; then
      return 0
    fi
    grep -qF "$busy_text" "$work/files.err" || return 1
    sleep 1
  done
  return 1
}
probe_files -send "$work/send/上传" -to "$work/host-files" ||
  fail "the send failed: $(cat "$work/files.err")"
grep -q "^progress send name=上传 bytes=5000005/5000005 percent=100 done=yes$" "$work/files.out" ||
  fail "the send did not report its end: $(cat "$work/files.out")"
diff -r "$work/send/上传" "$work/host-files/上传" >/dev/null ||
  fail "the host's copy differs from the sent folder"
ok "a folder with an empty file, an empty folder and 5 MB reached the host intact"

probe_files -ls "$work/host-files/上传" || fail "the listing failed: $(cat "$work/files.err")"
grep -qF "entry file size=5000000 " "$work/files.out" && grep -q "^listed entries=4$" "$work/files.out" ||
  fail "the listing is not the folder's: $(cat "$work/files.out")"
ok "the host lists the folder it received"

probe_files -pull "$work/host-files/上传" -to "$work/back" ||
  fail "the pull failed: $(cat "$work/files.err")"
diff -r "$work/send/上传" "$work/back/上传" >/dev/null ||
  fail "the pulled copy differs from the original"
if find "$work/host-files" "$work/back" -name '.velto-transfer-*' | grep -q .; then
  fail "a temporary file was left behind"
fi
ok "the folder came back intact, and no temporary file is left on either side"

# ---- The host killed in the middle of a send: its folder never holds a
# partial file, at most the hidden temporary one.
head -c 300000000 /dev/zero >"$work/send/big.bin"
ip netns exec "$controller_ns" "$probe" -target "$host_ip:$http_port" -pin "$pin" \
  -send "$work/send/big.bin" -to "$work/host-killed" >"$work/killed.out" 2>"$work/killed.err" &
probe_pid=$!
receiving=""
for _ in $(seq 1 600); do
  if find "$work/host-killed" -name '.velto-transfer-*.part' -size +1M 2>/dev/null | grep -q .; then
    receiving=yes
    break
  fi
  kill -0 "$probe_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$receiving" ] || fail "the host never started receiving: $(cat "$work/killed.err")"
kill -KILL "$velto_pid"
wait "$velto_pid" 2>/dev/null
velto_pid=""
for _ in $(seq 1 600); do
  kill -0 "$probe_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$probe_pid" 2>/dev/null && fail "the controller did not notice the host's end within 60 s"
if wait "$probe_pid"; then
  fail "the send to a killed host was reported as a success"
fi
probe_pid=""
[ ! -e "$work/host-killed/big.bin" ] || fail "the killed host left a partial file at the target"
ok "a host killed while receiving leaves no partial file: $(tail -n 1 "$work/killed.err")"

echo "lan_netns_e2e: all checks passed"
