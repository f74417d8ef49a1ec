// The swap script as Windows PowerShell text. Every outside text (paths,
// digest, arguments) goes in as a single-quoted literal, so no value can
// become PowerShell code; the arguments are one literal holding the
// command-line tail the restarted program parses back.
#include <windows.h>

#include <string>
#include <vector>

#include "internal/base/win32/powershell.h"
#include "internal/base/win32/wide.h"
#include "internal/updater/platform.h"

namespace velto::updater {

using base::win32::PowerShellLiteral;
using base::win32::WindowsArgument;

namespace {

// The token names files, so only hexadecimal digits get through.
std::string hexOnly(std::string_view text) {
  std::string out;
  for (char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) out += c;
  }
  return out;
}

// The script's own line ends are CR LF; values keep theirs as they are.
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

std::string SwapScript(const SwapPlan& plan) {
  const std::string token = hexOnly(plan.token);
  // The arguments as the command-line tail the program parses back.
  std::string startArguments;
  for (const std::string& argument : plan.arguments) {
    if (!startArguments.empty()) startArguments += " ";
    startArguments += WindowsArgument(argument);
  }

  std::string s;
  s += "$ErrorActionPreference = 'Stop'\r\n";
  s += "$target = " + PowerShellLiteral(plan.target) + "\r\n";
  s += "$staged = " + PowerShellLiteral(plan.staged) + "\r\n";
  s += "$record = " + PowerShellLiteral(plan.record) + "\r\n";
  s += "$digest = " + PowerShellLiteral(plan.sha256) + "\r\n";
  s += "$folder = " + PowerShellLiteral(plan.folder) + "\r\n";
  s += "$oldProcess = " + std::to_string(plan.processId) + "\r\n";
  s += "$waitLimitMs = " + std::to_string(plan.waitLimit.count() * 1000) + "\r\n";
  s += "$claim = $record + '.applying-" + token + "'\r\n";
  s += "$replacement = $target + '.velto-new-" + token + "'\r\n";
  s += "$backup = $target + '.velto-backup-" + token + "'\r\n";
  s += "$arguments = " + PowerShellLiteral(startArguments) + "\r\n";
  // Only .NET calls touch the paths: cmdlet parameters other than
  // -LiteralPath would read brackets in them as wildcards.
  s += crlf(R"PS(function Start-Target {
  $info = New-Object Diagnostics.ProcessStartInfo
  $info.FileName = $target
  $info.Arguments = $arguments
  $info.WorkingDirectory = $folder
  $info.WindowStyle = 'Normal'
  $p = [Diagnostics.Process]::Start($info)
  $null = $p.Handle
  $p
}
$replaced = $false
$claimed = $false
$status = 0

# Nothing changes until the old process has ended.
$old = Get-Process -Id $oldProcess -ErrorAction SilentlyContinue
if ($old -and -not $old.WaitForExit($waitLimitMs)) { exit 1 }

try {
  # Claimed, the record is not applied by another start.
  try { [IO.File]::Move($record, $claim) } catch { throw 'cannot claim the pending update record' }
  $claimed = $true

  $actual = (Get-FileHash -LiteralPath $staged -Algorithm SHA256).Hash
  if ($actual -ne $digest) { throw 'Staged update SHA-256 mismatch' }

  try { [IO.File]::Copy($staged, $replacement, $true) } catch { throw 'cannot copy the staged update' }

  # A rename replaces the program at once; the old one stays as the backup.
  $tries = 0
  while ($true) {
    try {
      [IO.File]::Replace($replacement, $target, $backup, $true)
      break
    } catch {
      $tries++
      if ($tries -ge 20) { throw 'cannot replace the program with the update' }
      Start-Sleep -Milliseconds 500
    }
  }
  $replaced = $true

  # The updated program must still be running a moment later: one that
  # cannot be started, or ends at once with an error, did not start.
  $started = Start-Target
  if ($started.WaitForExit(2000) -and $started.ExitCode -ne 0) {
    throw 'cannot start the updated program'
  }

  try { [IO.File]::Delete($claim) } catch {}
  try { [IO.File]::Delete($backup) } catch {}
} catch {
  $status = 1
  try { [IO.File]::WriteAllText($record + '.error.log', [string]$_.Exception.Message + "`r`n") } catch {}
  if ($replaced -and [IO.File]::Exists($backup)) {
    try { [IO.File]::Replace($backup, $target, [NullString]::Value, $true) } catch {}
  }
  if ($claimed) {
    try {
      [IO.File]::Delete($record + '.failed')
      [IO.File]::Move($claim, $record + '.failed')
    } catch {}
    try { $null = Start-Target } catch {}
  }
}
try { [IO.File]::Delete($replacement) } catch {}
exit $status
)PS");

  return s;
}

}  // namespace velto::updater
