#!/usr/bin/env bash
# Runs every fuzz target of a build for a number of seconds each:
#   fuzz/run.sh <build dir>/fuzz <seconds>
# For each target fuzz_<name> found there it first replays the saved inputs in
# fuzz/regressions/fuzz_<name>/ (each once), then fuzzes with a working corpus
# in fuzz/corpus-work/fuzz_<name>/ (kept between runs, not committed) that
# starts from fuzz/seeds/fuzz_<name>/. A crashing input is written to
# fuzz/corpus-work/findings/; copy it into the target's regressions folder
# once fixed. Exits non-zero if any target failed.
set -uo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 <fuzz build dir> <seconds per target>" >&2
  exit 2
fi
bin_dir="$1"
seconds="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$here/corpus-work"
findings="$work/findings"
mkdir -p "$findings"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Longest input per target: a video stream must hold a few full 15,000-byte
# chunks; the others are short texts.
max_len() {
  case "$1" in
    fuzz_video) echo 65536 ;;
    *) echo 16384 ;;
  esac
}

shopt -s nullglob
targets=("$bin_dir"/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $bin_dir" >&2
  exit 2
fi

failed=()
for target in "${targets[@]}"; do
  [ -x "$target" ] && [ -f "$target" ] || continue
  name="$(basename "$target")"
  echo "=== $name" >&2

  regressions=()
  for input in "$here/regressions/$name"/*; do
    [ -f "$input" ] && regressions+=("$input")
  done
  if [ ${#regressions[@]} -gt 0 ]; then
    if ! "$target" -artifact_prefix="$findings/$name-" "${regressions[@]}"; then
      echo "$name: a saved regression input fails again" >&2
      failed+=("$name")
      continue
    fi
  fi

  corpus="$work/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$here/seeds/$name" ] && seeds=("$here/seeds/$name")
  if ! "$target" -max_total_time="$seconds" -max_len="$(max_len "$name")" -timeout=30 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/$name-" \
      "$corpus" "${seeds[@]}"; then
    echo "$name: finding written to $findings/" >&2
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets with findings: ${failed[*]}" >&2
  exit 1
fi
echo "all fuzz targets ran ${seconds}s without a finding" >&2
