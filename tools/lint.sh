#!/usr/bin/env bash
# The tree's conventions, checked by tools: layout by clang-format
# (.clang-format) and names by clang-tidy (.clang-tidy).
#   tools/lint.sh <build dir> [format|naming]    both when none is named
# The build dir must hold compile_commands.json (every configured build does).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$1"
what="${2:-all}"
cd "$root"

status=0
if [ "$what" = all ] || [ "$what" = format ]; then
  if ! git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror; then
    echo "lint: formatting differs from .clang-format (fix: clang-format -i <file>)" >&2
    status=1
  fi
fi
if [ "$what" = all ] || [ "$what" = naming ]; then
  # Only the project's own sources; the fuzz targets build with clang
  # elsewhere and are checked by their own build.
  if ! run-clang-tidy -p "$build" -quiet -j "$(nproc)" \
      "^$root/(internal|cmd|tools|bench)/.*\.cpp$" > "$build/lint-naming.log" 2>&1; then
    grep -E "warning:|error:" "$build/lint-naming.log" | sort -u >&2 || cat "$build/lint-naming.log" >&2
    echo "lint: names break .clang-tidy's scheme" >&2
    status=1
  fi
fi
exit $status
