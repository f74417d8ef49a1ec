// Desktop shortcuts (.lnk) through the shell's WScript.Shell object, run by
// the system's PowerShell with every value a single-quoted literal.
#include <string>

#include "internal/base/win32/executable_path.h"
#include "internal/base/win32/powershell.h"
#include "internal/winui/system/shortcut.h"
#include "internal/winui/system/system_integration.h"
#include "internal/winui/system/win32/system_win32.h"

namespace velto::winui {

namespace win32 {

// Quotes on two levels: PowerShellLiteral protects each value from PowerShell, while the double
// quotes inside the arguments are for the started program's command line.
std::string shortcutScript(std::string_view linkFileName, std::string_view exePath,
                           std::string_view target) {
  using base::win32::PowerShellLiteral;
  // Accepts either separator: C:\Velto\velto.exe gives C:\Velto, and a bare file name gives an
  // empty folder.
  const size_t slash = exePath.find_last_of("\\/");
  const std::string_view folder =
      slash == std::string_view::npos ? std::string_view() : exePath.substr(0, slash);
  const std::string arguments = "--connect \"" + std::string(target) + "\"";
  // With 'Stop', a failing cmdlet ends the script instead of letting the later steps run on.
  return "$ErrorActionPreference='Stop'; $desktop=[Environment]::GetFolderPath('Desktop'); "
         "$link=Join-Path $desktop " +
         PowerShellLiteral(linkFileName) +
         "; $shell=New-Object -ComObject WScript.Shell; $shortcut=$shell.CreateShortcut($link); "
         "$shortcut.TargetPath=" +
         PowerShellLiteral(exePath) + "; $shortcut.Arguments=" + PowerShellLiteral(arguments) +
         "; $shortcut.WorkingDirectory=" + PowerShellLiteral(folder) + "; $shortcut.Save()";
}

}  // namespace win32

// The path and the target are settled before PowerShell runs, so a refused device starts no
// script.
base::Error createShortcut(const discovery::SavedDevice& device) {
  base::Result<std::string> exe = base::win32::ExecutablePath();
  if (!exe.ok()) return exe.error();
  base::Result<std::string> target = ShortcutTarget(device);
  if (!target.ok()) return target.error();
  // The extension is added after the name was cut to 60 code points, so a long remark cannot cost
  // the file its ".lnk".
  const std::string link = ShortcutBaseName(ShortcutName(device)) + ".lnk";
  return base::win32::RunPowerShell(win32::shortcutScript(link, *exe, *target));
}

}  // namespace velto::winui
