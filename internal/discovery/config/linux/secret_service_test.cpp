// The Secret Service vault against buses that are missing, unreachable or
// silent, and against a real keyring on a private session bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/discovery/config/config.h"
#include "internal/discovery/config/config_rules.h"
#include "internal/discovery/config/config_test_env.h"
#include "internal/discovery/config/credentials_store.h"

extern char** environ;

namespace velto::discovery {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Set in the child that runs inside a private bus with a keyring (below).
constexpr char kKeyringBusVariable[] = "VELTO_TEST_KEYRING_BUS";
constexpr char kRealKeyringTest[] = "SecretServiceTest.KeepsTheKeyInARealKeyring";
// The child's status when the keyring could not be started at all.
constexpr int kNoKeyring = 77;

class SecretServiceTest : public testing::ConfigFolderTest {
 protected:
  static bool OnPath(const char* program) {
    for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"}) {
      if (::access((std::string(folder) + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
  }

  // A Unix socket that takes connections into its backlog and never says a
  // word: a bus that hangs.
  int SilentBus(const std::filesystem::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string text = path.string();
    EXPECT_LT(text.size(), sizeof address.sun_path);
    text.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    return fd;
  }
};

TEST_F(SecretServiceTest, NoSessionBusMeansNoVaultAndTheKeyFile) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(OpenSystemCredentialKeyVault(), nullptr);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "", 1);
  EXPECT_EQ(OpenSystemCredentialKeyVault(), nullptr);

  auto config = LoadConfig();
  ASSERT_TRUE(config.ok()) << config.error().Message();
  ASSERT_FALSE((*config)->SaveAccount("token-1", "u1", "alice", false));
  EXPECT_TRUE(std::filesystem::exists(KeyPath()));
}

// A bus that cannot be reached or never answers costs one bounded wait, and
// the key then goes to the key file with a line saying why.
TEST_F(SecretServiceTest, AnUnreachableOrSilentBusFallsBackToTheKeyFile) {
  int silent = SilentBus(root_ / "silent-bus");
  struct Case {
    const char* name;
    std::string address;
  } cases[] = {
      {"no such socket", "unix:path=" + (root_ / "no-bus").string()},
      {"bus that never answers", "unix:path=" + (root_ / "silent-bus").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(KeyPath().parent_path());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", c.address.c_str(), 1);
    auto vault = OpenSystemCredentialKeyVault(300ms);
    ASSERT_NE(vault, nullptr);

    auto start = Clock::now();
    EXPECT_FALSE(vault->LookupKey().ok());
    EXPECT_TRUE(vault->StoreKey(CredentialKey{}));
    testing::LogCapture log;
    auto key = FindOrCreateCredentialKey(KeyPath().string(), vault.get());
    // Far above the 300 ms each call may wait; a call that ignored its wait
    // would hang until the test's own time limit.
    EXPECT_LT(Clock::now() - start, 60s);
    ASSERT_TRUE(key.ok()) << key.error().Message();
    EXPECT_EQ(ReadCredentialKey(KeyPath().string())->bytes, key->bytes);
    EXPECT_NE(log.Text().find("credential key kept in " + KeyPath().string()), std::string::npos)
        << log.Text();
  }
  ::close(silent);
}

// Runs itself again inside `dbus-run-session` with an unlocked
// gnome-keyring, so the real Secret Service is used and the user's own
// keyring never is. Skipped where those programs are missing.
TEST_F(SecretServiceTest, KeepsTheKeyInARealKeyring) {
  if (const char* bus = std::getenv(kKeyringBusVariable)) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus, 1);
    auto vault = OpenSystemCredentialKeyVault(30s);
    ASSERT_NE(vault, nullptr);
    auto none = vault->LookupKey();
    ASSERT_TRUE(none.ok()) << none.error().Message();
    EXPECT_FALSE(*none);

    auto config = LoadConfig();
    ASSERT_TRUE(config.ok()) << config.error().Message();
    ASSERT_FALSE((*config)->SaveAccount("token-in-keyring", "u1", "alice", false));
    // The key went to the keyring and nowhere else.
    EXPECT_FALSE(std::filesystem::exists(KeyPath()));
    auto kept = vault->LookupKey();
    ASSERT_TRUE(kept.ok()) << kept.error().Message();
    ASSERT_TRUE(*kept);
    ConfigData stored;
    ASSERT_FALSE(DecodeConfigFile(ReadText(ConfigPath()), stored));
    auto token = UnprotectCredential(**kept, stored.authToken);
    ASSERT_TRUE(token.ok()) << token.error().Message();
    EXPECT_EQ(*token, "token-in-keyring");

    auto reloaded = LoadConfig();
    ASSERT_TRUE(reloaded.ok()) << reloaded.error().Message();
    EXPECT_EQ((*reloaded)->Snapshot().authToken, "token-in-keyring");
    return;
  }

  if (!OnPath("dbus-run-session") || !OnPath("gnome-keyring-daemon")) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
  }
  std::filesystem::path keyring = root_ / "keyring";
  std::filesystem::create_directories(keyring / "run");
  std::filesystem::permissions(keyring / "run", std::filesystem::perms::owner_all);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The keyring is created with a throw-away password and unlocked before
  // the test runs; its files stay in this test's folder.
  std::vector<std::string> args = {
      "/usr/bin/env",
      "HOME=" + keyring.string(),
      "XDG_DATA_HOME=" + (keyring / "data").string(),
      "XDG_CONFIG_HOME=" + (keyring / "config").string(),
      "XDG_RUNTIME_DIR=" + (keyring / "run").string(),
      "dbus-run-session",
      "--",
      "sh",
      "-c",
      "printf test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null "
      "|| exit " +
          std::to_string(kNoKeyring) + "; export " + kKeyringBusVariable +
          "=\"$DBUS_SESSION_BUS_ADDRESS\"; exec \"$0\" --gtest_filter=" + kRealKeyringTest,
      self,
  };
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so that a child that hangs is ended with its bus.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  ASSERT_EQ(rc, 0);

  int status = 0;
  auto deadline = Clock::now() + 120s;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  if (done == 0) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the keyring session did not finish in time";
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kNoKeyring) GTEST_SKIP() << "gnome-keyring-daemon could not start";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the test inside the keyring session failed (output above)";
}

}  // namespace
}  // namespace velto::discovery
