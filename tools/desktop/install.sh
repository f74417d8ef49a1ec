#!/usr/bin/env bash
# Puts Velto into the desktop's application list for this user: a desktop
# entry that starts the given program, and the program's icon.
#   tools/desktop/install.sh <path of the velto program>
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
program="$(realpath "$1")"
data="${XDG_DATA_HOME:-$HOME/.local/share}"

# The Exec key's quoting (Desktop Entry Specification): the path in double
# quotes with ", `, $ and \ escaped, and % doubled, so any path stays one
# argument.
quoted="$(printf '%s' "$program" | sed -e 's/[\\"`$]/\\&/g' -e 's/%/%%/g')"
exec_line="\"$quoted\""
# Inside a desktop entry's string value a backslash is itself escaped.
exec_line="${exec_line//\\/\\\\}"

mkdir -p "$data/applications" "$data/icons/hicolor/scalable/apps"
entry="$data/applications/velto.desktop"
while IFS= read -r line; do
  [ "$line" = "Exec=@EXEC@" ] && line="Exec=$exec_line"
  printf '%s\n' "$line"
done < "$here/velto.desktop.in" > "$entry.tmp"
mv "$entry.tmp" "$entry"
cp "$here/velto.svg" "$data/icons/hicolor/scalable/apps/velto.svg"
command -v update-desktop-database >/dev/null && update-desktop-database -q "$data/applications" || true
command -v gtk-update-icon-cache >/dev/null && gtk-update-icon-cache -q -t "$data/icons/hicolor" || true
echo "desktop entry: $entry" >&2
