/*
 * Pins down path checking, splitting, naming and numbering with tables of input and expected
 * result that each test runs through in a loop. Refusals are matched on the exact message, so the
 * tables also fix which group of rules catches a path. No files are touched, since the code under
 * test works on strings alone.
 */
#include "internal/rtc/filetransfer/relative_path.h"

#include <gtest/gtest.h>

namespace velto::rtc::filetransfer {
namespace {

TEST(ValidateRelative, RefusesEveryPathThatCouldLeaveTheDestinationOrNameADevice) {
  const std::string invalid = "invalid relative transfer path";
  const std::string unsafe = "unsafe relative transfer path";
  const std::string reserved = "reserved Windows file name";
  struct Case {
    // A std::string can hold the path with a null byte, which is built with its length, 3; a plain
    // literal would end after "a".
    std::string path;
    std::string error;
  };
  // The rows follow the order of the checks: whole path, shape of a component, device names. The
  // longest path is one byte over the limit, 16385.
  const std::vector<Case> cases = {
      {"", invalid},
      {"/etc/passwd", invalid},
      {"\\etc\\passwd", invalid},
      {"C:\\Windows\\x", invalid},
      {"a:b", invalid},
      {"c:x", invalid},
      {std::string("a\0b", 3), invalid},
      {std::string(kMaxRelativePathBytes + 1, 'a'), invalid},
      {"..", unsafe},
      {"../x", unsafe},
      {"a/../b", unsafe},
      {"a\\..\\..\\b", unsafe},
      {"a/./b", unsafe},
      {".", unsafe},
      {"a//b", unsafe},
      {"a/", unsafe},
      {"name.", unsafe},
      {"name ", unsafe},
      {"a<b", unsafe},
      {"a>b", unsafe},
      {"a\"b", unsafe},
      {"a|b", unsafe},
      {"a?b", unsafe},
      {"a*b", unsafe},
      {"con.txt", reserved},
      {"dir/CON", reserved},
      {"LPT1", reserved},
      {"com9.log", reserved},
      {"aux", reserved},
      {"Nul.tar.gz", reserved},
      {"prn", reserved},
  };
  for (const Case& c : cases) {
    auto result = validateRelative(c.path);
    // Stops the test on an accepted path, because the error read next exists only on a refusal.
    ASSERT_FALSE(result.ok()) << c.path;
    EXPECT_EQ(result.error().Message(), c.error) << c.path;
  }
}

TEST(ValidateRelative, AcceptsOrdinaryNamesAndAnswersWithBackslashes) {
  // Several rows are near misses: "COM0" and "LPT10" fall outside the four characters ending in 1
  // to 9, "console.txt" merely starts like a device, and "..a" is not "..".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.txt", "a.txt"},
      {"Data/sub/b.txt", "Data\\sub\\b.txt"},
      {"Data\\sub/b.txt", "Data\\sub\\b.txt"},
      {"COM0", "COM0"},
      {"console.txt", "console.txt"},
      {"LPT10", "LPT10"},
      {".hidden", ".hidden"},
      {"..a", "..a"},
      {"报告/数据 2024.txt", "报告\\数据 2024.txt"},
  };
  for (const auto& [path, expected] : cases) {
    auto result = validateRelative(path);
    ASSERT_TRUE(result.ok()) << path << ": " << result.error().Message();
    EXPECT_EQ(*result, expected);
    // The split takes either separator, so converting them must not change the components.
    EXPECT_EQ(splitRelative(*result), splitRelative(path));
  }
  EXPECT_EQ(splitRelative("a\\b/c"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(SentItemName, IsTheLastComponentOfEitherPlatformsPath) {
  // The rows expecting "" get there differently: "/" and "" have no component, ".." cancels "srv",
  // "C:" has a colon and "con" is reserved.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/srv/share/notes.txt", "notes.txt"},
      {"/srv/share/", "share"},
      {"/srv/share/.", "share"},
      {"/srv/share/sub/..", "share"},
      {"C:\\Users\\me\\报告", "报告"},
      {"D:/data\\", "data"},
      {"notes.txt", "notes.txt"},
      {"/", ""},
      {"C:\\", ""},
      {"", ""},
      {"/srv/..", ""},
      {"/srv/con", ""},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(sentItemName(path), name) << path;
}

TEST(NumberedName, PutsTheNumberBeforeTheExtensionOfFilesOnly) {
  struct Case {
    std::string name;
    int n;
    bool keepExtension;
    std::string numbered;
  };
  // With keepExtension off, as for a folder, ".2024" stays part of the stem.
  const std::vector<Case> cases = {
      {"notes.txt", 0, true, "notes.txt"},          {"notes.txt", 1, true, "notes (1).txt"},
      {"notes.txt", 12, true, "notes (12).txt"},    {"a.tar.gz", 2, true, "a.tar (2).gz"},
      {".bashrc", 1, true, ".bashrc (1)"},          {"README", 1, true, "README (1)"},
      {"photos.2024", 1, false, "photos.2024 (1)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(numberedName(c.name, c.n, c.keepExtension), c.numbered) << c.name << " " << c.n;
  }
}

}  // namespace
}  // namespace velto::rtc::filetransfer
