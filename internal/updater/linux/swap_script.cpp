// The swap script as a POSIX shell script. Every outside text (paths,
// digest, arguments) goes in as a single-quoted literal, so no value can
// become shell code.
#include <string>

#include "internal/updater/platform.h"

namespace velto::updater {

namespace {

// Inside single quotes the shell takes everything literally except the quote itself. That one
// closes the literal, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Changes ASCII letters only, whatever the locale. The script lowercases the sum it computes, so
// the digest must be lowercase for the two to compare equal.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The token names files, so only hexadecimal digits get through.
std::string hexOnly(std::string_view text) {
  std::string out;
  for (char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) out += c;
  }
  return out;
}

}  // namespace

// Writes the values as shell assignments first, then a fixed body that refers to them by name. The
// arguments are the exception: they are spliced into the line that starts the program.
std::string SwapScript(const SwapPlan& plan) {
  std::string arguments;
  // Each argument brings its own leading space, so with none the start line ends right after the
  // program.
  for (const std::string& argument : plan.arguments) arguments += " " + quoted(argument);
  const std::string token = hexOnly(plan.token);

  std::string s;
  s += "target=" + quoted(plan.target) + "\n";
  s += "staged=" + quoted(plan.staged) + "\n";
  s += "record=" + quoted(plan.record) + "\n";
  s += "digest=" + quoted(lower(plan.sha256)) + "\n";
  s += "folder=" + quoted(plan.folder) + "\n";
  s += "pid=" + std::to_string(plan.processId) + "\n";
  s += "wait_limit=" + std::to_string(plan.waitLimit.count()) + "\n";
  // Double quotes let the shell expand the variables set above, and the token keeps one run's
  // files apart from another's. The copy and backup lie beside the program, so moving them into
  // place is a rename within one folder.
  s += "claim=\"$record.applying-" + token + "\"\n";
  s += "replacement=\"$target.velto-new-" + token + "\"\n";
  s += "backup=\"$target.velto-backup-" + token + "\"\n";
  // The two flags tell fail how much to undo: put the backup back once replaced is 1, and restart
  // the program only after the record was claimed. The updated program counts as started after 20
  // waits of 0.1 seconds, about two seconds, or if it ends earlier with status 0.
  s += R"SH(replaced=0
claimed=0
trap 'rm -f -- "$replacement"' EXIT

# The program with the old process's arguments, in its folder, on its own.
start_target() {
  (cd -- "$folder" && exec "$target")SH" +
       arguments + R"SH() </dev/null >/dev/null 2>&1 &
}

# The updated program, which must still be running a moment later: one that
# cannot be executed, or ends at once with an error, did not start.
start_updated() {
  start_target
  started=$!
  waited=0
  while kill -0 "$started" 2>/dev/null; do
    [ "$waited" -ge 20 ] && return 0
    sleep 0.1
    waited=$((waited + 1))
  done
  wait "$started"
}

fail() {
  printf '%s\n' "$1" >"$record.error.log" 2>/dev/null
  if [ "$replaced" = 1 ] && [ -e "$backup" ]; then
    mv -f -- "$backup" "$target" 2>/dev/null
  elif [ "$replaced" = 0 ]; then
    rm -f -- "$backup"
  fi
  if [ "$claimed" = 1 ]; then
    mv -f -- "$claim" "$record.failed" 2>/dev/null
    start_target
  fi
  exit 1
}

# Nothing changes until the old process has ended.
if kill -0 "$pid" 2>/dev/null; then
  deadline=$(( $(date +%s) + wait_limit ))
  while kill -0 "$pid" 2>/dev/null; do
    if [ "$(date +%s)" -ge "$deadline" ]; then exit 1; fi
    sleep 0.2
  done
fi

# Claimed, the record is not applied by another start.
mv -- "$record" "$claim" 2>/dev/null || fail "cannot claim the pending update record"
claimed=1

actual=$(sha256sum <"$staged" 2>/dev/null | cut -c1-64 | tr 'A-F' 'a-f')
[ "$actual" = "$digest" ] || fail "Staged update SHA-256 mismatch"

cp -- "$staged" "$replacement" 2>/dev/null || fail "cannot copy the staged update"
chmod --reference="$target" -- "$replacement" 2>/dev/null || chmod u+x -- "$replacement" 2>/dev/null

# A rename replaces the program at once; the old one stays as the backup.
tries=0
until { ln -f -- "$target" "$backup" 2>/dev/null || cp -p -- "$target" "$backup" 2>/dev/null; } &&
  mv -f -- "$replacement" "$target" 2>/dev/null; do
  tries=$((tries + 1))
  [ "$tries" -lt 20 ] || fail "cannot replace the program with the update"
  sleep 0.5
done
replaced=1

[ -f "$target" ] && [ -x "$target" ] || fail "cannot start the updated program"
start_updated || fail "cannot start the updated program"

rm -f -- "$claim" "$backup"
exit 0
)SH";
  return s;
}

}  // namespace velto::updater
