#!/usr/bin/env bash
# Runs velto as a host and tells the person at this machine how to reach it:
#   tools/run_host.sh <build dir> [velto options]
# On the user's X display, or, when DISPLAY is not set, on a private virtual
# screen that lives as long as the host. The device ID, LAN addresses and the
# temporary PIN are read from the host's local API once it answers; the PIN
# is printed here only, never written to the log.
set -uo pipefail

build="$1"
shift
velto="$build/cmd/velto/velto"
probe="$build/tools/velto_probe/velto_probe"

port=19384
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[$i]}" in
    -port=* | --port=*) port="${args[$i]#*=}" ;;
    -port | --port) port="${args[$((i + 1))]:-$port}" ;;
  esac
done

xvfb_pid=""
velto_pid=""
cleanup() {
  [ -n "$velto_pid" ] && kill -TERM "$velto_pid" 2>/dev/null && wait "$velto_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill -TERM "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  echo "no DISPLAY: serving a private 1920x1080 virtual screen" >&2
  display_file="$(mktemp)"
  setsid Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 1 100); do
    [ -s "$display_file" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  display="$(tr -d '[:space:]' <"$display_file")"
  rm -f "$display_file"
  if [ -z "$display" ]; then
    echo "the virtual screen did not start" >&2
    exit 1
  fi
  export DISPLAY=":$display"
fi

# Both run in sessions of their own, so that Ctrl+C in the terminal reaches
# this script alone: it hands the host exactly one stop request (a second one
# would end the host at once) and keeps the screen until the host is done.
setsid "$velto" "$@" &
velto_pid=$!
trap 'kill -TERM "$velto_pid" 2>/dev/null' INT TERM

# Show how to connect once the local API answers (up to 30 seconds).
for _ in $(seq 1 300); do
  kill -0 "$velto_pid" 2>/dev/null || break
  if "$probe" -show-host "127.0.0.1:$port" 2>/dev/null; then
    echo "Stop the host with Ctrl+C."
    break
  fi
  sleep 0.1
done

wait "$velto_pid"
status=$?
# A wait cut short by the forwarded signal: wait for the host to finish.
if kill -0 "$velto_pid" 2>/dev/null; then
  wait "$velto_pid"
  status=$?
fi
velto_pid=""
exit "$status"
