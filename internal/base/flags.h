// Command lines in the usual way of the program's platform tools: "-name
// value", "-name=value", "--name value", bare booleans ("-headless"), "--"
// ending the options, "-h"/"-help" asking for the usage. Each program lists
// its options once, with their types, help texts and defaults, and gets the
// parser and the usage text from that list.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velto::base::flags {

enum class Kind { Bool, Int, Text };

template <typename Options>
struct Flag {
  const char* name;
  Kind kind;
  const char* help;
  const char* defaultText;  // shown in the usage when not empty
  // Stores the value; false when it does not parse.
  std::function<bool(Options&, const std::string&)> set;
};

// "1", "t", "true" (in the usual letter cases) and their opposites.
std::optional<bool> ParseBool(const std::string& text);
// Integers as "123", "-5", "0x1f", "0o17", "017" (octal) or "0b101".
std::optional<int64_t> ParseInt(const std::string& text);

// A boolean option stored in member.
template <typename Options>
Flag<Options> Bool(const char* name, const char* help, bool Options::*member) {
  return {name, Kind::Bool, help, "", [member](Options& o, const std::string& v) {
            std::optional<bool> b = ParseBool(v);
            if (b) o.*member = *b;
            return b.has_value();
          }};
}

// A text option stored in member.
template <typename Options>
Flag<Options> Text(const char* name, const char* help, const char* defaultText,
                   std::string Options::*member) {
  return {name, Kind::Text, help, defaultText, [member](Options& o, const std::string& v) {
            o.*member = v;
            return true;
          }};
}

struct Outcome {
  enum class Kind { Run, Help, Error } kind = Kind::Run;
  std::string error;  // for Error: the first line to print before the usage
};

// What an argument that is not an option means.
enum class Positional { EndsOptions, IsAnError };

// Parses args (without the program name) into options through flags.
template <typename Options>
Outcome Parse(const std::vector<std::string>& args, const std::vector<Flag<Options>>& flags,
              Positional positional, Options& options);

// "Usage of <program>:" and every option with its type, help and default,
// in the order of flags.
template <typename Options>
std::string Usage(const std::string& program, const std::vector<Flag<Options>>& flags);

// What Parse and Usage need of one flag, whatever the options are.
struct FlagEntry {
  const char* name;
  Kind kind;
  const char* help;
  const char* defaultText;
  std::function<bool(const std::string&)> set;
};
Outcome ParseEntries(const std::vector<std::string>& args, const std::vector<FlagEntry>& flags,
                     Positional positional);
std::string UsageOfEntries(const std::string& program, const std::vector<FlagEntry>& flags);

template <typename Options>
std::vector<FlagEntry> entries(const std::vector<Flag<Options>>& flags, Options* options) {
  std::vector<FlagEntry> out;
  out.reserve(flags.size());
  for (const Flag<Options>& f : flags) {
    out.push_back({f.name, f.kind, f.help, f.defaultText, [&f, options](const std::string& v) {
                     return options ? f.set(*options, v) : false;
                   }});
  }
  return out;
}

template <typename Options>
Outcome Parse(const std::vector<std::string>& args, const std::vector<Flag<Options>>& flags,
              Positional positional, Options& options) {
  return ParseEntries(args, entries(flags, &options), positional);
}

template <typename Options>
std::string Usage(const std::string& program, const std::vector<Flag<Options>>& flags) {
  return UsageOfEntries(program, entries<Options>(flags, nullptr));
}

}  // namespace velto::base::flags
