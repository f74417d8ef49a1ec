#include "cmd/velto-server/flags.h"

#include <charconv>
#include <functional>
#include <optional>

namespace velto::server {

namespace {

enum class Kind { Bool, Int, Text };

struct Flag {
  const char* name;
  Kind kind;
  const char* help;
  const char* defaultText;  // shown in the usage when not empty
  std::function<bool(Options&, const std::string&)> set;
};

std::optional<bool> parseBool(const std::string& text) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

std::optional<int64_t> parseInt(const std::string& text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Flag text(const char* name, const char* help, const char* defaultText,
          std::string Options::*member) {
  return {name, Kind::Text, help, defaultText, [member](Options& o, const std::string& v) {
            o.*member = v;
            return true;
          }};
}

Flag count(const char* name, const char* help, const char* defaultText, int64_t Options::*member) {
  return {name, Kind::Int, help, defaultText, [member](Options& o, const std::string& v) {
            auto n = parseInt(v);
            if (!n || *n < 1) return false;
            o.*member = *n;
            return true;
          }};
}

// Sorted by name, the order in which the usage lists them.
const std::vector<Flag>& flags() {
  static const std::vector<Flag> all = {
      text("data", "folder of the database (created owner-only if missing)", "velto-server-data",
           &Options::data),
      text("listen",
           "HOST:PORT to serve HTTP and the hosts' WebSocket on (an empty host: every interface)",
           ":19386", &Options::listen),
      count("max-hosts", "hosts connected at once", "50000", &Options::maxHosts),
      count("max-hosts-per-address", "hosts connected at once from one address (IPv4, IPv6 /64)",
            "1000", &Options::maxHostsPerAddress),
      {"no-registration", Kind::Bool, "refuse new accounts (existing ones still log in)", "",
       [](Options& o, const std::string& v) {
         auto b = parseBool(v);
         if (b) o.noRegistration = *b;
         return b.has_value();
       }},
      text("releases", "folder of the release manifests (<platform>.json)", "<data>/releases",
           &Options::releases),
      text("tls-cert", "PEM certificate chain: serve TLS (https, wss) on the listen address", "",
           &Options::tlsCert),
      text("tls-key", "PEM private key of -tls-cert", "", &Options::tlsKey),
      text("wechat-app-id", "WeChat open platform website application ID", "",
           &Options::wechatAppId),
      text("wechat-redirect-url",
           "public address of this server's /api/auth/wechat/callback, as registered with WeChat",
           "", &Options::wechatRedirectURL),
      text("wechat-secret-file", "file holding the WeChat application secret", "",
           &Options::wechatSecretFile),
  };
  return all;
}

}  // namespace

bool SplitHostPort(const std::string& text, std::string& host, uint16_t& port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string hostPart = text.substr(0, colon);
  if (!hostPart.empty() && hostPart.front() == '[') {
    if (hostPart.size() < 2 || hostPart.back() != ']') return false;
    hostPart = hostPart.substr(1, hostPart.size() - 2);
  } else if (hostPart.find(':') != std::string::npos) {
    return false;  // an IPv6 address needs its brackets
  }
  auto number = parseInt(text.substr(colon + 1));
  if (!number || *number < 0 || *number > 65535) return false;
  host = hostPart;
  port = static_cast<uint16_t>(*number);
  return true;
}

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  ParsedCommandLine parsed;
  auto fail = [&parsed](std::string message) {
    parsed.outcome = ParsedCommandLine::Outcome::Error;
    parsed.error = std::move(message);
    return parsed;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return fail("unexpected argument: " + arg);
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
    for (const Flag& f : flags()) {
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

  const Options& o = parsed.options;
  std::string host;
  uint16_t port = 0;
  if (!SplitHostPort(o.listen, host, port)) {
    return fail("invalid -listen \"" + o.listen + "\": want HOST:PORT");
  }
  if (o.data.empty()) return fail("-data must name a folder");
  if (o.tlsCert.empty() != o.tlsKey.empty()) {
    return fail("-tls-cert and -tls-key go together");
  }
  int wechat = !o.wechatAppId.empty() + !o.wechatSecretFile.empty() + !o.wechatRedirectURL.empty();
  if (wechat != 0 && wechat != 3) {
    return fail("WeChat login needs -wechat-app-id, -wechat-secret-file and -wechat-redirect-url");
  }
  return parsed;
}

std::string Usage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const Flag& f : flags()) {
    out += "  -";
    out += f.name;
    if (f.kind == Kind::Int) out += " int";
    if (f.kind == Kind::Text) out += " string";
    out += "\n    \t";
    out += f.help;
    if (*f.defaultText) out += std::string(" (default ") + f.defaultText + ")";
    out += "\n";
  }
  return out;
}

}  // namespace velto::server
