// Texts for Windows PowerShell and the Windows command line, and running a
// script with the system's PowerShell, hidden and without a console.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace velto::base::win32 {

// text as a PowerShell single-quoted literal: every character PowerShell
// reads as a single quote (the apostrophe and the typographic ones) doubled,
// so no value can end the literal early and become code.
std::string PowerShellLiteral(std::string_view text);

// argument as one argument of a Windows command line: enclosed in double
// quotes, backslashes doubled where they precede a quote or the end.
std::string WindowsArgument(std::string_view argument);

// script for "-EncodedCommand": UTF-16LE, then padded standard Base64.
std::string EncodedPowerShell(std::string_view script);

// "<system folder>\WindowsPowerShell\v1.0\powershell.exe"; "" when the
// system folder is not known.
std::string PowerShellPath();

// The full command line that runs script hidden and without prompts.
std::wstring PowerShellCommandLine(const std::string& powershell, std::string_view script);

// Runs script with the system's PowerShell, hidden and without a console,
// and waits for it (at most a minute). A start failure, a non-zero exit
// code or a script still running after that is the error.
base::Error RunPowerShell(std::string_view script);

}  // namespace velto::base::win32
