/*
 * Checks the sending side's collecting and listing, and the receiving side's folder and part file
 * handling, against real temporary folders. Links, a pipe and folders without permissions are
 * created on disk, so the tests exercise the system calls themselves. Tests that plant links
 * leading out of the destination use a second folder, outside, and check that it stays empty. An
 * Error counts as true when it holds a failure, hence ASSERT_FALSE around calls that should
 * succeed.
 */
#include "internal/rtc/filetransfer/local_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/rtc/filetransfer/file_system.h"
#include "internal/rtc/filetransfer/testing/temp_dir.h"

namespace velto::rtc::filetransfer {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(CollectFiles, WalksTheSelectionItselfFirstThenDepthFirstInNameOrder) {
  TempDir dir;
  WriteFile(dir / "Data/sub/b.txt", "bb");
  WriteFile(dir / "Data/a.txt", "a");
  fs::create_directories(dir / "Data/empty");
  WriteFile(dir / "single.bin", "");

  // The trailing slash and the ".." check that a path is normalized before its last element
  // becomes the entry's name.
  auto collected = collectFiles({(dir / "Data/").string(), (dir / "sub/../single.bin").string()});
  ASSERT_TRUE(collected.ok()) << collected.error().Message();
  std::vector<std::string> relative;
  for (const sendEntry& e : collected->entries) relative.push_back(e.relative);
  // Data/empty has no contents but is still sent as an entry of its own, and the second selection
  // follows after everything below the first.
  EXPECT_EQ(relative, (std::vector<std::string>{"Data", "Data/a.txt", "Data/empty", "Data/sub",
                                                "Data/sub/b.txt", "single.bin"}));
  // Two bytes from b.txt, one from a.txt and none from single.bin; folders add nothing.
  EXPECT_EQ(collected->totalBytes, 3);
  EXPECT_TRUE(collected->entries[0].isDir);
  EXPECT_EQ(collected->entries[4].size, 2);
  EXPECT_EQ(collected->entries[4].source, (dir / "Data/sub/b.txt").string());
}

// One unsendable item fails the whole selection, even when it lies inside a selected folder, as
// with linked and fifo.
TEST(CollectFiles, RefusesWhatCannotArriveIntact) {
  TempDir dir;
  WriteFile(dir / "x/Report.txt", "1");
  WriteFile(dir / "y/report.TXT", "2");
  WriteFile(dir / "linked/target.txt", "t");
  fs::create_symlink(dir / "linked/target.txt", dir / "linked/link.txt");
  fs::create_directories(dir / "fifo");
  // A pipe is neither a regular file nor a folder, and it is a kind of item any account can
  // create.
  ASSERT_EQ(::mkfifo((dir / "fifo/pipe").c_str(), 0600), 0);
  // An ordinary name on Linux, but refused because a receiver on Windows could not create it.
  WriteFile(dir / "con.txt", "");

  struct Case {
    std::vector<std::string> paths;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "no files selected"},
      {{(dir / "x/Report.txt").string(), (dir / "y/report.TXT").string()},
       "selected files have duplicate destination names"},
      {{(dir / "linked").string()}, "symbolic links are not transferable"},
      {{(dir / "linked/link.txt").string()}, "symbolic links are not transferable"},
      {{(dir / "fifo").string()}, "only regular files and directories are transferable"},
      {{(dir / "con.txt").string()}, "reserved Windows file name"},
      {{"/"}, "invalid relative transfer path"},
  };
  for (const Case& c : cases) {
    auto collected = collectFiles(c.paths);
    // Has to stop the test here, because error() is read on the next line.
    ASSERT_FALSE(collected.ok()) << c.error;
    EXPECT_EQ(collected.error().Message(), c.error);
  }
  auto missing = collectFiles({(dir / "absent").string()});
  ASSERT_FALSE(missing.ok());
  // The system's wording may vary, so only the path in the message is checked.
  EXPECT_NE(missing.error().Message().find("absent"), std::string::npos);
}

TEST(ListDirectory, ListsFoldersFirstByLowerCasedNameWithLinksAsThemselves) {
  TempDir dir;
  WriteFile(dir / "b.txt", "12345");
  WriteFile(dir / "A.txt", "");
  fs::create_directories(dir / "zeta");
  fs::create_directories(dir / "Alpha");
  fs::create_directories(dir / "closed");
  fs::create_directory_symlink(dir / "zeta", dir / "link-to-zeta");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // The folder must still appear in its parent's listing: reading an item's status needs access to
  // the parent, not to the item.
  fs::permissions(dir / "closed", fs::perms::none);

  // The odd ending "./" stays in the absolute path, as listDirectory does not normalize, and must
  // not disturb the names.
  auto listing = listDirectory((dir / "." / "").string());
  ASSERT_TRUE(listing.ok()) << listing.error().Message();
  std::vector<std::string> names;
  for (const FileEntry& e : listing->entries) names.push_back(e.Name);
  // Both links sort among the files, and the dangling one is present although its target does not
  // exist.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "closed", "zeta", "A.txt", "b.txt",
                                             "dangling", "link-to-zeta"}));
  const FileEntry& b = listing->entries[4];
  EXPECT_EQ(b.Size, 5);
  EXPECT_FALSE(b.IsDir);
  // Compared as paths rather than text, so that a doubled or missing separator does not matter.
  EXPECT_EQ(fs::path(b.Path), fs::path(listing->path) / "b.txt");
  // A lower bound in Unix seconds, which catches a time that was not converted from the file
  // clock's own epoch.
  EXPECT_GT(b.ModTime, 1600000000);
  EXPECT_FALSE(listing->entries[6].IsDir);  // a link is not followed into a folder

  // A folder this account may not read fails with its path; the superuser
  // reads it anyway.
  auto closed = listDirectory((dir / "closed").string());
  if (::geteuid() != 0) {
    ASSERT_FALSE(closed.ok());
    EXPECT_NE(closed.error().Message().find("closed"), std::string::npos);
  }
  auto missing = listDirectory((dir / "absent").string());
  EXPECT_FALSE(missing.ok());
}

TEST(ListDirectory, RefusesMoreThanFiveThousandItemsAndListsRootsForEmptyPath) {
  TempDir dir;
  // The <= makes 5001 files, one more than the limit.
  for (int i = 0; i <= static_cast<int>(kMaxListingEntries); ++i) {
    WriteFile(dir / ("f" + std::to_string(i)), "");
  }
  auto listing = listDirectory(dir.path().string());
  ASSERT_FALSE(listing.ok());
  EXPECT_EQ(listing.error().Message(), "directory contains too many entries");

  auto roots = listDirectory("");
  ASSERT_TRUE(roots.ok());
  ASSERT_FALSE(roots->entries.empty());
  // Only the first root is checked, since home and mounted volumes differ between machines.
  EXPECT_EQ(roots->entries[0], (FileEntry{"/", "/", true, 0, 0}));
}

// ---- The receiver's folders (file_system.h) ----

TEST(SafeTarget, NeverWalksThroughALinkPlantedInsideTheDestination) {
  // Links in dest point into outside, so anything created by walking through one would show up
  // there.
  TempDir dir, outside;
  fs::create_directories(dir / "dest/real");
  fs::create_directory_symlink(outside.path(), dir / "dest/escape");
  fs::create_symlink(outside / "victim.txt", dir / "dest/real/file-link.txt");
  WriteFile(dir / "dest/plain.txt", "x");
  auto base = openFolder((dir / "dest").string());
  ASSERT_TRUE(base.ok());
  const std::string basePath = (dir / "dest").string();

  const std::string link = "transfer path contains a link or junction";
  const std::string notFolder = "transfer parent is not a directory";
  struct Case {
    std::vector<std::string> components;
    bool createLast;
    std::string error;
  };
  // Both refusals are covered: folders on the way, and the last one with createLast, are checked
  // by openChild after mkdirat reports EEXIST, while file-link.txt is caught by the status check
  // on the file itself.
  const std::vector<Case> cases = {
      {{"escape", "x.txt"}, false, link},           {{"escape"}, true, link},
      {{"escape", "deeper", "x.txt"}, false, link}, {{"real", "file-link.txt"}, false, link},
      {{"plain.txt", "x.txt"}, false, notFolder},   {{"plain.txt"}, true, notFolder},
  };
  for (const Case& c : cases) {
    auto target = safeTarget(*base, basePath, c.components, c.createLast);
    ASSERT_FALSE(target.ok()) << c.components.back();
    EXPECT_EQ(target.error().Message(), c.error) << c.components.back();
  }
  // In particular, no "deeper" folder was made behind the link: the walk stops at escape before it
  // creates the next component.
  EXPECT_TRUE(fs::is_empty(outside.path()));

  auto made = safeTarget(*base, basePath, {"new", "deeper", "f.txt"}, false);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_EQ(made->path, (dir / "dest/new/deeper/f.txt").string());
  EXPECT_TRUE(fs::is_directory(dir / "dest/new/deeper"));
  // The parents are made, but the file is only named; creating it is left to PartFile.
  EXPECT_FALSE(fs::exists(dir / "dest/new/deeper/f.txt"));
}

TEST(PartFile, IsHiddenBesideTheTargetAndReplacesItOnlyWhenCommitted) {
  TempDir dir;
  WriteFile(dir / "old.txt", "old");
  auto base = openFolder(dir.path().string());
  ASSERT_TRUE(base.ok());
  auto target = safeTarget(*base, dir.path().string(), {"old.txt"}, false);
  ASSERT_TRUE(target.ok());
  {
    auto part = PartFile::Create(*target);
    ASSERT_TRUE(part.ok());
    std::string name = fs::path((*part)->path()).filename().string();
    EXPECT_TRUE(name.starts_with(".velto-transfer-") && name.ends_with(".part")) << name;
    std::string content = "new";
    ASSERT_FALSE((*part)->Write({reinterpret_cast<const uint8_t*>(content.data()), 3}));
    // The new bytes are in the part file, so the old content stays readable until the commit.
    EXPECT_EQ(ReadFile(dir / "old.txt"), "old");
  }
  // Dropped without a commit: gone, and the target untouched.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // The same target serves again, because the first part file worked on its own duplicate of the
  // folder handle.
  auto part = PartFile::Create(*target);
  ASSERT_TRUE(part.ok());
  ASSERT_FALSE((*part)->Write({reinterpret_cast<const uint8_t*>("fresh"), 5}));
  auto committed = (*part)->Commit(*target);
  ASSERT_TRUE(committed.ok()) << committed.error().Message();
  EXPECT_EQ(*committed, "old.txt");
  // Runs the destructor after a successful commit, which must neither remove old.txt nor leave a
  // second file, as the next two checks confirm.
  part->reset();
  EXPECT_EQ(ReadFile(dir / "old.txt"), "fresh");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(PartFile, KeepingWhatExistsTakesTheFirstFreeNameAndReplacesNothing) {
  TempDir dir, outside;
  WriteFile(dir / "notes.txt", "mine");
  WriteFile(dir / "notes (1).txt", "mine too");
  // A link is a taken name as well, and what it points to stays untouched.
  fs::create_symlink(outside / "victim.txt", dir / "notes (2).txt");
  auto base = openFolder(dir.path().string());
  ASSERT_TRUE(base.ok());
  // Built by hand instead of through safeTarget, which would also do here; Commit needs just the
  // open parent and the name.
  Target target{std::move(base).value(), "notes.txt", (dir / "notes.txt").string()};
  auto part = PartFile::Create(target);
  ASSERT_TRUE(part.ok());
  ASSERT_FALSE((*part)->Write({reinterpret_cast<const uint8_t*>("pulled"), 6}));
  auto committed = (*part)->Commit(target, false, ExistingTarget::Keep);
  ASSERT_TRUE(committed.ok()) << committed.error().Message();
  // Three names are taken, so the fourth try succeeds: the plain name, (1), (2) and then (3). The
  // number goes before the extension.
  EXPECT_EQ(*committed, "notes (3).txt");
  EXPECT_EQ(ReadFile(dir / "notes (3).txt"), "pulled");
  EXPECT_EQ(ReadFile(dir / "notes.txt"), "mine");
  EXPECT_EQ(ReadFile(dir / "notes (1).txt"), "mine too");
  // Still a link, so the rename did not replace it, and the empty outside folder shows that
  // nothing was written through it.
  EXPECT_TRUE(fs::is_symlink(dir / "notes (2).txt"));
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(CreateNewFolder, NeverReusesAFolderOrALinkThatHasTheName) {
  TempDir dir, outside;
  fs::create_directories(dir / "share");
  WriteFile(dir / "share/old.txt", "old");
  // Even a link to an empty folder counts as taken, since mkdirat fails on any existing name.
  fs::create_directory_symlink(outside.path(), dir / "share (1)");
  auto base = openFolder(dir.path().string());
  ASSERT_TRUE(base.ok());
  auto made = createNewFolder(*base, dir.path().string(), "share");
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_EQ(*made, "share (2)");
  // Empty means that old.txt from the existing share was not mixed into the new folder.
  EXPECT_TRUE(fs::is_empty(dir / "share (2)"));
  auto fresh = createNewFolder(*base, dir.path().string(), "new.d");
  ASSERT_TRUE(fresh.ok());
  // A free name is used unchanged, dot included.
  EXPECT_EQ(*fresh, "new.d");
}

TEST(PrepareDestination, CreatesMissingParentsAndResolvesLinks) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  // Neither a nor b exists yet, and the link alias lies in the middle of the path, where following
  // it is allowed.
  auto prepared = prepareDestination((dir / "alias/a/b").string());
  ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
  // The expected side is resolved as well, because the temporary folder may itself lie below a
  // link.
  EXPECT_EQ(*prepared, fs::canonical(dir / "real/a/b").string());

  WriteFile(dir / "file", "");
  // A plain file in the parent's place makes the creation step fail, and the prefix shows that the
  // error came from there and not from resolving.
  auto refused = prepareDestination((dir / "file/sub").string());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Message().starts_with("create transfer destination: "));
}

}  // namespace
}  // namespace velto::rtc::filetransfer
