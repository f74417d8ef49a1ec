/*
 * Keeps the program's options in one table, which both the shared parser and the usage printer
 * read, so an option added there appears in both. Each entry stores its value in Options, through
 * a member pointer or a small function that returns false to refuse a text.
 */
#include "cmd/velto/flags.h"

#include "internal/base/flags.h"

namespace velto::app {

namespace {

namespace flags = base::flags;

// Sorted by name, the order in which the usage lists them.
const std::vector<flags::Flag<Options>>& Flags() {
  // The port's default stands here as text for the usage and again as a number in Options::port;
  // change both together.
  static const std::vector<flags::Flag<Options>> all = {
      flags::Text("connect", "connect to device ID or address using its saved password", "",
                  &Options::connect),
      flags::Bool("headless", "run the host services without a desktop window", &Options::headless),
      flags::Bool("no-tray", "compatibility flag (no tray is used)", &Options::noTray),
      {"port", flags::Kind::Int, "HTTP signaling port", "19384",
       [](Options& o, const std::string& v) {
         // No port range is checked here: 0x10 gives 16, and even -7 is accepted.
         auto n = flags::ParseInt(v);
         if (n) o.port = *n;
         return n.has_value();
       }},
      {"signal-server", flags::Kind::Text, "override optional ws:// or wss:// signaling server", "",
       [](Options& o, const std::string& v) {
         o.signalServer = v;
         return true;
       }},
  };
  return all;
}

}  // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  ParsedCommandLine parsed;
  // The first argument that is not an option ends them.
  flags::Outcome outcome =
      flags::Parse(args, Flags(), flags::Positional::EndsOptions, parsed.options);
  // Run is the outcome parsed starts with, so only the other two need setting.
  if (outcome.kind == flags::Outcome::Kind::Help) parsed.outcome = ParsedCommandLine::Outcome::Help;
  if (outcome.kind == flags::Outcome::Kind::Error) {
    parsed.outcome = ParsedCommandLine::Outcome::Error;
    parsed.error = std::move(outcome.error);
  }
  return parsed;
}

std::string Usage(const std::string& program) { return flags::Usage(program, Flags()); }

}  // namespace velto::app
