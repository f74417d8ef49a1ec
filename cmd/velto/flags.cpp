#include "cmd/velto/flags.h"

#include <functional>
#include <limits>

namespace velto::app {

namespace {

enum class Kind { Bool, Int, Text };

struct Flag {
  const char* name;
  Kind kind;
  const char* help;
  const char* default_text;  // shown in the usage when not the zero value
  // Stores the value; false when it does not parse.
  std::function<bool(Options&, const std::string&)> set;
};

std::optional<bool> ParseBool(const std::string& text) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

// Integers as "123", "-5", "0x1f", "0o17", "017" (octal) or "0b101".
std::optional<int64_t> ParseInt(const std::string& text) {
  size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  int base = 10;
  if (text.size() - at > 1 && text[at] == '0') {
    char p = text[at + 1];
    if (p == 'x' || p == 'X')
      base = 16, at += 2;
    else if (p == 'b' || p == 'B')
      base = 2, at += 2;
    else if (p == 'o' || p == 'O')
      base = 8, at += 2;
    else
      base = 8, at += 1;
  }
  if (at >= text.size()) return std::nullopt;
  const uint64_t limit =
      negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t value = 0;
  for (; at < text.size(); ++at) {
    char c = text[at];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : 99;
    if (digit >= base) return std::nullopt;
    if (value > (limit - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
      return std::nullopt;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

// Sorted by name, the order in which the usage lists them.
const std::vector<Flag>& Flags() {
  static const std::vector<Flag> flags = {
      {"connect", Kind::Text, "connect to device ID or address using its saved password", "",
       [](Options& o, const std::string& v) {
         o.connect = v;
         return true;
       }},
      {"headless", Kind::Bool, "run the host services without a desktop window", "",
       [](Options& o, const std::string& v) {
         auto b = ParseBool(v);
         if (b) o.headless = *b;
         return b.has_value();
       }},
      {"no-tray", Kind::Bool, "compatibility flag (no tray is used)", "",
       [](Options& o, const std::string& v) {
         auto b = ParseBool(v);
         if (b) o.noTray = *b;
         return b.has_value();
       }},
      {"port", Kind::Int, "HTTP signaling port", "19384",
       [](Options& o, const std::string& v) {
         auto n = ParseInt(v);
         if (n) o.port = *n;
         return n.has_value();
       }},
      {"signal-server", Kind::Text, "override optional ws:// or wss:// signaling server", "",
       [](Options& o, const std::string& v) {
         o.signalServer = v;
         return true;
       }},
  };
  return flags;
}

}  // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  ParsedCommandLine parsed;
  auto fail = [&parsed](std::string message) {
    parsed.outcome = ParsedCommandLine::Outcome::Error;
    parsed.error = std::move(message);
    return parsed;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends parsing
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + arg);

    std::string name = body;
    std::optional<std::string> value;
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const Flag* flag = nullptr;
    for (const Flag& f : Flags()) {
      if (name == f.name) flag = &f;
    }
    if (!flag) {
      if (name == "h" || name == "help") {
        parsed.outcome = ParsedCommandLine::Outcome::Help;
        return parsed;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (flag->kind == Kind::Bool) {
      if (!flag->set(parsed.options, value.value_or("true"))) {
        return fail("invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (!flag->set(parsed.options, *value)) {
      return fail("invalid value \"" + *value + "\" for flag -" + name + ": parse error");
    }
  }
  return parsed;
}

std::string Usage(const std::string& program) {
  std::string text = "Usage of " + program + ":\n";
  for (const Flag& f : Flags()) {
    text += "  -";
    text += f.name;
    if (f.kind == Kind::Int) text += " int";
    if (f.kind == Kind::Text) text += " string";
    text += "\n    \t";
    text += f.help;
    if (*f.default_text) text += std::string(" (default ") + f.default_text + ")";
    text += "\n";
  }
  return text;
}

}  // namespace velto::app
