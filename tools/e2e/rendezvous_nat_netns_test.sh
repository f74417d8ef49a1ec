#!/usr/bin/env bash
# A host and a controller behind two NATs, meeting through the rendezvous
# server on the "internet", all played by network namespaces of the test:
#   rendezvous_nat_netns_test.sh <velto> <velto_probe> <velto-server>
#       <rendezvous host name of the build> [<TURN user> <TURN password> of the build]
#
#   host (10.1.0.2) -- nat1 (198.51.100.2) --\
#                                             public: velto-server and TURN on 192.0.2.1
#   probe (10.2.0.2) -- nat2 (203.0.113.2) --/
#
# The NATs masquerade with nftables (or iptables). The program finds STUN
# and TURN on the host of its rendezvous server. A build with its own TURN
# credential is pointed at the server by the build's rendezvous host name,
# which the namespaces' own hosts files (/etc/netns/<ns>/hosts, which
# "ip netns exec" puts in place of /etc/hosts) send to the public namespace,
# and coturn knows that credential; otherwise the server is addressed by its
# IP address and hands out credentials from the secret it shares with coturn.
# The controller connects by device ID: the picture must arrive and the
# pointer move, first over a direct path, then, with UDP between the two
# NATs blocked, through the TURN relay. Needs root; exits 77 (skipped)
# without. The PIN is never printed.
set -uo pipefail
# shellcheck source=tools/e2e/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
test_name=rendezvous_nat_e2e

if [ $# -lt 4 ]; then
  echo "usage: $0 <velto> <velto_probe> <velto-server> <rendezvous host> [<turn user> <turn password>]" >&2
  exit 2
fi
velto="$1"
probe="$2"
server="$3"
rendezvous_host="$4"
turn_user="${5:-}"
turn_password="${6:-}"

readonly public_ip=192.0.2.1
if [ -n "$turn_user" ] && [ -n "$turn_password" ]; then
  readonly signal_address="ws://$rendezvous_host:19386/ws"
else
  readonly signal_address="ws://$public_ip:19386/ws"
fi
readonly http_port=19384
readonly screen_w=1280 screen_h=800
readonly relay_x=123 relay_y=345
readonly telemetry_lines=8

tag="$$"
ns_public="velto-pub-$tag"
ns_nat1="velto-nat1-$tag"
ns_nat2="velto-nat2-$tag"
ns_host="velto-host-$tag"
ns_ctl="velto-ctl-$tag"
work=""
namespaces=()
pids=()

cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_process "${pids[$i]}"; done
  for ns in "${namespaces[@]}"; do
    ip netns del "$ns" 2>/dev/null
    rm -rf "/etc/netns/$ns"
  done
  [ -n "$work" ] && rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

[ "$(id -u)" -eq 0 ] || skip "needs root to create network namespaces"
ip netns add "$ns_public" 2>/dev/null || skip "needs root to create network namespaces (ip netns add failed)"
namespaces+=("$ns_public")
require_tools turnserver turnutils_stunclient Xvfb xdpyinfo xsetroot xdotool
if command -v nft >/dev/null; then
  nat_tool=nft
elif command -v iptables >/dev/null; then
  nat_tool=iptables
else
  skip "neither nft nor iptables is installed"
fi

work="$(mktemp -d)"
chmod 755 "$work"
in_ns() {
  local ns="$1"
  shift
  ip netns exec "$ns" "$@"
}

# ---- The networks.
for ns in "$ns_nat1" "$ns_nat2" "$ns_host" "$ns_ctl"; do
  ip netns add "$ns" || fail "cannot create namespace $ns"
  namespaces+=("$ns")
done
link() {  # <ns a> <name a> <address a> <ns b> <name b> <address b>
  ip link add "$2" netns "$1" type veth peer name "$5" netns "$4" || fail "cannot link $1 and $4"
  ip -n "$1" addr add "$3" dev "$2" && ip -n "$4" addr add "$6" dev "$5" || fail "cannot address $2/$5"
  ip -n "$1" link set "$2" up && ip -n "$4" link set "$5" up || fail "cannot bring up $2/$5"
}
link "$ns_public" "p1-$tag" 198.51.100.1/24 "$ns_nat1" "o1-$tag" 198.51.100.2/24
link "$ns_public" "p2-$tag" 203.0.113.1/24 "$ns_nat2" "o2-$tag" 203.0.113.2/24
link "$ns_nat1" "i1-$tag" 10.1.0.1/24 "$ns_host" "h1-$tag" 10.1.0.2/24
link "$ns_nat2" "i2-$tag" 10.2.0.1/24 "$ns_ctl" "c2-$tag" 10.2.0.2/24
for ns in "${namespaces[@]}"; do ip -n "$ns" link set lo up || fail "no loopback in $ns"; done
ip -n "$ns_public" addr add "$public_ip/32" dev lo || fail "cannot give the public namespace $public_ip"
for ns in "$ns_public" "$ns_nat1" "$ns_nat2"; do
  in_ns "$ns" sysctl -qw net.ipv4.ip_forward=1 || fail "cannot forward in $ns"
done
ip -n "$ns_nat1" route add default via 198.51.100.1 || fail "no route out of nat1"
ip -n "$ns_nat2" route add default via 203.0.113.1 || fail "no route out of nat2"
ip -n "$ns_host" route add default via 10.1.0.1 || fail "no route out of the host's network"
ip -n "$ns_ctl" route add default via 10.2.0.1 || fail "no route out of the controller's network"

# A home router: masquerade out, and whatever comes in unasked is dropped
# before the connection tracker keeps it. (A tracked unasked packet would
# take the port that the router later needs for the host's own packets to
# the same peer, and the router would pick another one for them, so that
# no hole could ever be punched.)
masquerade() {  # <ns> <outside interface>
  if [ "$nat_tool" = nft ]; then
    in_ns "$1" nft -f - <<NFT || fail "cannot set up NAT in $1"
table ip velto_nat {
  chain postrouting {
    type nat hook postrouting priority 100;
    oifname "$2" masquerade
  }
  chain input {
    type filter hook input priority 0;
    iifname "$2" ct state new drop
  }
  chain forward {
    type filter hook forward priority 0;
    iifname "$2" ct state new drop
  }
}
NFT
  else
    in_ns "$1" iptables -t nat -A POSTROUTING -o "$2" -j MASQUERADE &&
      in_ns "$1" iptables -A INPUT -i "$2" -m conntrack --ctstate NEW -j DROP &&
      in_ns "$1" iptables -A FORWARD -i "$2" -m conntrack --ctstate NEW -j DROP ||
      fail "cannot set up NAT in $1"
  fi
}
masquerade "$ns_nat1" "o1-$tag"
masquerade "$ns_nat2" "o2-$tag"
ok "two private networks behind NATs ($nat_tool masquerade) and the public one with $public_ip"

# The build's rendezvous host name leads to the public namespace.
for ns in "$ns_host" "$ns_ctl"; do
  mkdir -p "/etc/netns/$ns" || fail "cannot write /etc/netns/$ns"
  printf '127.0.0.1 localhost\n::1 localhost\n%s %s\n' "$public_ip" "$rendezvous_host" \
    >"/etc/netns/$ns/hosts"
done
in_ns "$ns_ctl" getent hosts "$rendezvous_host" | grep -q "^$public_ip " ||
  fail "$rendezvous_host does not resolve to $public_ip in the controller's namespace"
ok "$rendezvous_host is $public_ip for the host and the controller"

# ---- STUN and TURN, and the rendezvous server.
# Peers on private networks are denied, as a TURN server on the internet
# should deny them: the ICE agents also try each other's private addresses
# through the relay, and the public namespace has no route there, so coturn
# would get "network unreachable" from the send and end the whole
# allocation, the relayed session with it.
server_options=()
if [ -n "$turn_user" ] && [ -n "$turn_password" ]; then
  turn_auth="lt-cred-mech
user=$turn_user:$turn_password"
else
  head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/turn.secret"
  chmod 600 "$work/turn.secret"
  turn_auth="use-auth-secret
static-auth-secret=$(cat "$work/turn.secret")"
  server_options=(-turn-secret-file "$work/turn.secret")
fi
cat >"$work/turnserver.conf" <<CONF
listening-ip=$public_ip
relay-ip=$public_ip
listening-port=3478
min-port=49152
max-port=49999
realm=velto.e2e
fingerprint
denied-peer-ip=10.0.0.0-10.255.255.255
denied-peer-ip=172.16.0.0-172.31.255.255
denied-peer-ip=192.168.0.0-192.168.255.255
$turn_auth
no-tls
no-dtls
no-cli
no-stdout-log
log-file=$work/turn.log
simple-log
verbose
pidfile=$work/turn.pid
CONF
ip netns exec "$ns_public" turnserver -c "$work/turnserver.conf" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  in_ns "$ns_public" ss -lun 2>/dev/null | grep -q "$public_ip:3478" && break
  sleep 0.1
done
in_ns "$ns_public" ss -lun | grep -q "$public_ip:3478" || fail "coturn does not listen on $public_ip:3478"
# It binds before it answers; a STUN request that went unanswered would
# leave the host without its address outside.
stun_answered=""
for _ in $(seq 1 20); do
  if timeout 2 ip netns exec "$ns_nat1" turnutils_stunclient -p 3478 "$public_ip" 2>/dev/null |
    grep -q "reflexive addr"; then
    stun_answered=yes
    break
  fi
done
[ -n "$stun_answered" ] || fail "coturn does not answer STUN"
ok "coturn serves STUN and TURN on $public_ip:3478"

ip netns exec "$ns_public" "$server" -listen "$public_ip:19386" -data "$work/server-data" \
  "${server_options[@]}" >"$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  grep -q "listening on $public_ip:19386" "$work/server.log" && break
  sleep 0.1
done
grep -q "listening on $public_ip:19386" "$work/server.log" || fail "velto-server did not start"
ok "velto-server listens on $public_ip:19386"

# ---- The host's screen (see lan_netns_test.sh): a private Xvfb with a
# pattern that a shifted or scaled picture does not match.
start_private_xvfb "$work/xvfb.log" "$screen_w" "$screen_h" 250 299 ||
  fail "Xvfb did not start: $(cat "$work/xvfb.log")"
pids+=("$xvfb_pid")
draw_test_pattern "$display" "$work/pattern.xbm" ||
  fail "xsetroot could not draw the pattern"

# ---- The host, behind nat1, registered with the rendezvous server.
mkdir -p "$work/home" "$work/config"
ip netns exec "$ns_host" env HOME="$work/home" XDG_CONFIG_HOME="$work/config" DISPLAY="$display" \
  "$velto" -headless -signal-server "$signal_address" >"$work/velto.log" 2>&1 &
velto_pid=$!
pids+=("$velto_pid")
wait_for_local_state "$velto_pid" "$work/state" \
  in_ns "$ns_host" "$probe" -show-host "127.0.0.1:$http_port" -show-host-format kv ||
  fail "the host's local API did not answer: $(cat "$work/state.err")"
read_host_state "$work/state" || fail "the host's state lacks the device ID or the PIN"
ok "the host runs as device $device_id"

# A wrong PIN, relayed by device ID once the host has registered: the
# host's refusal reaches the controller in its own words.
refused_by_id in_ns "$ns_ctl" "$probe" -id "$device_id" -signal-server "$signal_address" \
  -pin "$wrong_pin" ||
  fail "a wrong PIN by device ID was not refused as such: $(cat "$work/wrong-id.err")"
ok "a wrong PIN by device ID is refused by the host: $wrong_pin_text"

# Runs the probe by device ID, moving the pointer to x,y; waits for the
# picture, the pointer and 8 telemetry lines (one a second); leaves its output in
# $work/<name>.out and the candidate pair in $candidates.
session() {  # <name> <x> <y>
  local name="$1" x="$2" y="$3" pid pointer=""
  ip netns exec "$ns_ctl" "$probe" -id "$device_id" -signal-server "$signal_address" -pin "$pin" \
    -compare-display "$display" -move-to "$x,$y" -seconds 60 >"$work/$name.out" 2>"$work/$name.err" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 1 600); do
    grep -q "^picture psnr=" "$work/$name.out" && grep -q "relay=" "$work/$name.out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "^picture psnr=" "$work/$name.out" ||
    fail "$name: no picture matching the host's screen: $(cat "$work/$name.err")"
  for _ in $(seq 1 100); do
    pointer="$(pointer_at "$display")"
    [ "$pointer" = "$x,$y" ] && break
    sleep 0.1
  done
  [ "$pointer" = "$x,$y" ] || fail "$name: the host's pointer is at '$pointer', expected $x,$y"
  # A path that dies stays "connected" until its checks have gone
  # unanswered for 5 s: the session must outlive that.
  for _ in $(seq 1 200); do
    [ "$(grep -c "relay=" "$work/$name.out")" -ge "$telemetry_lines" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [ "$(grep -c "relay=" "$work/$name.out")" -ge "$telemetry_lines" ] ||
    fail "$name: the session ended after $(grep -c "relay=" "$work/$name.out") telemetry lines"
  candidates="$(grep -o 'candidates=[a-z]*/[a-z]* relay=[a-z]*' "$work/$name.out" | tail -n 1)"
  stop_process "$pid"
}

# ---- Across both NATs, directly.
session probe "$move_x" "$move_y"
case "$candidates" in
  *"relay=no") ;;
  *) fail "the first session did not go directly: ${candidates:-no telemetry}" ;;
esac
ok "by device ID across two NATs: picture, pointer at $move_x,$move_y, $candidates"

# ---- No UDP between the NATs: only the relay is left.
if [ "$nat_tool" = nft ]; then
  in_ns "$ns_public" nft -f - <<NFT || fail "cannot block UDP between the NATs"
table inet velto_block {
  chain forward {
    type filter hook forward priority 0;
    ip saddr 198.51.100.0/24 ip daddr 203.0.113.0/24 meta l4proto udp drop
    ip saddr 203.0.113.0/24 ip daddr 198.51.100.0/24 meta l4proto udp drop
  }
}
NFT
else
  in_ns "$ns_public" iptables -A FORWARD -p udp -s 198.51.100.0/24 -d 203.0.113.0/24 -j DROP &&
    in_ns "$ns_public" iptables -A FORWARD -p udp -s 203.0.113.0/24 -d 198.51.100.0/24 -j DROP ||
    fail "cannot block UDP between the NATs"
fi
ok "UDP between the two NATs is dropped"
# Whatever the controller says, the relay itself must carry the session:
# count what reaches coturn's relay ports (the picture is tens of KiB;
# ICE checks alone stay far below that).
if [ "$nat_tool" = nft ]; then
  in_ns "$ns_public" nft -f - <<NFT || fail "cannot count relayed traffic"
table ip velto_relay_count {
  chain input {
    type filter hook input priority -10;
    ip daddr $public_ip udp dport 49152-49999 counter
  }
}
NFT
  relayed_bytes() {
    in_ns "$ns_public" nft list table ip velto_relay_count | sed -n 's/.* counter packets [0-9]* bytes \([0-9]*\).*/\1/p'
  }
else
  in_ns "$ns_public" iptables -I INPUT -d "$public_ip" -p udp --dport 49152:49999 ||
    fail "cannot count relayed traffic"
  relayed_bytes() {
    in_ns "$ns_public" iptables -L INPUT -v -x -n | awk '$0 ~ /dpts:49152:49999/ { print $2; exit }'
  }
fi
session relay "$relay_x" "$relay_y"
bytes="$(relayed_bytes)"
[ "${bytes:-0}" -ge 20000 ] || fail "the TURN relay carried only ${bytes:-0} bytes"
case "$candidates" in
  *"relay=yes") ;;
  *) fail "the relayed session ended before its first telemetry: ${candidates:-no telemetry}" ;;
esac
ok "with UDP blocked, through the TURN relay: picture, pointer at $relay_x,$relay_y, $candidates, $bytes bytes relayed"
echo "rendezvous_nat_e2e: all checks passed"
