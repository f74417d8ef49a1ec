/*
 * Pins down the command line's behaviour from the outside: which forms are accepted and what they
 * set, the exact error for malformed ones, the spellings of help, and the full usage text. The
 * first two tests loop over tables of arguments and expected results; all of them go through
 * ParseCommandLine or Usage alone.
 */
#include "cmd/velto/flags.h"

#include <gtest/gtest.h>

namespace velto::app {
namespace {

using Outcome = ParsedCommandLine::Outcome;

TEST(CommandLineTest, AcceptedForms) {
  // Each row lists every option it checks, defaults included, so a flag that changed a neighbour
  // would show. An option that needs a value takes the next argument even if it starts with a
  // dash, as -connect does with -123. A boolean takes a value only after "=", so in "-headless
  // false" the word false is the first non-option: headless stays true and the -port after it is
  // not read.
  struct Case {
    std::vector<std::string> args;
    int64_t port;
    bool headless;
    std::optional<std::string> signal_server;
    std::string connect;
  } cases[] = {
      {{}, 19384, false, std::nullopt, ""},
      {{"-port", "19500"}, 19500, false, std::nullopt, ""},
      {{"--port=19501"}, 19501, false, std::nullopt, ""},
      {{"-port=0x10"}, 16, false, std::nullopt, ""},
      {{"-headless"}, 19384, true, std::nullopt, ""},
      {{"--headless=false"}, 19384, false, std::nullopt, ""},
      {{"-headless=1", "-no-tray"}, 19384, true, std::nullopt, ""},
      {{"-signal-server="}, 19384, false, "", ""},
      {{"--signal-server", "wss://h/ws"}, 19384, false, "wss://h/ws", ""},
      {{"-connect", "-123"}, 19384, false, std::nullopt, "-123"},
      // Parsing stops at the first non-option; the rest is ignored.
      {{"-headless", "extra", "-port", "1"}, 19384, true, std::nullopt, ""},
      {{"-headless", "false", "-port", "1"}, 19384, true, std::nullopt, ""},
      {{"--", "-port", "1"}, 19384, false, std::nullopt, ""},
      {{"-", "-port", "1"}, 19384, false, std::nullopt, ""},
      {{"-port", "-7"}, -7, false, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    ParsedCommandLine parsed = ParseCommandLine(c.args);
    // The options mean something only after a successful parse, so the test stops here otherwise.
    ASSERT_EQ(parsed.outcome, Outcome::Run) << shown << parsed.error;
    EXPECT_EQ(parsed.options.port, c.port) << shown;
    EXPECT_EQ(parsed.options.headless, c.headless) << shown;
    EXPECT_EQ(parsed.options.signalServer, c.signal_server) << shown;
    EXPECT_EQ(parsed.options.connect, c.connect) << shown;
  }
}

TEST(CommandLineTest, MalformedLinesAreErrors) {
  // The number with twenty nines is all digits but exceeds the largest 64-bit integer, about 9.2 x
  // 10^18, so it gets the same error as abc. Three dashes, or a dash with no name before "=", are
  // faults of form, reported before any option is looked up.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: parse error"},
      {{"-headless=maybe"}, "invalid boolean value \"maybe\" for -headless: parse error"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const Case& c : cases) {
    ParsedCommandLine parsed = ParseCommandLine(c.args);
    EXPECT_EQ(parsed.outcome, Outcome::Error) << c.args[0];
    EXPECT_EQ(parsed.error, c.error);
  }
}

TEST(CommandLineTest, HelpInEitherForm) {
  // Help is recognised after a valid option too, and a value attached to it, as in --h=1, makes no
  // difference.
  for (std::string arg : {"-h", "--help", "-help", "--h=1"}) {
    EXPECT_EQ(ParseCommandLine({"-headless", arg}).outcome, Outcome::Help) << arg;
  }
}

TEST(CommandLineTest, UsageListsEveryOptionWithHelpAndDefault) {
  std::string usage = Usage("velto");
  // The whole text is compared, so any change to an option, its help or its default has to be made
  // here as well. Of the options, only -port shows a default; the booleans and the empty texts
  // show none.
  EXPECT_EQ(usage,
            "Usage of velto:\n"
            "  -connect string\n"
            "    \tconnect to device ID or address using its saved password\n"
            "  -headless\n"
            "    \trun the host services without a desktop window\n"
            "  -no-tray\n"
            "    \tcompatibility flag (no tray is used)\n"
            "  -port int\n"
            "    \tHTTP signaling port (default 19384)\n"
            "  -signal-server string\n"
            "    \toverride optional ws:// or wss:// signaling server\n");
}

}  // namespace
}  // namespace velto::app
