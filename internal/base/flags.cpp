/*
 * Turns a command line into calls of the flags' setters and formats the usage text from the same
 * entries. ParseEntries reads from left to right and stores each value as soon as it is read, so
 * flags before a mistake or a help request have already been set when it returns. ParseBool and
 * ParseInt accept only a complete text and give nothing otherwise.
 */
#include "internal/base/flags.h"

#include <limits>

namespace velto::base::flags {

std::optional<bool> ParseBool(const std::string& text) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

std::optional<int64_t> ParseInt(const std::string& text) {
  size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  int base = 10;
  // A lone "0" has no second character and stays decimal. "017" drops one character and reads "17"
  // in base 8, giving 15, while "0x" leaves no digits and is refused below.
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
  // The magnitude may reach 2^63 only with a minus sign, so the smallest int64_t still parses.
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
    // Tested before multiplying, so value cannot wrap. With limit 9223372036854775807 and value
    // 922337203685477580, a next digit of 7 passes and 8 is refused.
    if (value > (limit - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
      return std::nullopt;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  // Negating in unsigned arithmetic avoids signed overflow for a magnitude of 2^63.
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

Outcome ParseEntries(const std::vector<std::string>& args, const std::vector<FlagEntry>& flags,
                     Positional positional) {
  auto fail = [](std::string message) { return Outcome{Outcome::Kind::Error, std::move(message)}; };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument and a lone "-" count as positional.
    if (arg.size() < 2 || arg[0] != '-') {
      if (positional == Positional::EndsOptions) break;
      return fail("unexpected argument: " + arg);
    }
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + arg);

    std::string name = body;
    std::optional<std::string> value;
    // Splits at the first "=", so "-a=b=c" gives the name "a" and the value "b=c".
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const FlagEntry* flag = nullptr;
    for (const FlagEntry& f : flags) {
      // The loop runs on after a match, so the last of several entries with the same name wins.
      if (name == f.name) flag = &f;
    }
    if (!flag) {
      if (name == "h" || name == "help") return Outcome{Outcome::Kind::Help, ""};
      return fail("flag provided but not defined: -" + name);
    }
    // A boolean never takes the following argument: in "-x false" the "false" is treated as
    // positional.
    if (flag->kind == Kind::Bool) {
      if (!flag->set(value.value_or("true"))) {
        return fail("invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like, which lets "-n -5" pass a negative
      // number.
      value = args[++i];
    }
    if (!flag->set(*value)) {
      return fail("invalid value \"" + *value + "\" for flag -" + name + ": parse error");
    }
  }
  return Outcome{};
}

std::string UsageOfEntries(const std::string& program, const std::vector<FlagEntry>& flags) {
  std::string text = "Usage of " + program + ":\n";
  for (const FlagEntry& f : flags) {
    text += "  -";
    text += f.name;
    if (f.kind == Kind::Int) text += " int";
    if (f.kind == Kind::Text) text += " string";
    text += "\n    \t";
    text += f.help;
    if (*f.defaultText) text += std::string(" (default ") + f.defaultText + ")";
    text += "\n";
  }
  return text;
}

}  // namespace velto::base::flags
