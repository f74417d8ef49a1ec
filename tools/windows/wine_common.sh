# shellcheck shell=bash
# Sourced by the Windows end-to-end scripts after tools/e2e/common.sh: Wine
# and the Windows test pattern.

# require_wine <program...>
# Sets wine, or skips the test without Wine, an X tool the scripts use, or
# one of the programs.
require_wine() {
  wine="$(command -v wine64 || command -v wine || true)"
  [ -n "$wine" ] || skip "Wine is not installed"
  require_tools Xvfb xdpyinfo xsetroot xdotool wineserver
  local program
  for program in "$@"; do
    [ -f "$program" ] || skip "$program is not built"
  done
  # No debug channels, and no prompts to install Mono or Gecko.
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
}

# show_test_pattern <name> <command...>
# Starts the command (a Wine command line running test_pattern.exe) in the
# background, adds it to pids and waits until its window is up, 60 s at
# most. Its output is in $work/<name>.out and $work/<name>.err.
show_test_pattern() {
  local name="$1"
  shift
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  wait_for_line "$work/$name.out" '^ready' 60 || fail "the test pattern did not show within 60 s"
}
