# Sourced by the end-to-end scripts: ending their processes, a private Xvfb
# for a host's screen with a known picture on it, waiting for a host's local
# state and for a controller's session to show on that screen.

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
