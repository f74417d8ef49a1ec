/*
 * Tests both list parsers from raw text to decoded paths, including what is skipped, what is
 * refused and where the two limits lie. FilePathFromURI is reached through the parsers, so its
 * nullopt shows as a missing entry and its error as a failed list.
 */
#include "internal/input/clipboard_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velto::input {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ClipboardFilesTest, URIListsGiveLocalPathsInOrder) {
  // Four of the eight lines give no path: the comment, the https URI, the file on another host and
  // the blank line.
  auto paths = ParseURIList(
      "# copied by a file manager\r\n"
      "file:///home/user/My%20Report.pdf\r\n"
      "file://localhost/srv/%E4%B8%AD%E6%96%87\r\n"
      "FILE:///tmp/upper-case%2fscheme\r\n"
      "https://example.com/not-a-file\r\n"
      "file://otherhost/share/remote.txt\r\n"
      "\r\n"
      "file:/tmp/short-form");
  ASSERT_TRUE(paths.ok()) << paths.error().Message();
  EXPECT_THAT(*paths, ElementsAre("/home/user/My Report.pdf", "/srv/中文", "/tmp/upper-case/scheme",
                                  "/tmp/short-form"));
}

TEST(ClipboardFilesTest, GnomeCopiedFilesSkipTheOperationLine) {
  for (const char* operation : {"copy", "cut"}) {
    auto paths = ParseGnomeCopiedFiles(std::string(operation) + "\nfile:///a/b\nfile:///c%23d");
    ASSERT_TRUE(paths.ok());
    EXPECT_THAT(*paths, ElementsAre("/a/b", "/c#d")) << operation;
  }
  // An operation with no files after it is an empty list, not an error.
  auto none = ParseGnomeCopiedFiles("copy\n");
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, IsEmpty());
}

TEST(ClipboardFilesTest, MalformedPathsAreRefusedNotCut) {
  const std::string tooLong = "file:///" + std::string(32767, 'a');  // 32768 units with the slash
  for (const std::string& uri : {std::string("file:///bad%2"), std::string("file:///bad%zz"),
                                 std::string("file:///nul%00byte"), std::string("file:relative"),
                                 std::string("file://localhost"), tooLong}) {
    // The good path in front shows that one bad line fails the whole list.
    auto paths = ParseURIList("file:///fine\n" + uri);
    ASSERT_FALSE(paths.ok()) << uri;
    EXPECT_EQ(paths.error().Message(), "invalid clipboard file path") << uri;
  }
  // The longest path counts UTF-16 units: "/" and 16383 two-unit characters.
  std::string longest = "file:///";
  for (int i = 0; i < 16383; ++i) longest += "%F0%9F%98%80";
  auto ok = ParseURIList(longest);
  ASSERT_TRUE(ok.ok());
  // In units this is 1 + 16383 * 2 = 32767, exactly the limit, though in UTF-8 each character
  // takes four bytes.
  EXPECT_EQ(ok->at(0).size(), 1 + 16383 * 4u);
}

TEST(ClipboardFilesTest, FileCountLimit) {
  std::string list;
  // Repeated paths are counted each time, so one short URI is enough to reach the limit.
  for (size_t i = 0; i < kMaxClipboardFiles; ++i) list += "file:///f\n";
  auto atLimit = ParseURIList(list);
  ASSERT_TRUE(atLimit.ok());
  EXPECT_EQ(atLimit->size(), kMaxClipboardFiles);
  auto over = ParseURIList(list + "file:///one-more\n");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "too many clipboard files");
}

}  // namespace
}  // namespace velto::input
