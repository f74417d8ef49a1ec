// The command line: option names, types, defaults and help texts, parsed the
// usual way of this program's platform tools ("-name value", "--name=value",
// bare booleans), stopping at the first argument that is not an option.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto::app {

struct Options {
  int64_t port = 19384;
  bool headless = false;
  // Set when "signal-server" appeared at all, even with an empty value.
  std::optional<std::string> signalServer;
  bool noTray = false;  // accepted for compatibility; no tray is used
  std::string connect;
};

struct ParsedCommandLine {
  enum class Outcome { Run, Help, Error };
  Outcome outcome = Outcome::Run;
  Options options;
  std::string error;  // for kError: the first line to print before the usage
};

// Parses the arguments after the program name.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args);

// The usage text: every option with its type, help text and default.
std::string Usage(const std::string& program);

}  // namespace velto::app
