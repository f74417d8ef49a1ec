#include "internal/base/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "internal/testutil/env.h"

namespace velto::base {
namespace {

TEST(LogTest, LineIsLocalDateTimeToTheSecondThenMessage) {
  // Noon on a fixed day in UTC; the exact text depends on the local zone, so
  // check the shape and the message.
  auto when = std::chrono::system_clock::from_time_t(1765800000);
  std::string line = FormatLogLine(when, "Velto 2.0.1 — device 123456789, HTTP signaling :19384");
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex(
          R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Velto 2\.0\.1 — device 123456789, HTTP signaling :19384\n)")))
      << line;
  EXPECT_EQ(FormatLogLine(when, "already ends\n").find("\n\n"), std::string::npos);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LogTest, WritesToTheChosenOutput) {
  const std::filesystem::path dir = testutil::MakeTempDir("velto-log-test-");
  ASSERT_FALSE(dir.empty());
  const std::filesystem::path path = dir / "out.log";
  // Binary, so that the line's length is the same on every platform.
  std::FILE* out = testutil::OpenFile(path, "wb");
  ASSERT_NE(out, nullptr);
  SetLogOutput(out);
  Log("hello");
  SetLogOutput(nullptr);
  std::fclose(out);
  std::string text = ReadFile(path);
  ASSERT_GE(text.size(), 6u) << text;
  EXPECT_EQ(text.substr(text.size() - 6), "hello\n");
  EXPECT_EQ(text.size(), 20u + 6u);
  std::filesystem::remove_all(dir);
}

TEST(LogTest, AFullLogFileIsMovedAsideAndStartedAfresh) {
  const std::filesystem::path dir = testutil::MakeTempDir("velto-log-test-");
  ASSERT_FALSE(dir.empty());
  const std::filesystem::path path = dir / "velto.log";
  auto open = [path] { return testutil::OpenFile(path, "ab"); };
  {
    std::FILE* file = open();
    ASSERT_NE(file, nullptr);
    std::fputs("from an earlier run\n", file);
    std::fflush(file);
    // 20 bytes there; each line adds 20 of time stamp and separator, 10 of
    // message and a newline, so the fourth line fills 120 bytes.
    SetLogFile(file, path, 120, open);
  }
  for (int i = 0; i < 3; ++i) Log("message " + std::to_string(i) + "!");
  EXPECT_FALSE(std::filesystem::exists(dir / "velto.log.1")) << "rotated too early";
  for (int i = 3; i < 9; ++i) Log("message " + std::to_string(i) + "!");
  CloseLogFile();
  Log("to standard error");

  // Messages 0 to 3 filled the first file, 4 to 7 the second, which then
  // replaced the first as ".1".
  const std::string current = ReadFile(path);
  const std::string previous = ReadFile(dir / "velto.log.1");
  EXPECT_EQ(previous.find("from an earlier run"), std::string::npos) << previous;
  EXPECT_EQ(previous.find("message 3!"), std::string::npos) << previous;
  EXPECT_NE(previous.find("message 4!"), std::string::npos) << previous;
  EXPECT_NE(previous.find("message 7!"), std::string::npos) << previous;
  EXPECT_EQ(current.find("message 7!"), std::string::npos) << current;
  EXPECT_NE(current.find("message 8!"), std::string::npos) << current;
  EXPECT_EQ(current.find("standard error"), std::string::npos) << current;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velto::base
