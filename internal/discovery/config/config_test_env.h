// Test fixture: a private temporary home for one test, with the folder
// variables pointing into it so that nothing touches the real user's files,
// keyring or (on Windows) registry hive.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "internal/base/log.h"
#include "internal/testutil/env.h"

#ifdef _WIN32
#include "internal/testutil/win32/user_registry.h"
#endif

namespace velto::discovery::testing {

// The log lines written while it exists.
class LogCapture {
 public:
  LogCapture() : file(testutil::OpenTempFile()) {
    if (file != nullptr) base::SetLogOutput(file);
  }
  ~LogCapture() {
    base::SetLogOutput(stderr);
    if (file != nullptr) std::fclose(file);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() {
    std::string text;
    if (file == nullptr) return text;
    std::fflush(file);
    std::rewind(file);
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, n);
    std::fseek(file, 0, SEEK_END);
    return text;
  }

 private:
  std::FILE* file;
};

class ConfigFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testutil::MakeTempDir("velto-config-test-");
    ASSERT_FALSE(root_.empty());
    for (const char* name :
         {"APPDATA", "XDG_CONFIG_HOME", "HOME", "USERPROFILE", "DBUS_SESSION_BUS_ADDRESS"}) {
      const char* value = std::getenv(name);
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    testutil::SetEnv("APPDATA", std::nullopt);
    testutil::SetEnv("USERPROFILE", std::nullopt);
    // No session bus: the credential key goes to the key file, never to the
    // keyring of whoever runs the tests.
    testutil::SetEnv("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    testutil::SetEnv("HOME", (root_ / "home").string());
    testutil::SetEnv("XDG_CONFIG_HOME", (root_ / "xdg").string());
#ifdef _WIN32
    // The credential key's vault lives in the user's registry hive.
    registry_.emplace();
    ASSERT_TRUE(registry_->ok());
#endif
  }

  void TearDown() override {
#ifdef _WIN32
    registry_.reset();
#endif
    for (const auto& [name, value] : saved_) testutil::SetEnv(name, value);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Where the store keeps its file and key under this fixture's variables.
  std::filesystem::path ConfigPath() const { return root_ / "xdg" / "Velto" / "config.json"; }
  std::filesystem::path KeyPath() const { return root_ / "xdg" / "Velto" / "credentials.key"; }

  static std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  static void WriteText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  std::filesystem::path root_;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
#ifdef _WIN32
  std::optional<testutil::PrivateUserRegistry> registry_;
#endif
};

}  // namespace velto::discovery::testing
