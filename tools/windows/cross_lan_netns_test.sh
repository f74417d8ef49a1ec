#!/usr/bin/env bash
# The Windows programs and the Linux ones on two machines of one LAN, played
# by two network namespaces joined by a veth pair, Windows under Wine:
#   cross_lan_netns_test.sh <velto.exe> <velto_probe.exe> <test_pattern.exe> \
#                           <Linux velto> <Linux velto_probe>
#
# 1. "velto.exe -headless" in the host's namespace, its Wine desktop showing a
#    known picture: it lists only its LAN address, keeps its local state from
#    the other machine, and the Linux controller finds it by device ID over
#    LAN discovery, is refused with a wrong PIN, then sees its picture and
#    moves its pointer; a second controller meanwhile is refused as busy.
# 2. The Linux host "velto -headless" there, velto_probe.exe in the
#    controller's namespace: discovery, a wrong PIN, picture and pointer.
# Each side's Wine runs in its own prefix started inside its namespace, so
# that Wine's view of the network adapters is that namespace's. Needs root
# for the namespaces; exits 77 (skipped) without, or when Wine, Xvfb or a
# program is missing. The PIN is never printed.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tools/e2e/common.sh
. "$here/../e2e/common.sh"
# shellcheck source=tools/windows/wine_common.sh
. "$here/wine_common.sh"
test_name=cross_lan_netns

if [ $# -ne 5 ]; then
  echo "usage: $0 <velto.exe> <velto_probe.exe> <test_pattern.exe> <velto> <velto_probe>" >&2
  exit 2
fi
velto_exe="$1"
probe_exe="$2"
pattern_exe="$3"
velto="$4"
probe="$5"

readonly http_port=19384
readonly host_ip=10.78.0.1
readonly controller_ip=10.78.0.2
readonly screen_w=1024 screen_h=768

require_wine "$velto_exe" "$probe_exe" "$pattern_exe" "$velto" "$probe"
[ "$(id -u)" -eq 0 ] || skip "needs root to create network namespaces"

host_ns="velto-xlan-host-$$"
controller_ns="velto-xlan-ctl-$$"
work="$(mktemp -d)"
namespaces=()
pids=()
xvfb_pids=()

cleanup() {
  local pid prefix ns
  for pid in "${pids[@]}"; do stop_process "$pid"; done
  for prefix in "$work/wine-host" "$work/wine-controller"; do
    [ -d "$prefix" ] && WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1
  done
  for pid in "${xvfb_pids[@]}"; do stop_process "$pid"; done
  # Deleting a namespace also deletes its end of the veth pair, and with it
  # the other end.
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

ip netns add "$host_ns" 2>/dev/null || skip "needs root to create network namespaces (ip netns add failed)"
namespaces+=("$host_ns")
ip netns add "$controller_ns" || fail "cannot create the controller's namespace"
namespaces+=("$controller_ns")
ip link add "xh$$" netns "$host_ns" type veth peer name "xc$$" netns "$controller_ns" ||
  fail "cannot create the veth pair"
ip -n "$host_ns" addr add "$host_ip/24" dev "xh$$" || fail "cannot address the host's side"
ip -n "$controller_ns" addr add "$controller_ip/24" dev "xc$$" ||
  fail "cannot address the controller's side"
for ns in "$host_ns" "$controller_ns"; do
  ip -n "$ns" link set lo up || fail "cannot bring up lo in $ns"
done
ip -n "$host_ns" link set "xh$$" up || fail "cannot bring up the host's side"
ip -n "$controller_ns" link set "xc$$" up || fail "cannot bring up the controller's side"
ok "namespaces $host_ns ($host_ip) and $controller_ns ($controller_ip) joined by a veth pair"

# Wine in a namespace, with its own prefix there (processes started in the
# background this way are the program itself, so $! is its pid).
wine_in() {  # <namespace> <prefix> <arguments...>
  local ns="$1" prefix="$2"
  shift 2
  ip netns exec "$ns" env WINEPREFIX="$prefix" "$wine" "$@"
}
boot_prefix() {  # <namespace> <prefix>
  mkdir -p "$2"
  wine_in "$1" "$2" wineboot -i >/dev/null 2>&1 || fail "the Wine prefix $2 did not boot"
}

# Reads the host's state from its own namespace, with a program of the
# host's user on the host's side (a host serves its local state to no one
# else; to a Windows host, only programs in its own Wine prefix are its
# user's): sets device_id, pin and wrong_pin.
wait_for_host_state() {  # <host pid> <probe command...>
  local pid="$1"
  shift
  wait_for_local_state "$pid" "$work/state" \
    "$@" -show-host "127.0.0.1:$http_port" -show-host-format kv ||
    fail "the host's local API did not answer: $(cat "$work/state.err")"
  read_host_state "$work/state" || fail "the host's local state lacks the device ID or the PIN"
}

# A controller's discovery by device ID ("$@" runs it with -find and the ID):
# a loaded machine may be slow to schedule the host, so it is tried a few
# times. True once the host was found at its LAN address.
found_on_lan() {
  local attempt
  for attempt in 1 2 3 4 5; do
    if "$@" >"$work/find.out" 2>&1 &&
      grep -q "^found device=$device_id address=$host_ip port=$http_port " "$work/find.out"; then
      return 0
    fi
    echo "find attempt $attempt: $(tr -d '\r' <"$work/find.out")"
  done
  return 1
}

# ---- 1. The Windows host, the Linux controller.
start_private_xvfb "$work/xvfb-wine.log" "$screen_w" "$screen_h" 300 349 ||
  fail "Xvfb did not start: $(cat "$work/xvfb-wine.log")"
xvfb_pids+=("$xvfb_pid")
wine_display="$display"
export DISPLAY="$wine_display"
boot_prefix "$host_ns" "$work/wine-host"
show_test_pattern pattern wine_in "$host_ns" "$work/wine-host" "$pattern_exe"
wine_in "$host_ns" "$work/wine-host" "$velto_exe" -headless >"$work/velto-exe.log" 2>&1 &
velto_exe_pid=$!
pids+=("$velto_exe_pid")
wait_for_host_state "$velto_exe_pid" wine_in "$host_ns" "$work/wine-host" "$probe_exe"
lan_ips="$(tr -d '\r' <"$work/state" | sed -n 's/^lanIps=//p')"
[ "$lan_ips" = "$host_ip" ] || fail "velto.exe lists LAN addresses '$lan_ips', expected $host_ip"
ok "velto.exe runs as device $device_id and lists only its LAN address $host_ip"

if ip netns exec "$controller_ns" "$probe" -show-host "$host_ip:$http_port" \
  >"$work/remote-state.out" 2>&1; then
  fail "velto.exe served its local state to another machine"
fi
ok "velto.exe keeps its local state from the other machine: $(cat "$work/remote-state.out")"

found_on_lan ip netns exec "$controller_ns" "$probe" -find "$device_id" ||
  fail "the Linux controller did not find velto.exe on the LAN"
ok "the Linux controller finds velto.exe at $host_ip:$http_port: $(cat "$work/find.out")"

require_refusal "$wrong_pin_text" wrong "a wrong PIN for velto.exe" \
  ip netns exec "$controller_ns" "$probe" -find "$device_id" -find-ms 2000 -target auto \
  -pin "$wrong_pin" -seconds 5
ok "velto.exe, found on the LAN, refuses a wrong PIN: $wrong_pin_text"

ip netns exec "$controller_ns" "$probe" -find "$device_id" -find-ms 2000 -target auto \
  -pin "$pin" -compare-display "$wine_display" -move-to "$move_x,$move_y" -seconds 90 \
  >"$work/linux-probe.out" 2>"$work/linux-probe.err" &
probe_pid=$!
pids+=("$probe_pid")
require_session "$work/linux-probe.out" "$wine_display" "$probe_pid" "the Linux controller" \
  "the Wine desktop"
ok "the Linux controller's picture matches the Wine desktop: $(grep "^picture psnr=" "$work/linux-probe.out")"
ok "the Wine desktop's pointer moved to $move_x,$move_y"

kill -0 "$probe_pid" 2>/dev/null || fail "the first controller ended before the second one came"
require_refusal "$busy_text" second "a second controller of velto.exe during a session" \
  ip netns exec "$controller_ns" "$probe" -target "$host_ip:$http_port" -pin "$pin" -seconds 5
ok "velto.exe refuses a second controller while the first is connected: $busy_text"
stop_process "$probe_pid"
stop_process "$velto_exe_pid"
WINEPREFIX="$work/wine-host" wineserver -k >/dev/null 2>&1

# ---- 2. The Linux host, the Windows controller.
start_private_xvfb "$work/xvfb-linux.log" "$screen_w" "$screen_h" 300 349 ||
  fail "Xvfb did not start: $(cat "$work/xvfb-linux.log")"
xvfb_pids+=("$xvfb_pid")
linux_display="$display"
export DISPLAY="$linux_display"
draw_test_pattern "$linux_display" "$work/pattern.xbm" || fail "xsetroot could not draw the pattern"
mkdir -p "$work/home" "$work/config"
ip netns exec "$host_ns" env HOME="$work/home" XDG_CONFIG_HOME="$work/config" \
  DISPLAY="$linux_display" "$velto" -headless >"$work/velto-linux.log" 2>&1 &
velto_pid=$!
pids+=("$velto_pid")
wait_for_host_state "$velto_pid" ip netns exec "$host_ns" "$probe"
ok "the Linux host runs as device $device_id"

boot_prefix "$controller_ns" "$work/wine-controller"
found_on_lan wine_in "$controller_ns" "$work/wine-controller" "$probe_exe" -find "$device_id" ||
  fail "velto_probe.exe did not find the Linux host on the LAN"
ok "velto_probe.exe finds the Linux host at $host_ip:$http_port: $(tr -d '\r' <"$work/find.out")"

require_refusal "$wrong_pin_text" wrong-wine "a wrong PIN from velto_probe.exe" \
  wine_in "$controller_ns" "$work/wine-controller" "$probe_exe" -find "$device_id" -find-ms 2000 \
  -target auto -pin "$wrong_pin" -seconds 5
ok "the Linux host refuses velto_probe.exe's wrong PIN: $wrong_pin_text"

wine_in "$controller_ns" "$work/wine-controller" "$probe_exe" -find "$device_id" -find-ms 2000 \
  -target auto -pin "$pin" -compare-display desktop -move-to "$move_x,$move_y" -seconds 90 \
  >"$work/wine-probe.out" 2>"$work/wine-probe.err" &
probe_pid=$!
pids+=("$probe_pid")
require_session "$work/wine-probe.out" "$linux_display" "$probe_pid" "velto_probe.exe" \
  "the Linux host's screen"
ok "velto_probe.exe's picture matches the Linux host's screen: $(grep "^picture psnr=" "$work/wine-probe.out" | tr -d '\r')"
ok "the Linux host's pointer moved to $move_x,$move_y"

echo "cross_lan_netns: all checks passed"
