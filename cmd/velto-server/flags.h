// velto-server's command line, parsed the way the program's own is
// ("-name value", "--name=value", bare booleans).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velto::server {

struct Options {
  std::string listen = ":19386";
  std::string data = "velto-server-data";
  std::string releases;  // empty: <data>/releases
  std::string tlsCert;
  std::string tlsKey;
  bool noRegistration = false;
  std::string wechatAppId;
  std::string wechatSecretFile;
  std::string wechatRedirectURL;
  std::string turnSecretFile;
  int64_t maxHosts = 50000;
  int64_t maxHostsPerAddress = 1000;
};

struct ParsedCommandLine {
  enum class Outcome { Run, Help, Error };
  Outcome outcome = Outcome::Run;
  Options options;
  std::string error;  // for Error: the first line to print before the usage
};

// Parses the arguments after the program name; also checks that the
// values go together (both TLS files or neither, a complete WeChat setup).
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args);

std::string Usage(const std::string& program);

// HOST:PORT split; an empty host means every interface. False when the
// text is not of that form or the port is not 1 to 65535 (0 is allowed:
// the system picks one).
bool SplitHostPort(const std::string& text, std::string& host, uint16_t& port);

}  // namespace velto::server
