/*
 * Checks the path rules by setting the environment row by row and comparing each result with an
 * expected path. The tables are written with forward slashes and no drive, and the fixture
 * converts both the variables and the expectations to the platform's form. Rows in which no
 * variable is usable expect the account's own folder, which the fixture reads straight from the
 * system.
 */
#include "internal/discovery/config/paths.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <userenv.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "internal/discovery/config/config_test_env.h"
#include "internal/testutil/env.h"

#ifdef _WIN32
#include "internal/base/win32/wide.h"
#endif

namespace velto::discovery {
namespace {

class DefaultPathsTest : public testing::ConfigFolderTest {
 protected:
  // A path in the tables ("/a", "/Downloads/Velto") in the platform's form:
  // on Windows a path needs a drive to be absolute, and its separator is
  // "\\". A suffix for a path from the system gets no drive.
  static std::string Native(std::string path, [[maybe_unused]] bool suffix = false) {
#ifdef _WIN32
    // On Windows "/a" becomes "C:\a", while "relative" and "" get no drive and so stay unusable,
    // as their rows need.
    if (!suffix && path.starts_with("/")) path = "C:" + path;
    std::replace(path.begin(), path.end(), '/', '\\');
#endif
    return path;
  }

  // A null value unsets the variable and "" sets it empty, so the tables can try both.
  static void Set(const char* name, const char* value) {
    testutil::SetEnv(name, value ? std::optional<std::string>(Native(value)) : std::nullopt);
  }

  // What the user database says, read here independently of the code under
  // test.
  static std::string PasswdHome() {
#ifdef _WIN32
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
    wchar_t folder[MAX_PATH];
    // The size is counted in characters, not bytes.
    DWORD size = MAX_PATH;
    const bool ok = ::GetUserProfileDirectoryW(token, folder, &size);
    ::CloseHandle(token);
    return ok ? base::win32::FromWide(folder) : "";
#else
    // getpwuid returns static storage that a later call may overwrite; the return copies the text
    // out at once.
    const struct passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
#endif
  }
};

TEST_F(DefaultPathsTest, FollowTheFolderVariablesAndNeverTheWorkingFolder) {
  std::string account = PasswdHome();
  // Four rows below expect this folder, so without an absolute one they would prove nothing.
  ASSERT_TRUE(std::filesystem::path(account).is_absolute()) << account;
  // The suffix flag keeps a second "C:" from landing in the middle of the joined path.
  std::string accountConfig = account + Native("/.config/Velto/config.json", true);
  struct Case {
    const char* appdata;
    const char* xdg;
    const char* home;
    std::string config;
  } cases[] = {
      {"/a", "/x", "/h", "/a/Velto/config.json"},
      {"", "/x", "/h", "/x/Velto/config.json"},
      {"relative", "/x", "/h", "/x/Velto/config.json"},
      {nullptr, nullptr, "/h", "/h/.config/Velto/config.json"},
      {nullptr, "relative", "/h", "/h/.config/Velto/config.json"},
      {nullptr, "", "", accountConfig},
      {nullptr, nullptr, nullptr, accountConfig},
      {nullptr, "relative", "relative/home", accountConfig},
      {"", ".", ".", accountConfig},
  };
  // Each row sets all three variables, so nothing carries over from the row before.
  for (const Case& c : cases) {
    Set("APPDATA", c.appdata);
    Set("XDG_CONFIG_HOME", c.xdg);
    Set("HOME", c.home);
    std::string label = std::string("APPDATA=") + (c.appdata ? c.appdata : "(unset)") +
                        " XDG_CONFIG_HOME=" + (c.xdg ? c.xdg : "(unset)") +
                        " HOME=" + (c.home ? c.home : "(unset)");
    auto config = DefaultConfigPath();
    ASSERT_TRUE(config.ok()) << label << ": " << config.error().Message();
    EXPECT_EQ(*config, Native(c.config)) << label;
    auto key = DefaultCredentialKeyPath();
    ASSERT_TRUE(key.ok()) << label;
    // The expected key path comes from the row's configuration path: "/a/Velto/config.json" gives
    // "/a/Velto/credentials.key". The generic form keeps forward slashes, so Native can still add
    // the drive.
    EXPECT_EQ(
        *key,
        Native(
            (std::filesystem::path(c.config).parent_path() / "credentials.key").generic_string()))
        << label;
  }
}

TEST_F(DefaultPathsTest, ReceivedFilesGoUnderTheUsersHome) {
  std::string account = PasswdHome();
  struct Case {
    const char* userprofile;
    const char* home;
    std::string folder;
  } cases[] = {
      {nullptr, "/h", "/h/Downloads/Velto"},
      {"/u", "/h", "/u/Downloads/Velto"},
      {"u", "/h", "/h/Downloads/Velto"},
      {nullptr, nullptr, account + Native("/Downloads/Velto", true)},
      {nullptr, "", account + Native("/Downloads/Velto", true)},
      {"", "relative", account + Native("/Downloads/Velto", true)},
  };
  // APPDATA and XDG_CONFIG_HOME are left alone, as DefaultFileTransferDir reads neither.
  for (const Case& c : cases) {
    Set("USERPROFILE", c.userprofile);
    Set("HOME", c.home);
    EXPECT_EQ(DefaultFileTransferDir(), Native(c.folder))
        << (c.userprofile ? c.userprofile : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }

  // USERPROFILE is still "" from the last row, but UserHomeDir does not read it.
  Set("HOME", nullptr);
  auto home = UserHomeDir();
  ASSERT_TRUE(home.ok()) << home.error().Message();
  EXPECT_EQ(*home, account);

  // The expected host comes from a macro of its own, which must be a string literal to join its
  // neighbours and must match the host the code was built with.
  EXPECT_EQ(DefaultSignalServer(), "wss://" VELTO_TEST_RENDEZVOUS_HOST ":19386/ws");
}

}  // namespace
}  // namespace velto::discovery
