#include "internal/base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace velto::base {
namespace {

TEST(LogTest, LineIsLocalDateTimeToTheSecondThenMessage) {
  // Noon on a fixed day in UTC; the exact text depends on the local zone, so
  // check the shape and the message.
  auto when = std::chrono::system_clock::from_time_t(1765800000);
  std::string line = FormatLogLine(when, "Velto 2.0.1 — device 123456789, HTTP signaling :19384");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Velto 2\.0\.1 — device 123456789, HTTP signaling :19384\n)")))
      << line;
  EXPECT_EQ(FormatLogLine(when, "already ends\n").find("\n\n"), std::string::npos);
}

TEST(LogTest, WritesToTheChosenOutput) {
  char buffer[256] = {};
  std::FILE* out = fmemopen(buffer, sizeof buffer, "w");
  ASSERT_NE(out, nullptr);
  SetLogOutput(out);
  Log("hello");
  SetLogOutput(nullptr);
  std::fclose(out);
  std::string text = buffer;
  EXPECT_EQ(text.substr(text.size() - 6), "hello\n");
  EXPECT_EQ(text.size(), 20u + 6u);
}

}  // namespace
}  // namespace velto::base
