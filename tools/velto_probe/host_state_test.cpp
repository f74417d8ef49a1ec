/*
 * Feeds ParseHostState literal statuses and bodies, so no host has to run, and compares the
 * resulting state, error texts and both written forms with exact strings. The first test carries
 * one parsed state through both formatters, then empties its address list and formats it again.
 */
#include "tools/velto_probe/host_state.h"

#include <gtest/gtest.h>

namespace velto::probe {
namespace {

TEST(HostStateTest, ReadsTheStateAndWritesBothForms) {
  auto state = ParseHostState(
      200, R"({"deviceId":"123456789","lanIps":["10.0.0.5","192.168.1.20"],"pin":"4821",)"
           R"("monitors":[],"theme":"dark"})");
  ASSERT_TRUE(state.ok()) << state.error().Message();
  EXPECT_EQ(state->deviceId, "123456789");
  EXPECT_EQ(state->pin, "4821");
  EXPECT_EQ(state->lanIps, (std::vector<std::string>{"10.0.0.5", "192.168.1.20"}));

  // The parser leaves the port empty, so it is set here; the command expected below joins it to
  // the first address.
  state->port = "19384";
  EXPECT_EQ(FormatHostStateKeyValues(*state),
            "deviceId=123456789\npin=4821\nlanIps=10.0.0.5,192.168.1.20\n");
  const std::string text = FormatHostStateText(*state);
  EXPECT_NE(text.find("velto_probe -target 10.0.0.5:19384 -pin 4821\n"), std::string::npos) << text;

  // A host without a LAN address cannot be reached from elsewhere; the text
  // says so instead of offering a command that cannot work.
  state->lanIps.clear();
  // The lanIps key stays with an empty value, so a script still finds the line.
  EXPECT_EQ(FormatHostStateKeyValues(*state), "deviceId=123456789\npin=4821\nlanIps=\n");
  EXPECT_EQ(FormatHostStateText(*state).find("-target"), std::string::npos);
}

TEST(HostStateTest, RefusalsAndBrokenAnswersAreErrors) {
  struct Case {
    int status;
    const char* body;
    const char* error;
  };
  // A status other than 200 decides before the body's form does: the HTML under 502 yields the
  // status text, not a JSON error. A null error means that only failure is checked, not the
  // wording.
  const Case cases[] = {
      {403, R"({"error":"forbidden"})", "forbidden"},
      {502, "<html>bad gateway</html>", "the local API answered HTTP 502"},
      {404, R"({"other":1})", "the local API answered HTTP 404"},
      {200, "not json", nullptr},
      {200, "[]", "local state: not a JSON object"},
      {200, R"({"pin":"4821","lanIps":[]})", "local state: no device ID"},
      {200, R"({"deviceId":"123456789","lanIps":[]})", "local state: no PIN"},
      {200, R"({"deviceId":"123456789","pin":"1","lanIps":[7]})",
       "local state: lanIps holds a non-text item"},
  };
  for (const Case& c : cases) {
    auto state = ParseHostState(c.status, c.body);
    ASSERT_FALSE(state.ok()) << c.body;
    if (c.error) {
      EXPECT_EQ(state.error().Message(), c.error) << c.body;
    }
  }
}

}  // namespace
}  // namespace velto::probe
