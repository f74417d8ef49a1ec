/*
 * Turns the server's arguments into an Options value, or into a help or error outcome. One table
 * pairs each flag with its help text and the Options member it sets, and both the parser and the
 * usage text read that table. ParseCommandLine first lets the shared flags parser fill the
 * options, then checks the listen address through SplitHostPort and the values that depend on each
 * other.
 */
#include "cmd/velto-server/flags.h"

#include <charconv>
#include <optional>

#include "internal/base/flags.h"

namespace velto::server {

namespace {

namespace flags = base::flags;

// Accepts the text only if all of it is one number: "80x" stops early, "" has no digits and a
// value beyond int64_t reports an error, and each gives nullopt. A minus sign is accepted, so
// callers check the range.
std::optional<int64_t> parseDecimal(const std::string& text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

flags::Flag<Options> count(const char* name, const char* help, const char* defaultText,
                           int64_t Options::*member) {
  // The lambda captures the member pointer by value, as it outlives this call. A value below 1 or
  // one that does not parse returns false and leaves the option as it was.
  return {name, flags::Kind::Int, help, defaultText, [member](Options& o, const std::string& v) {
            auto n = flags::ParseInt(v);
            if (!n || *n < 1) return false;
            o.*member = *n;
            return true;
          }};
}

// Sorted by name, the order in which the usage lists them.
const std::vector<flags::Flag<Options>>& allFlags() {
  // Built on the first call and kept for the life of the program, so the reference stays valid.
  // The default texts are written apart from the initialisers in Options: 50000 stands in both
  // places, and a change must reach both.
  static const std::vector<flags::Flag<Options>> all = {
      flags::Text("data", "folder of the database (created owner-only if missing)",
                  "velto-server-data", &Options::data),
      flags::Text(
          "listen",
          "HOST:PORT to serve HTTP and the hosts' WebSocket on (an empty host: every interface)",
          ":19386", &Options::listen),
      count("max-hosts", "hosts connected at once", "50000", &Options::maxHosts),
      count("max-hosts-per-address", "hosts connected at once from one address (IPv4, IPv6 /64)",
            "1000", &Options::maxHostsPerAddress),
      flags::Bool("no-registration", "refuse new accounts (existing ones still log in)",
                  &Options::noRegistration),
      flags::Text("releases", "folder of the release manifests (<platform>.json)",
                  "<data>/releases", &Options::releases),
      flags::Text("tls-cert", "PEM certificate chain: serve TLS (https, wss) on the listen address",
                  "", &Options::tlsCert),
      flags::Text("tls-key", "PEM private key of -tls-cert", "", &Options::tlsKey),
      flags::Text("turn-secret-file",
                  "file holding the secret shared with the TURN server (coturn's "
                  "static-auth-secret): hand out relay credentials",
                  "", &Options::turnSecretFile),
      flags::Text("wechat-app-id", "WeChat open platform website application ID", "",
                  &Options::wechatAppId),
      flags::Text(
          "wechat-redirect-url",
          "public address of this server's /api/auth/wechat/callback, as registered with WeChat",
          "", &Options::wechatRedirectURL),
      flags::Text("wechat-secret-file", "file holding the WeChat application secret", "",
                  &Options::wechatSecretFile),
  };
  return all;
}

}  // namespace

bool SplitHostPort(const std::string& text, std::string& host, uint16_t& port) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
  // gives "::1" and 8080, while "::1:8080" leaves "::1" without brackets and is refused.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string hostPart = text.substr(0, colon);
  if (!hostPart.empty() && hostPart.front() == '[') {
    if (hostPart.size() < 2 || hostPart.back() != ']') return false;
    hostPart = hostPart.substr(1, hostPart.size() - 2);
  } else if (hostPart.find(':') != std::string::npos) {
    return false;  // an IPv6 address needs its brackets
  }
  auto number = parseDecimal(text.substr(colon + 1));
  // The range is checked before the cast, which would otherwise turn 65536 into 0.
  if (!number || *number < 0 || *number > 65535) return false;
  // The outputs are written only after the last check, so a false result leaves both untouched.
  host = hostPart;
  port = static_cast<uint16_t>(*number);
  return true;
}

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  ParsedCommandLine parsed;
  // Records the error in parsed and returns a copy, so each check can end with a single return.
  auto fail = [&parsed](std::string message) {
    parsed.outcome = ParsedCommandLine::Outcome::Error;
    parsed.error = std::move(message);
    return parsed;
  };
  flags::Outcome outcome =
      flags::Parse(args, allFlags(), flags::Positional::IsAnError, parsed.options);
  if (outcome.kind == flags::Outcome::Kind::Error) return fail(std::move(outcome.error));
  // Help returns before the checks below, so values they would refuse do not hide the usage.
  if (outcome.kind == flags::Outcome::Kind::Help) {
    parsed.outcome = ParsedCommandLine::Outcome::Help;
    return parsed;
  }

  const Options& o = parsed.options;
  std::string host;
  uint16_t port = 0;
  // Only the form matters here; host and port are dropped and listen stays text.
  if (!SplitHostPort(o.listen, host, port)) {
    return fail("invalid -listen \"" + o.listen + "\": want HOST:PORT");
  }
  if (o.data.empty()) return fail("-data must name a folder");
  if (o.tlsCert.empty() != o.tlsKey.empty()) {
    return fail("-tls-cert and -tls-key go together");
  }
  // Each filled value counts as 1, so 0 means no WeChat login and 3 a complete one. An ID and a
  // secret file without the URL give 2, an error.
  int wechat = !o.wechatAppId.empty() + !o.wechatSecretFile.empty() + !o.wechatRedirectURL.empty();
  if (wechat != 0 && wechat != 3) {
    return fail("WeChat login needs -wechat-app-id, -wechat-secret-file and -wechat-redirect-url");
  }
  return parsed;
}

std::string Usage(const std::string& program) { return flags::Usage(program, allFlags()); }

}  // namespace velto::server
