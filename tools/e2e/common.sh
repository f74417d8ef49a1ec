# shellcheck shell=bash
# Sourced by the end-to-end scripts: their verdicts, ending their processes,
# a private Xvfb for a host's screen with a known picture on it, waiting for
# a host's local state and for a controller's session to show on that screen.
# A script sets test_name (for its skip line) and work (its scratch folder,
# whose logs a failure shows) before it calls skip or fail.

# The point a controller moves the host's pointer to: off every axis of
# symmetry of the screen, so a mirrored or swapped mapping lands elsewhere.
readonly move_x=321 move_y=203
# The host's refusals, in its own words.
readonly wrong_pin_text="连接密码错误或已变更"
readonly busy_text="该设备正在被其他终端控制，请稍后再试"

ok() { echo "ok: $*"; }

# skip <reason>: the test cannot run here (exit 77, which CTest counts as
# skipped).
skip() {
  echo "${test_name:-e2e}: skipped: $*"
  exit 77
}

# fail <reason>: the verdict, then the end of every log, output and error
# file in the scratch folder. Files that hold the PIN (the local state) have
# none of these suffixes.
fail() {
  echo "FAIL: $*"
  local log
  if [ -n "${work:-}" ]; then
    for log in "$work"/*.log "$work"/*.out "$work"/*.err; do
      if [ -s "$log" ]; then
        echo "---- $(basename "$log")"
        tail -n 60 "$log"
      fi
    done
  fi
  exit 1
}

# require_tools <command...>: skips the test unless every command is there.
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (tools/dev.sh test installs it)"
  done
}

# stop_process <pid>
# Ends one process of ours: politely first, then for good.
stop_process() {
  local pid="$1"
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}
#
# start_private_xvfb <log file> <width> <height> <first display> <last display>
# sets display (":N") and xvfb_pid, or returns 1.
#
# Clients inside a network namespace reach an X server only through its
# socket file, /tmp/.X11-unix/X<N>. X servers pick a free display number by
# their abstract sockets, which are per network namespace, so a server that
# another test starts inside a namespace of its own probes from :0 upwards,
# finds every number free, and replaces the socket file of whatever server
# runs under that number outside. So the scripts take numbers from a range
# far above the ones such probing reaches, each script its own range.
start_private_xvfb() {
  local log="$1" width="$2" height="$3" first="$4" last="$5" n tries
  for ((n = first; n <= last; n++)); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    # Without -noreset the server would reset when its last client leaves
    # (xsetroot), and the picture would be gone.
    Xvfb ":$n" -screen 0 "${width}x${height}x24" -nolisten tcp -noreset >"$log" 2>&1 &
    xvfb_pid=$!
    for ((tries = 0; tries < 100; tries++)); do
      [ -S "/tmp/.X11-unix/X$n" ] && DISPLAY=":$n" xdpyinfo >/dev/null 2>&1 && break
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$xvfb_pid" 2>/dev/null && DISPLAY=":$n" xdpyinfo >/dev/null 2>&1; then
      display=":$n"
      return 0
    fi
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  done
  return 1
}

# draw_test_pattern <display> <scratch file>
# Tiles the display's root window with a 64x64 triangle and bar: a picture
# that is shifted, mirrored or badly scaled does not match it. Light blue on
# dark blue, so the edges differ mostly in brightness, which JPEG keeps at
# full resolution; edges between colours of their own would lose more than
# the comparison allows to halved colour resolution.
draw_test_pattern() {
  local display="$1" xbm="$2" x y x0 bit byte line
  {
    echo "#define pattern_width 64"
    echo "#define pattern_height 64"
    echo "static unsigned char pattern_bits[] = {"
    for ((y = 0; y < 64; y++)); do
      line=""
      for ((x0 = 0; x0 < 64; x0 += 8)); do
        byte=0
        for ((bit = 0; bit < 8; bit++)); do
          x=$((x0 + bit))
          if (((x < y && y < 40) || (x >= 48 && y >= 8 && y < 56))); then
            byte=$((byte | (1 << bit)))
          fi
        done
        line+="$(printf '0x%02x, ' "$byte")"
      done
      echo "  $line"
    done
    echo "};"
  } >"$xbm"
  DISPLAY="$display" xsetroot -bitmap "$xbm" -fg '#a0b8e8' -bg '#3060c0'
}

# wait_for_local_state <host pid> <state file> <command...>
# Runs the command (a probe's -show-host ... -show-host-format kv) every
# 0.1 s until it succeeds, for 60 s at most or until the host ends; its
# output goes to the state file, its errors and the reason it gave up to
# <state file>.err. False when it never succeeded.
wait_for_local_state() {
  local pid="$1" state="$2"
  shift 2
  for _ in $(seq 1 600); do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "the host ended before its local API answered" >>"$state.err"
      return 1
    fi
    "$@" >"$state" 2>"$state.err" && return 0
    sleep 0.1
  done
  echo "(no answer within 60 s)" >>"$state.err"
  return 1
}

# read_host_state <state file>
# Sets device_id, pin and wrong_pin (the PIN with every digit changed) from
# a host's local state; false when the state lacks the ID or the PIN.
read_host_state() {
  # A Windows program ends its lines with carriage returns.
  device_id="$(tr -d '\r' <"$1" | sed -n 's/^deviceId=//p')"
  pin="$(tr -d '\r' <"$1" | sed -n 's/^pin=//p')"
  wrong_pin="$(printf '%s' "$pin" | tr '0-9' '1-90')"
  [ -n "$device_id" ] && [ -n "$pin" ]
}

# require_refusal <text> <name> <what> <controller command...>
# Runs a controller's command line that the host must refuse in the words
# <text>; its output is in $work/<name>.out and $work/<name>.err. Fails the
# test with "<what> was let in" or "<what> was refused otherwise".
require_refusal() {
  local text="$1" name="$2" what="$3"
  shift 3
  if "$@" >"$work/$name.out" 2>"$work/$name.err"; then
    fail "$what was let in"
  fi
  grep -qF "$text" "$work/$name.err" ||
    fail "$what was refused otherwise: $(tr -d '\r' <"$work/$name.err")"
}

# refused_by_id <controller command...>
# Runs a controller's command line by device ID with a wrong PIN, again
# while the rendezvous server says the host has not registered yet: true
# once the host refused it in its own words. Its output is in
# $work/wrong-id.out and $work/wrong-id.err.
refused_by_id() {
  for _ in $(seq 1 60); do
    "$@" -seconds 5 >"$work/wrong-id.out" 2>"$work/wrong-id.err"
    grep -qF "$wrong_pin_text" "$work/wrong-id.err" && return 0
    sleep 0.5
  done
  return 1
}

# wait_for_line <file> <pattern> <seconds>
# True once a line of the file matches the grep pattern.
wait_for_line() {
  local file="$1" pattern="$2" seconds="$3"
  for _ in $(seq 1 $((seconds * 10))); do
    grep -q "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# pointer_at <display>
# The pointer's place on the display, as "x,y".
pointer_at() {
  DISPLAY="$1" xdotool getmouselocation --shell 2>/dev/null | sed -n 's/^[XY]=//p' | paste -sd, -
}

# wait_for_session <probe output> <display> <probe pid> <x> <y>
# Waits until the probe reported a picture matching its host's screen (90 s)
# and the display's pointer reached x,y (20 s). Returns 1 without the
# picture, 2 without the pointer (its place is then added to the output).
wait_for_session() {
  local out="$1" display="$2" pid="$3" x="$4" y="$5" pictured="" pointer=""
  for _ in $(seq 1 900); do
    if grep -q "^picture psnr=" "$out"; then
      pictured=yes
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$pictured" ] || return 1
  for _ in $(seq 1 200); do
    pointer="$(pointer_at "$display")"
    [ "$pointer" = "$x,$y" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "pointer at '$pointer'" >>"$out"
  return 2
}

# require_session <probe output> <display> <probe pid> <controller> <screen>
# wait_for_session for the shared move point, failing the test with
# "<controller> saw no picture matching <screen>" or "the pointer on <screen>
# did not move ...".
require_session() {
  local out="$1" display="$2" pid="$3" controller="$4" screen="$5"
  wait_for_session "$out" "$display" "$pid" "$move_x" "$move_y"
  case $? in
    1) fail "$controller saw no picture matching $screen" ;;
    2) fail "the pointer on $screen did not move to $move_x,$move_y: $(tail -n 1 "$out")" ;;
  esac
}
