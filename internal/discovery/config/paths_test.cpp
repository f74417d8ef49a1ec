#include "internal/discovery/config/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/discovery/config/config_test_env.h"

namespace velto::discovery {
namespace {

class DefaultPathsTest : public testing::ConfigFolderTest {
 protected:
  static void Set(const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }

  // What the user database says, read here independently of the code under
  // test.
  static std::string PasswdHome() {
    const struct passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
  }
};

TEST_F(DefaultPathsTest, FollowTheFolderVariablesAndNeverTheWorkingFolder) {
  std::string account = PasswdHome();
  ASSERT_TRUE(std::filesystem::path(account).is_absolute()) << account;
  std::string accountConfig = account + "/.config/Velto/config.json";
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
  for (const Case& c : cases) {
    Set("APPDATA", c.appdata);
    Set("XDG_CONFIG_HOME", c.xdg);
    Set("HOME", c.home);
    std::string label = std::string("APPDATA=") + (c.appdata ? c.appdata : "(unset)") +
                        " XDG_CONFIG_HOME=" + (c.xdg ? c.xdg : "(unset)") +
                        " HOME=" + (c.home ? c.home : "(unset)");
    auto config = DefaultConfigPath();
    ASSERT_TRUE(config.ok()) << label << ": " << config.error().Message();
    EXPECT_EQ(*config, c.config) << label;
    auto key = DefaultCredentialKeyPath();
    ASSERT_TRUE(key.ok()) << label;
    EXPECT_EQ(*key, (std::filesystem::path(c.config).parent_path() / "credentials.key").string())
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
      {nullptr, "/h", "/h/Downloads/Velto"},       {"/u", "/h", "/u/Downloads/Velto"},
      {"u", "/h", "/h/Downloads/Velto"},           {nullptr, nullptr, account + "/Downloads/Velto"},
      {nullptr, "", account + "/Downloads/Velto"}, {"", "relative", account + "/Downloads/Velto"},
  };
  for (const Case& c : cases) {
    Set("USERPROFILE", c.userprofile);
    Set("HOME", c.home);
    EXPECT_EQ(DefaultFileTransferDir(), c.folder)
        << (c.userprofile ? c.userprofile : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }

  Set("HOME", nullptr);
  auto home = UserHomeDir();
  ASSERT_TRUE(home.ok()) << home.error().Message();
  EXPECT_EQ(*home, account);

  EXPECT_EQ(DefaultSignalServer(), "wss://" VELTO_TEST_RENDEZVOUS_HOST ":19386/ws");
}

}  // namespace
}  // namespace velto::discovery
