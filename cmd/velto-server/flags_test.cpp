/*
 * Checks the server's command line through one table, whose rows pair arguments with either an
 * exact error text or a check on the parsed options. A single loop sends every row through
 * ParseCommandLine. Help and the usage text are tested after it, since they fit neither kind of
 * row.
 */
#include "cmd/velto-server/flags.h"

#include <gtest/gtest.h>

namespace velto::server {
namespace {

TEST(ServerFlagsTest, CommandLinesParseIntoOptionsOrSayWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: it parses
    // Null where parsing without an error is all a row has to show, and in the error rows, whose
    // options are never looked at.
    std::function<void(const Options&)> check;
  };
  // The refused -listen values each break one rule: 19386 has no colon, ::1:80 is an IPv6 address
  // without brackets, and 70000 is above the highest port, 65535. With brackets and port 0,
  // [::1]:0 passes.
  const Case cases[] = {
      {{},
       "",
       [](const Options& o) {
         EXPECT_EQ(o.listen, ":19386");
         EXPECT_EQ(o.data, "velto-server-data");
         EXPECT_FALSE(o.noRegistration);
       }},
      {{"-listen", "127.0.0.1:9000", "--data=/srv/velto", "-no-registration"},
       "",
       [](const Options& o) {
         EXPECT_EQ(o.listen, "127.0.0.1:9000");
         EXPECT_EQ(o.data, "/srv/velto");
         EXPECT_TRUE(o.noRegistration);
       }},
      {{"-tls-cert", "c.pem", "-tls-key", "k.pem", "-max-hosts=10", "-max-hosts-per-address", "2"},
       "",
       [](const Options& o) {
         EXPECT_EQ(o.tlsCert, "c.pem");
         EXPECT_EQ(o.maxHosts, 10);
         EXPECT_EQ(o.maxHostsPerAddress, 2);
       }},
      {{"-listen", "[::1]:0"}, "", nullptr},
      {{"-wechat-app-id", "wx1", "-wechat-secret-file", "s", "-wechat-redirect-url",
        "https://x/cb"},
       "",
       nullptr},
      {{"-bogus"}, "flag provided but not defined: -bogus", nullptr},
      {{"-listen"}, "flag needs an argument: -listen", nullptr},
      {{"-listen", "19386"}, "invalid -listen \"19386\": want HOST:PORT", nullptr},
      {{"-listen", "::1:80"}, "invalid -listen \"::1:80\": want HOST:PORT", nullptr},
      {{"-listen", "host:70000"}, "invalid -listen \"host:70000\": want HOST:PORT", nullptr},
      {{"-data="}, "-data must name a folder", nullptr},
      {{"-tls-cert", "c.pem"}, "-tls-cert and -tls-key go together", nullptr},
      {{"-wechat-app-id", "wx1"},
       "WeChat login needs -wechat-app-id, -wechat-secret-file and -wechat-redirect-url",
       nullptr},
      {{"-max-hosts", "0"}, "invalid value \"0\" for flag -max-hosts: parse error", nullptr},
      {{"-no-registration=maybe"},
       "invalid boolean value \"maybe\" for -no-registration: parse error",
       nullptr},
      {{"extra"}, "unexpected argument: extra", nullptr},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    // The checks below are the same for every row, so a failure needs the arguments beside it to
    // tell which row it came from.
    SCOPED_TRACE(line);
    ParsedCommandLine parsed = ParseCommandLine(c.args);
    if (!c.error.empty()) {
      EXPECT_EQ(parsed.outcome, ParsedCommandLine::Outcome::Error);
      EXPECT_EQ(parsed.error, c.error);
      continue;
    }
    EXPECT_EQ(parsed.outcome, ParsedCommandLine::Outcome::Run) << parsed.error;
    if (c.check) c.check(parsed.options);
  }
  EXPECT_EQ(ParseCommandLine({"-h"}).outcome, ParsedCommandLine::Outcome::Help);
  std::string usage = Usage("velto-server");
  // Only fragments are compared here, so other options can change their help without touching this
  // test.
  EXPECT_NE(usage.find("  -listen string\n"), std::string::npos) << usage;
  EXPECT_NE(usage.find("(default :19386)"), std::string::npos);
}

}  // namespace
}  // namespace velto::server
