# Sourced by the end-to-end scripts: a private Xvfb for a host's screen.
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
