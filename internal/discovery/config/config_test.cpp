#include "internal/discovery/config/config.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/ed25519.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/discovery/config/config_rules.h"
#include "internal/discovery/config/config_test_env.h"
#include "internal/discovery/config/files.h"
#include "internal/discovery/config/paths.h"
#include "internal/testutil/env.h"

#ifdef _WIN32
#include "internal/discovery/config/win32/dpapi_vault.h"
#endif

namespace velto::discovery {
namespace {

using base::Error;
using namespace std::chrono_literals;

class ConfigTest : public testing::ConfigFolderTest {
 protected:
  std::shared_ptr<Config> Load(const std::string& path = "") {
    auto config = LoadConfig(path);
    EXPECT_TRUE(config.ok()) << config.error().Message();
    return config.ok() ? *config : nullptr;
  }

  // A file holding body's members after a valid device ID.
  void WriteConfig(const std::string& body) {
    WriteText(ConfigPath(),
              R"({"deviceId": "000000042")" + (body.empty() ? "" : ", " + body) + "}");
  }

  ConfigData FileData() {
    ConfigData data;
    Error err = DecodeConfigFile(ReadText(ConfigPath()), data);
    EXPECT_FALSE(err) << err.Message();
    return data;
  }

  // Keeps a second name for the current file. The store replaces its file
  // by rename, so the file is unwritten while both names share an inode
  // (the link also stops the old inode number from being reused).
  void MarkFile() {
    std::filesystem::remove(root_ / "mark");
    std::filesystem::create_hard_link(ConfigPath(), root_ / "mark");
  }
  bool FileUnwrittenSinceMark() {
    return std::filesystem::equivalent(ConfigPath(), root_ / "mark");
  }

  std::vector<std::string> TempFiles() {
    std::vector<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator(ConfigPath().parent_path())) {
      std::string name = entry.path().filename().string();
      if (name.starts_with(".velto-config-")) names.push_back(name);
    }
    return names;
  }

  static uint64_t Revision(const Config& config) { return config.snapshotRevision().second; }

  // Whether the credential key is kept, and kept where the store puts a new
  // one: on Windows sealed in the user's registry hive (the fixture's own),
  // with no key file; elsewhere, with no session bus, in the key file.
  bool KeyKept() const {
#ifdef _WIN32
    DWORD size = 0;
    const bool sealed =
        ::RegGetValueW(HKEY_CURRENT_USER, win32::kVaultRegistryKey, win32::kVaultRegistryValue,
                       RRF_RT_REG_BINARY, nullptr, nullptr, &size) == ERROR_SUCCESS;
    return sealed && !std::filesystem::exists(KeyPath());
#else
    return std::filesystem::exists(KeyPath());
#endif
  }

  // Removes the credential key from wherever a new key was put.
  void RemoveKey() const {
#ifdef _WIN32
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, win32::kVaultRegistryKey, win32::kVaultRegistryValue);
#endif
    std::filesystem::remove(KeyPath());
  }

  // The bytes of the credential key wherever it is kept.
  std::string KeyBytes() const {
#ifdef _WIN32
    auto key = OpenSystemCredentialKeyVault()->LookupKey();
    if (!key.ok() || !key->has_value()) return "";
    return std::string((*key)->bytes.begin(), (*key)->bytes.end());
#else
    return ReadText(KeyPath());
#endif
  }

  // What the store's warning says about a file or folder that testutil::SetMode
  // opened to others with mode.
  static std::string Openness([[maybe_unused]] unsigned mode) {
#ifdef _WIN32
    return "(S-1-1-0)";  // Everyone
#else
    char text[16];
    std::snprintf(text, sizeof text, "(mode %04o)", mode);
    return text;
#endif
  }
};

TEST_F(ConfigTest, FirstStartWritesANewConfiguration) {
  auto config = Load();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->Path(), ConfigPath().string());
  ConfigData data = config->Snapshot();
  EXPECT_TRUE(IsDigits(data.deviceId, 9));
  EXPECT_EQ(data.signalServer, DefaultSignalServer());
  EXPECT_EQ(data.accessPolicy, "allow_any");
  EXPECT_EQ(data.authMode, "temp_only");
  EXPECT_TRUE(data.saveHistoryPIN && data.autoUpdate && data.onlineNotify);
  EXPECT_FALSE(data.autoStart || data.preventSleep || data.wechatBound || data.secondFactorEnabled);
  EXPECT_EQ(data.theme, "dark");
  EXPECT_EQ(data.fileTransferDir, (root_ / "home" / "Downloads" / "Velto").string());
  ASSERT_EQ(data.groups.size(), 1u);
  EXPECT_EQ(data.groups[0].id, "my-devices");
  EXPECT_EQ(data.groups[0].name, "我的设备");
  EXPECT_TRUE(data.devices.empty() && data.recentConnections.empty());
  EXPECT_TRUE(IsDigits(config->PIN(), 6));
  EXPECT_EQ(Revision(*config), 0u);

  EXPECT_EQ(FileData(), data);
#ifdef _WIN32
  // No mode bits: the file and its folder pass the store's own access-list
  // checks.
  EXPECT_TRUE(ReadPrivateFile(ConfigPath().string(), 1 << 20).ok());
  EXPECT_FALSE(CheckPrivateFolder(ConfigPath().parent_path().string()));
#else
  struct stat st {};
  ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(ConfigPath().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
  // The new device key is protected from the start, so the credential key
  // is made with it.
  EXPECT_TRUE(KeyKept());

  auto reloaded = Load();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->Snapshot().deviceId, data.deviceId);
}

TEST_F(ConfigTest, BrokenFilesFailToLoadAndStayUntouched) {
  struct Case {
    std::string file;
    std::string error;
  } cases[] = {
      {R"({"deviceId": "12345678"})", "config deviceId must contain nine digits"},
      {R"({"deviceId": "12345678a"})", "config deviceId must contain nine digits"},
      {R"({"deviceId": " 12345678"})", "config deviceId must contain nine digits"},
      {R"({"theme": "dark"})", "config deviceId must contain nine digits"},
      {R"({"deviceId": "123456789", "signalServer": "wss://u:p@host/ws"})",
       "signalServer must be a ws:// or wss:// URL without credentials or fragment"},
      {R"({"deviceId": "123456789", "devices": [{"address": "PC.lan"}, {"address": " pc.LAN "}]})",
       "invalid saved device"},
      {R"({"deviceId": "123456789", "accessPolicy": "everyone"})", "invalid access policy"},
      {R"({"deviceId": "123456789",)", "read config: "},
      {R"({"deviceId": "123456789", "devices": "none"})", "read config: "},
  };
  for (const Case& c : cases) {
    WriteText(ConfigPath(), c.file);
    auto config = LoadConfig("");
    ASSERT_FALSE(config.ok()) << c.file;
    EXPECT_TRUE(config.error().Message().starts_with(c.error))
        << c.file << ": " << config.error().Message();
    if (c.error == "read config: ") {
      EXPECT_GT(config.error().Message().size(), c.error.size());
    }
    EXPECT_EQ(ReadText(ConfigPath()), c.file);
  }

  // A folder that is a file is a read failure, not a missing file.
  WriteText(root_ / "plain-file", "x");
  auto config = LoadConfig((root_ / "plain-file" / "config.json").string());
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(ReadText(root_ / "plain-file"), "x");
}

TEST_F(ConfigTest, LoadingFillsGapsMigratesAndWritesTheNormalFormBack) {
  WriteConfig(R"(
    "authMode": "both", "securityPINHash": "", "accessPolicy": "", "fileTransferDir": "",
    "recentConnections": [
      {"id": "111111111", "name": "Office", "address": "", "mode": "signal", "lastUsed": 30},
      {"id": "10.0.0.7:19384", "name": "", "address": "10.0.0.7:19384", "mode": "direct", "lastUsed": 20},
      {"id": "222222222", "name": "Home", "address": "", "mode": "signal", "lastUsed": 10}],
    "savedTargetPINs": null,
    "groups": [{"id": "work", "name": "Work", "createdAt": "2024-01-02T03:04:05.5+08:00"}])");
  auto config = Load();
  ASSERT_TRUE(config);
  ConfigData data = config->Snapshot();
  EXPECT_EQ(data.deviceId, "000000042");
  EXPECT_EQ(data.authMode, "temp_only");
  EXPECT_EQ(data.accessPolicy, "allow_any");
  EXPECT_FALSE(data.fileTransferDir.empty());
  ASSERT_EQ(data.groups.size(), 2u);
  EXPECT_EQ(data.groups[0].id, "my-devices");
  EXPECT_EQ(data.groups[1].createdAt.ToRFC3339(), "2024-01-01T19:04:05.5Z");
  ASSERT_EQ(data.devices.size(), 3u);
  EXPECT_EQ(data.devices[0],
            (SavedDevice{"111111111", "", "Office", "", false, false, false, 30, "signal"}));
  EXPECT_EQ(data.devices[1].address, "10.0.0.7:19384");
  EXPECT_EQ(data.devices[1].mode, "direct");
  EXPECT_EQ(data.devices[2].remark, "Home");
  EXPECT_EQ(FileData(), data);

  // The security PIN hash is written back in lower case, and devices are
  // never online straight after a load.
  std::string upper(64, 'A');
  WriteConfig(R"("authMode": "both", "securityPINHash": ")" + upper + R"(",
    "devices": [{"deviceId": "111111111", "online": true}])");
  config = Load();
  ASSERT_TRUE(config);
  data = config->Snapshot();
  EXPECT_EQ(data.authMode, "both");
  EXPECT_EQ(data.securityPINHash, std::string(64, 'a'));
  ASSERT_EQ(data.devices.size(), 1u);
  EXPECT_FALSE(data.devices[0].online);
  EXPECT_EQ(FileData(), data);
}

TEST_F(ConfigTest, SaveRecentKeepsFiftyNewestFirstAndFeedsTheDeviceBook) {
  auto config = Load();
  ASSERT_TRUE(config);
  for (int i = 1; i <= 51; ++i) {
    ASSERT_FALSE(
        config->SaveRecent(false, {"1000000" + std::to_string(10 + i), "", "", "signal", i}));
  }
  ConfigData data = config->Snapshot();
  ASSERT_EQ(data.recentConnections.size(), 50u);
  EXPECT_EQ(data.recentConnections.front().id, "100000061");
  EXPECT_EQ(data.recentConnections.back().id, "100000012");

  // Saving an existing target moves it to the front without a duplicate and
  // keeps what the user set on its device entry.
  ASSERT_FALSE(config->SaveDevice(
      {"100000030", "", "My PC", "my-devices", true, false, false, 20, "signal"}));
  ASSERT_FALSE(config->SaveRecent(false, {"100000030", "renamed", "10.1.1.1", "direct", 0}));
  data = config->Snapshot();
  ASSERT_EQ(data.recentConnections.size(), 50u);
  EXPECT_EQ(data.recentConnections[0].id, "100000030");
  EXPECT_GT(data.recentConnections[0].lastUsed, 1'600'000'000'000);
  EXPECT_EQ(std::count_if(data.recentConnections.begin(), data.recentConnections.end(),
                          [](const RecentConnection& r) { return r.id == "100000030"; }),
            1);
  auto device = std::find_if(data.devices.begin(), data.devices.end(),
                             [](const SavedDevice& d) { return d.deviceId == "100000030"; });
  ASSERT_NE(device, data.devices.end());
  EXPECT_EQ(device->remark, "My PC");
  EXPECT_EQ(device->groupId, "my-devices");
  EXPECT_TRUE(device->pinned);
  EXPECT_EQ(device->address, "10.1.1.1");
  EXPECT_EQ(device->mode, "direct");
  EXPECT_EQ(device->lastConnectedAt, data.recentConnections[0].lastUsed);

  // The remove flag removes the target everywhere.
  ASSERT_FALSE(config->RecordConnection(*device, "123456"));
  ASSERT_FALSE(config->SaveRecent(true, {"100000030", "", "", "", 0}));
  data = config->Snapshot();
  EXPECT_EQ(data.recentConnections.size(), 49u);
  EXPECT_TRUE(std::none_of(data.devices.begin(), data.devices.end(),
                           [](const SavedDevice& d) { return d.deviceId == "100000030"; }));
  EXPECT_EQ(config->SavedPIN("100000030"), "");
}

TEST_F(ConfigTest, SaveRecentRefusesOversizedFields) {
  auto config = Load();
  ASSERT_TRUE(config);
  RecentConnection cases[] = {
      {"", "", "", "", 1},
      {std::string(257, '1'), "", "", "", 1},
      {"1", std::string(257, 'n'), "", "", 1},
      {"1", "", std::string(2049, 'a'), "", 1},
      {"1", "", "", std::string(65, 'm'), 1},
  };
  for (const RecentConnection& recent : cases) {
    EXPECT_EQ(config->SaveRecent(false, recent).Message(), "invalid recent connection");
    EXPECT_EQ(config->SaveRecent(true, recent).Message(), "invalid recent connection");
  }
  EXPECT_EQ(Revision(*config), 0u);
}

TEST_F(ConfigTest, RecordConnectionCompletesTheEntryAndRemembersThePIN) {
  auto config = Load();
  ASSERT_TRUE(config);
  ASSERT_FALSE(config->SaveGroup("work", "Work", {}));
  ASSERT_FALSE(config->SaveDevice({"", "PC.lan", "Desk", "work", true, false, false, 5, "direct"}));

  int64_t before = base::UnixMillisNow();
  ASSERT_FALSE(
      config->RecordConnection({"", " pc.LAN", "", "", false, false, false, 0, ""}, "654321"));
  ConfigData data = config->Snapshot();
  ASSERT_EQ(data.devices.size(), 1u);
  const SavedDevice& device = data.devices[0];
  EXPECT_EQ(device.address, " pc.LAN");  // the given address wins when not empty
  EXPECT_EQ(device.remark, "Desk");
  EXPECT_EQ(device.groupId, "work");
  EXPECT_EQ(device.mode, "direct");
  EXPECT_TRUE(device.pinned);
  EXPECT_GE(device.lastConnectedAt, before);
  EXPECT_EQ(config->SavedPIN("pc.lan"), "654321");

  // A device of the same account always lands in the default group.
  ASSERT_FALSE(
      config->RecordConnection({"333333333", "", "", "work", false, true, false, 0, "signal"}, ""));
  data = config->Snapshot();
  EXPECT_EQ(data.devices[1].groupId, "my-devices");
  EXPECT_EQ(config->SavedPIN("333333333"), "");

  // Without history nothing is remembered, and turning it off forgets.
  ASSERT_FALSE(config->Update([](ConfigData& d) {
    d.saveHistoryPIN = false;
    return Error();
  }));
  EXPECT_EQ(config->SavedPIN("pc.lan"), "");
  ASSERT_FALSE(
      config->RecordConnection({"333333333", "", "", "", false, false, false, 0, ""}, "111111"));
  EXPECT_TRUE(config->Snapshot().savedTargetPINs.empty());
}

TEST_F(ConfigTest, RemoveDeviceDropsEveryTraceAndToleratesUnknownKeys) {
  auto config = Load();
  ASSERT_FALSE(config->SaveRecent(false, {"444444444", "Lab", "", "signal", 9}));
  ASSERT_FALSE(
      config->RecordConnection({"444444444", "", "", "", false, false, false, 0, ""}, "000001"));
  ASSERT_FALSE(config->ForgetTargetPIN("444444444"));
  EXPECT_EQ(config->SavedPIN("444444444"), "");
  ASSERT_FALSE(
      config->RecordConnection({"444444444", "", "", "", false, false, false, 0, ""}, "000001"));
  uint64_t revision = Revision(*config);

  ASSERT_FALSE(config->RemoveDevice("555555555"));
  EXPECT_EQ(Revision(*config), revision);

  ASSERT_FALSE(config->RemoveDevice("444444444"));
  ConfigData data = config->Snapshot();
  EXPECT_TRUE(data.devices.empty());
  EXPECT_TRUE(data.recentConnections.empty());
  EXPECT_TRUE(data.savedTargetPINs.empty());
  EXPECT_EQ(Revision(*config), revision + 1);
}

TEST_F(ConfigTest, GroupsAreSavedRenamedAndRemovedSafely) {
  auto config = Load();
  ASSERT_TRUE(config);
  ASSERT_FALSE(config->SaveGroup("work", "Work", base::Timestamp{1000, 5}));
  ASSERT_FALSE(config->SaveDevice({"666666666", "", "", "work", false, false, false, 0, ""}));
  ConfigData before = config->Snapshot();

  EXPECT_EQ(config->SaveGroup("work", "   ", {}).Message(), "invalid device group");
  EXPECT_EQ(config->SaveGroup("", "Name", {}).Message(), "invalid device group");
  EXPECT_EQ(config->RemoveGroup("my-devices").Message(), "不能删除我的设备分组");
  EXPECT_EQ(
      config->SaveDevice({"777777777", "", "", "nowhere", false, false, false, 0, ""}).Message(),
      "unknown device group");
  EXPECT_EQ(config->Snapshot(), before);

  base::Timestamp start = base::Timestamp::Now();
  ASSERT_FALSE(config->SaveGroup("work", "Office", {}));
  ConfigData data = config->Snapshot();
  ASSERT_EQ(data.groups.size(), 2u);
  EXPECT_EQ(data.groups[1].name, "Office");
  EXPECT_GE(data.groups[1].createdAt, start);

  ASSERT_FALSE(config->RemoveGroup("work"));
  data = config->Snapshot();
  ASSERT_EQ(data.groups.size(), 1u);
  EXPECT_EQ(data.devices[0].groupId, "my-devices");
  EXPECT_EQ(FileData(), data);
}

TEST_F(ConfigTest, AccountChangesResetWhatBelongedToTheOldAccount) {
  auto config = Load();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->SaveAccount("", "u1", "alice", false).Message(), "incomplete account response");
  EXPECT_EQ(config->SaveAccount("t", "", "alice", false).Message(), "incomplete account response");

  ASSERT_FALSE(config->SaveAccount("token-1", "u1", "alice", true));
  ASSERT_FALSE(
      config->RecordConnection({"888888888", "", "", "", false, true, false, 0, ""}, "121212"));
  ASSERT_FALSE(config->Update([](ConfigData& d) {
    d.devices[0].online = true;
    return Error();
  }));

  // The same account again keeps its PINs and marks.
  ASSERT_FALSE(config->SaveAccount("token-2", "u1", "alice2", false));
  ConfigData data = config->Snapshot();
  EXPECT_EQ(data.authToken, "token-2");
  EXPECT_EQ(data.username, "alice2");
  EXPECT_FALSE(data.wechatBound);
  EXPECT_EQ(config->SavedPIN("888888888"), "121212");
  EXPECT_TRUE(data.devices[0].sameAccount && data.devices[0].online);

  // Another account does not inherit them.
  ASSERT_FALSE(config->SaveAccount("token-3", "u2", "bob", false));
  data = config->Snapshot();
  EXPECT_EQ(data.userId, "u2");
  EXPECT_TRUE(data.savedTargetPINs.empty());
  EXPECT_FALSE(data.devices[0].sameAccount || data.devices[0].online);

  ASSERT_FALSE(
      config->RecordConnection({"888888888", "", "", "", false, true, false, 0, ""}, "343434"));
  ASSERT_FALSE(config->ClearAccount());
  data = config->Snapshot();
  EXPECT_TRUE(data.authToken.empty() && data.userId.empty() && data.username.empty());
  EXPECT_FALSE(data.wechatBound);
  EXPECT_TRUE(data.savedTargetPINs.empty());
  EXPECT_FALSE(data.devices[0].sameAccount);
  EXPECT_EQ(data.devices[0].groupId, "my-devices");  // the device itself stays
}

TEST_F(ConfigTest, UpdateWritesAndAnnouncesOnlyRealChanges) {
  auto config = Load();
  ASSERT_TRUE(config);
  auto subscription = config->SubscribeChanges();
  MarkFile();

  ASSERT_FALSE(config->Update([](ConfigData& d) {
    d.theme = "dark";
    return Error();
  }));
  ASSERT_FALSE(config->SetTheme("dark"));
  EXPECT_TRUE(FileUnwrittenSinceMark());
  EXPECT_EQ(Revision(*config), 0u);
  EXPECT_FALSE(subscription.queue->TryReceive());

  // The mutation's own error comes back as it is, and nothing changes.
  Error refusal = Error::New("not now");
  EXPECT_EQ(config->Update([&](ConfigData& d) {
    d.theme = "light";
    return refusal;
  }),
            refusal);
  EXPECT_EQ(config->SetTheme("blue").Message(), "invalid theme");
  EXPECT_EQ(config->Snapshot().theme, "dark");

  // Two changes before the subscriber looks leave one signal.
  ASSERT_FALSE(config->SetTheme("light"));
  ASSERT_FALSE(config->Update([](ConfigData& d) {
    d.autoStart = true;
    return Error();
  }));
  EXPECT_EQ(Revision(*config), 2u);
  EXPECT_FALSE(FileUnwrittenSinceMark());
  EXPECT_EQ(FileData(), config->Snapshot());
  EXPECT_TRUE(subscription.queue->TryReceive());
  EXPECT_FALSE(subscription.queue->TryReceive());

  subscription.unsubscribe();
  subscription.unsubscribe();
  ASSERT_FALSE(config->SetTheme("dark"));
  EXPECT_FALSE(subscription.queue->TryReceive());
}

TEST_F(ConfigTest, TemporaryPINIsCheckedAnnouncedAndNeverWritten) {
  auto config = Load();
  ASSERT_TRUE(config);
  auto subscription = config->SubscribeChanges();
  MarkFile();
  struct Case {
    std::string pin;
    bool ok;
  } cases[] = {
      {"000123", true}, {"12345", false},      {"1234567", false}, {"12345a", false},
      {"", false},      {"１２３４５", false},  // full-width digits are not ASCII digits
  };
  for (const Case& c : cases) {
    Error err = config->SetPIN(c.pin);
    EXPECT_EQ(!err, c.ok) << c.pin;
    if (err) {
      EXPECT_EQ(err.Message(), "PIN must contain six digits");
    }
    EXPECT_EQ(subscription.queue->TryReceive(), c.ok) << c.pin;
  }
  EXPECT_EQ(config->PIN(), "000123");

  auto fresh = config->RefreshPIN();
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(IsDigits(*fresh, 6));
  EXPECT_EQ(config->PIN(), *fresh);
  EXPECT_TRUE(subscription.queue->TryReceive());

  EXPECT_TRUE(FileUnwrittenSinceMark());
  EXPECT_EQ(Revision(*config), 0u);
  EXPECT_EQ(ReadText(ConfigPath()).find(*fresh), std::string::npos);
}

TEST_F(ConfigTest, SignalServerChangesAreValidatedWrittenAndAnnounced) {
  auto config = Load();
  ASSERT_TRUE(config);
  auto subscription = config->SubscribeChanges();
  EXPECT_EQ(config->SetSignalServer("http://x/ws").Message(),
            "signalServer must be a ws:// or wss:// URL without credentials or fragment");
  EXPECT_EQ(Revision(*config), 0u);

  ASSERT_FALSE(config->SetSignalServer("ws://127.0.0.1:9000/ws"));
  EXPECT_EQ(config->Snapshot().signalServer, "ws://127.0.0.1:9000/ws");
  EXPECT_EQ(FileData().signalServer, "ws://127.0.0.1:9000/ws");
  EXPECT_EQ(Revision(*config), 1u);
  EXPECT_TRUE(subscription.queue->TryReceive());

  ASSERT_FALSE(config->SetSignalServer(""));  // signaling off
  EXPECT_EQ(FileData().signalServer, "");
}

TEST_F(ConfigTest, AFailedWriteLeavesFileAndMemoryAsTheyWere) {
  struct Breakage {
    const char* name;
    std::function<void()> apply;
    std::function<void()> undo;
  };
#ifdef _WIN32
  HANDLE holder = INVALID_HANDLE_VALUE;
#else
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &original), 0);
#endif
  std::filesystem::path saved = root_ / "saved-config.json";
  Breakage breakages[] = {
#ifdef _WIN32
      // Another program (a scanner, an editor) holds the file open without
      // letting it be replaced: fails between writing the temporary file and
      // renaming it.
      {"file held open",
       [&] {
         holder = ::CreateFileW(ConfigPath().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
         ASSERT_NE(holder, INVALID_HANDLE_VALUE);
       },
       [&] { ::CloseHandle(holder); }},
#else
      // The temporary file cannot grow: fails between creating it and renaming.
      {"file size limit",
       [&] {
         std::signal(SIGXFSZ, SIG_IGN);
         rlimit tiny = original;
         tiny.rlim_cur = 16;
         ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
       },
       [&] { ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &original), 0); }},
#endif
      // The rename cannot replace a folder.
      {"folder at the file's name",
       [&] {
         std::filesystem::rename(ConfigPath(), saved);
         std::filesystem::create_directories(ConfigPath() / "inside");
       },
       [&] {
         std::filesystem::remove_all(ConfigPath());
         std::filesystem::rename(saved, ConfigPath());
       }},
  };
  std::function<Error(Config&)> changes[] = {
      [](Config& c) { return c.SetTheme(c.Snapshot().theme == "dark" ? "light" : "dark"); },
      [](Config& c) { return c.SetSignalServer("wss://other.example/ws"); },
      [](Config& c) { return c.SaveAccount("secret-token", "u1", "alice", false); },
  };

  auto config = Load();
  ASSERT_TRUE(config);
  auto subscription = config->SubscribeChanges();
  for (const Breakage& breakage : breakages) {
    for (const auto& change : changes) {
      ConfigData before = config->Snapshot();
      uint64_t revision = Revision(*config);
      std::string text = ReadText(ConfigPath());

      breakage.apply();
      Error err = change(*config);
      std::vector<std::string> temps = TempFiles();
      breakage.undo();

      EXPECT_TRUE(err) << breakage.name;
      EXPECT_EQ(config->Snapshot(), before) << breakage.name;
      EXPECT_EQ(Revision(*config), revision) << breakage.name;
      EXPECT_FALSE(subscription.queue->TryReceive()) << breakage.name;
      EXPECT_TRUE(temps.empty()) << breakage.name;
      EXPECT_EQ(ReadText(ConfigPath()), text) << breakage.name;
    }
  }
  // Once the fault is gone the store writes again.
  ASSERT_FALSE(config->SetTheme("light"));
  EXPECT_EQ(FileData().theme, "light");
}

TEST_F(ConfigTest, CredentialsAreStoredProtectedAndReadBackPlain) {
  auto config = Load();
  ASSERT_TRUE(config);
  ASSERT_FALSE(config->SaveAccount("session-token-XYZ", "u1", "alice", false));
  ASSERT_FALSE(
      config->RecordConnection({"999999999", "", "", "", false, false, false, 0, ""}, "987654"));

  std::string text = ReadText(ConfigPath());
  EXPECT_EQ(text.find("session-token-XYZ"), std::string::npos);
  EXPECT_EQ(text.find("987654"), std::string::npos);
  ConfigData stored = FileData();
  EXPECT_TRUE(IsProtectedCredential(stored.authToken));
  EXPECT_TRUE(IsProtectedCredential(stored.savedTargetPINs.at("999999999")));
  EXPECT_TRUE(KeyKept());
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(KeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  // In memory and to callers they are plain, also after a reload.
  EXPECT_EQ(config->Snapshot().authToken, "session-token-XYZ");
  auto reloaded = Load();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->Snapshot().authToken, "session-token-XYZ");
  EXPECT_EQ(reloaded->SavedPIN("999999999"), "987654");

  // The key belongs to the user: a configuration at another path uses it too.
  std::filesystem::path elsewhere = root_ / "other" / "config.json";
  auto other = Load(elsewhere.string());
  ASSERT_TRUE(other);
  ASSERT_FALSE(other->SaveAccount("other-token", "u9", "x", false));
  EXPECT_FALSE(std::filesystem::exists(elsewhere.parent_path() / "credentials.key"));
  EXPECT_EQ(Load(elsewhere.string())->Snapshot().authToken, "other-token");
}

// The device key: made once, kept protected across reloads and changes,
// never in a snapshot or in the clear in the file; one that cannot be read
// is replaced, with a line that says so and gives nothing away.
TEST_F(ConfigTest, TheDeviceKeyIsMadeOnceAndKeptProtected) {
  auto config = Load();
  ASSERT_TRUE(config);
  const std::string pem = config->DeviceKeyPEM();
  const std::string publicKey = config->DevicePublicKey();
  ASSERT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----")) << pem.substr(0, 40);
  EXPECT_EQ(publicKey.size(), 44u);
  auto derived = base::ed25519::PublicKeyOf(pem);
  ASSERT_TRUE(derived.ok()) << derived.error().Message();
  EXPECT_EQ(*derived, publicKey);
  auto signature = base::ed25519::Sign(pem, "message");
  ASSERT_TRUE(signature.ok()) << signature.error().Message();
  EXPECT_TRUE(base::ed25519::Verify(publicKey, "message", *signature));

  auto storedKey = [&] {
    auto document = base::json::Parse(ReadText(ConfigPath()));
    EXPECT_TRUE(document.ok());
    return document.ok() ? document->value("deviceKey", std::string()) : std::string();
  };
  auto inTheClear = [&] {
    const std::string text = ReadText(ConfigPath());
    return text.find("PRIVATE KEY") != std::string::npos ||
           text.find(pem.substr(28, 40)) != std::string::npos;
  };
  EXPECT_TRUE(IsProtectedCredential(storedKey()));
  EXPECT_FALSE(inTheClear());

  // Kept across changes of the file and reloads.
  ASSERT_FALSE(config->SetTheme("light"));
  ASSERT_FALSE(config->SaveAccount("token-1", "u1", "alice", false));
  ASSERT_FALSE(config->ClearAccount());
  for (int i = 0; i < 2; ++i) {
    auto reloaded = Load();
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->DeviceKeyPEM(), pem);
    EXPECT_EQ(reloaded->DevicePublicKey(), publicKey);
    EXPECT_TRUE(IsProtectedCredential(storedKey()));
    EXPECT_FALSE(inTheClear());
  }

  // Unreadable: a damaged value, a credential key that is gone, a value
  // that is no Ed25519 key. Each load makes a new key and says so once.
  const struct {
    const char* name;
    std::function<void()> damage;
    const char* logged;
  } cases[] = {
      {"damaged value",
       [&] {
         std::string text = ReadText(ConfigPath());
         size_t at = text.find(kProtectedCredentialPrefix);
         ASSERT_NE(at, std::string::npos);
         at += kProtectedCredentialPrefix.size() + 20;
         text[at] = text[at] == 'A' ? 'B' : 'A';
         WriteText(ConfigPath(), text);
       },
       "the stored device key could not be unprotected"},
      {"credential key gone", [&] { RemoveKey(); },
       "the stored device key could not be unprotected"},
      {"not a key",
       [&] {
         auto key = DecodeCredentialKey(base::ed25519::EncodeBase64(KeyBytes()));
         ASSERT_TRUE(key.ok());
         auto stored = ProtectCredential(*key, "-----BEGIN PRIVATE KEY-----\nAAAA\n");
         ASSERT_TRUE(stored.ok());
         std::string text = ReadText(ConfigPath());
         const std::string old = storedKey();
         text.replace(text.find(old), old.size(), *stored);
         WriteText(ConfigPath(), text);
       },
       "the stored device key is not an Ed25519 key"},
  };
  std::string previous = pem;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    testing::LogCapture log;
    auto reloaded = Load();
    ASSERT_TRUE(reloaded);
    const std::string fresh = reloaded->DeviceKeyPEM();
    EXPECT_NE(fresh, previous);
    EXPECT_EQ(*base::ed25519::PublicKeyOf(fresh), reloaded->DevicePublicKey());
    const std::string logged = log.Text();
    EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    EXPECT_EQ(logged.find("PRIVATE KEY"), std::string::npos) << logged;
    EXPECT_EQ(Load()->DeviceKeyPEM(), fresh);
    previous = fresh;
  }
}

TEST_F(ConfigTest, PlainCredentialsFromOlderFilesAreReadAndProtectedAtOnce) {
  WriteConfig(R"("authToken": "old-plain-token", "userId": "u1",
                 "savedTargetPINs": {"111111111": "135790"})");
  auto config = Load();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->Snapshot().authToken, "old-plain-token");
  EXPECT_EQ(config->SavedPIN("111111111"), "135790");
  std::string text = ReadText(ConfigPath());
  EXPECT_EQ(text.find("old-plain-token"), std::string::npos);
  EXPECT_EQ(text.find("135790"), std::string::npos);
  EXPECT_EQ(Load()->Snapshot().authToken, "old-plain-token");
}

// A key that is missing, foreign, refused or damaged never fails the load:
// what it protected reads as empty, with one line saying so. A refused or
// damaged key file is never written over, and nothing is ever written
// unprotected in its place.
class UnreadableCredentialsTest : public ConfigTest {
 protected:
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::function<void(Config&)> after;
  };

  // Per case: a fresh configuration with a token and a PIN stored, key_
  // set to the bytes of its key, the damage, and a load that must clear
  // both values. Returns what was logged meanwhile, checked for one line per
  // load and for no value.
  std::string Run(const std::vector<Case>& cases) {
    testing::LogCapture log;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::filesystem::remove_all(ConfigPath().parent_path());
      {
        auto config = Load();
        EXPECT_TRUE(config);
        if (!config) continue;
        EXPECT_FALSE(config->SaveAccount("token-ABC", "u1", "alice", false));
        EXPECT_FALSE(config->RecordConnection({"222222222", "", "", "", false, false, false, 0, ""},
                                              "246802"));
      }
      key_ = KeyBytes();
      EXPECT_EQ(key_.size(), 32u);
      c.damage();

      auto config = LoadConfig("");
      EXPECT_TRUE(config.ok()) << config.error().Message();
      if (!config.ok()) continue;
      ConfigData data = (*config)->Snapshot();
      EXPECT_EQ(data.authToken, "");
      EXPECT_TRUE(data.savedTargetPINs.empty());
      EXPECT_EQ(data.userId, "u1");
      EXPECT_EQ(data.devices.size(), 1u);
      if (c.after) c.after(**config);
    }

    std::string logged = log.Text();
    // One line per load naming the count, and never a value.
    size_t lines = 0;
    for (size_t at = 0; (at = logged.find("2 stored credential(s)", at)) != std::string::npos;
         ++at) {
      ++lines;
    }
    EXPECT_EQ(lines, cases.size()) << logged;
    for (const char* secret : {"token-ABC", "token-NEW", "246802"}) {
      EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    }
    return logged;
  }

  std::string key_;
};

TEST_F(UnreadableCredentialsTest, AMissingForeignOrDamagedKeyClearsTheValues) {
  auto keyAside = [&] {
    std::vector<std::filesystem::path> found;
    for (auto& entry : std::filesystem::directory_iterator(KeyPath().parent_path())) {
      if (entry.path().filename().string().starts_with("credentials.key.bad-")) {
        found.push_back(entry.path());
      }
    }
    return found;
  };
  std::string logged = Run({
      {"key missing", [&] { RemoveKey(); }, nullptr},
      {"a key file from elsewhere",
       [&] {
         WriteText(KeyPath(), std::string(32, 'k'));
         ASSERT_TRUE(testutil::SetMode(KeyPath(), 0600));
       },
       nullptr},
      // The damaged file held the only copy of the key.
      {"key file of the wrong size",
       [&] {
         RemoveKey();
         key_ += "\n";  // as an editor might leave it
         WriteText(KeyPath(), key_);
         ASSERT_TRUE(testutil::SetMode(KeyPath(), 0600));
       },
       [&](Config& config) {
         // Kept aside as it was; the new key came with the new device key.
         ASSERT_EQ(keyAside().size(), 1u);
         EXPECT_EQ(ReadText(keyAside()[0]), key_);
         EXPECT_TRUE(KeyKept());
         EXPECT_NE(KeyBytes(), key_);
         ASSERT_FALSE(config.SaveAccount("token-NEW", "u1", "alice", false));
         EXPECT_EQ(keyAside().size(), 1u);
         EXPECT_EQ(Load()->Snapshot().authToken, "token-NEW");
       }},
      {"damaged values",
       [&] {
         std::string text = ReadText(ConfigPath());
         for (size_t at = 0;
              (at = text.find(kProtectedCredentialPrefix, at)) != std::string::npos;) {
           at += kProtectedCredentialPrefix.size();
           text[at + 20] = text[at + 20] == 'A' ? 'B' : 'A';
         }
         WriteText(ConfigPath(), text);
       },
       nullptr},
  });
  // The reason where the key file was set aside.
  EXPECT_NE(logged.find("has the wrong size and was kept as"), std::string::npos) << logged;
}

// The key file wins over a vault, so a key file others can read is refused
// even when it holds the right key, for new values too, and left exactly as
// it was.
TEST_F(UnreadableCredentialsTest, AKeyFileOthersCanReadIsRefusedAndLeftAsItIs) {
  std::string logged = Run({
      {"key file others can read",
       [&] {
         WriteText(KeyPath(), key_);
         ASSERT_TRUE(testutil::SetMode(KeyPath(), 0644));
       },
       [&](Config& config) {
         Error err = config.SaveAccount("token-NEW", "u1", "alice", false);
         EXPECT_TRUE(err.Is(ErrNotPrivate())) << err.Message();
         EXPECT_EQ(ReadText(KeyPath()), key_);
#ifndef _WIN32
         struct stat st {};
         ASSERT_EQ(::stat(KeyPath().c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
         EXPECT_EQ(ReadText(ConfigPath()).find("token-NEW"), std::string::npos);
         EXPECT_EQ(config.Snapshot().authToken, "");
         // Once owner-only again it is the key in use.
         ASSERT_TRUE(testutil::SetMode(KeyPath(), 0600));
         ASSERT_FALSE(config.SaveAccount("token-NEW", "u1", "alice", false));
         EXPECT_EQ(ReadText(KeyPath()), key_);
       }},
  });
  // The reason the key file was refused.
  EXPECT_NE(logged.find("readable or writable by other users " + Openness(0644)), std::string::npos)
      << logged;
}

// A configuration folder others may change is reported but still loads;
// the credential key is not put where others could swap it: on Windows it
// goes to the vault in the user's registry hive, elsewhere (no session bus)
// it is refused until the folder is private again.
TEST_F(ConfigTest, AFolderOthersCanChangeIsReportedAndGetsNoKey) {
  WriteConfig("");
  ASSERT_TRUE(testutil::SetMode(ConfigPath().parent_path(), 0777));
  testing::LogCapture log;
  auto config = Load();
  ASSERT_TRUE(config);
  std::string logged = log.Text();
  EXPECT_NE(logged.find("warning: " + ConfigPath().parent_path().string() +
                        " is writable by other users " + Openness(0777)),
            std::string::npos)
      << logged;
  // The program still has a device key; where no credential key may be made
  // it lasts for this run only, and the line says so.
  EXPECT_EQ(config->DevicePublicKey().size(), 44u);
#ifndef _WIN32
  EXPECT_NE(logged.find("device key not saved"), std::string::npos) << logged;
  EXPECT_EQ(ReadText(ConfigPath()).find("deviceKey"), std::string::npos);
#endif

  Error err = config->SaveAccount("token-ABC", "u1", "alice", false);
  EXPECT_FALSE(std::filesystem::exists(KeyPath()));
  EXPECT_EQ(ReadText(ConfigPath()).find("token-ABC"), std::string::npos);
#ifdef _WIN32
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(KeyKept());
#else
  EXPECT_TRUE(err.Is(ErrNotPrivate())) << err.Message();

  ASSERT_TRUE(testutil::SetMode(ConfigPath().parent_path(), 0700));
  ASSERT_FALSE(config->SaveAccount("token-ABC", "u1", "alice", false));
#endif
  auto reloaded = Load();
  EXPECT_EQ(reloaded->Snapshot().authToken, "token-ABC");
  // With the credential key the device key was written too.
  EXPECT_EQ(reloaded->DeviceKeyPEM(), config->DeviceKeyPEM());
}

TEST_F(ConfigTest, ChangeQueueWaitsForASignalOrTheContext) {
  auto config = Load();
  ASSERT_TRUE(config);
  auto subscription = config->SubscribeChanges();
  EXPECT_FALSE(subscription.queue->WaitFor(1ms));

  std::thread writer([&] { EXPECT_FALSE(config->SetPIN("111111")); });
  EXPECT_TRUE(subscription.queue->Wait(base::Context::Background()));
  writer.join();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] { cancel(); });
  EXPECT_FALSE(subscription.queue->Wait(ctx));
  canceller.join();

  // The unsubscribe function outlives the store harmlessly.
  config.reset();
  subscription.unsubscribe();
}

TEST_F(ConfigTest, ConcurrentWritersAndReadersSeeConsistentData) {
  auto config = Load();
  ASSERT_TRUE(config);
  auto subscription = config->SubscribeChanges();
  constexpr int kWriters = 3;
  constexpr int kEach = 15;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = std::to_string(100000000 + w * 1000 + i);
        EXPECT_FALSE(config->SaveRecent(false, {id, "", "", "signal", 0}));
        EXPECT_FALSE(config->SetPIN(i % 2 ? "123456" : "654321"));
      }
    });
  }
  std::thread reader([&] {
    uint64_t last = 0;
    while (!done) {
      auto [data, revision] = config->snapshotRevision();
      EXPECT_GE(revision, last);
      last = revision;
      EXPECT_EQ(data.devices.size(), data.recentConnections.size());
      EXPECT_LE(config->RecentThree().size(), 3u);
      subscription.queue->TryReceive();
    }
  });
  for (std::thread& t : threads) t.join();
  done = true;
  reader.join();

  auto [data, revision] = config->snapshotRevision();
  EXPECT_EQ(revision, static_cast<uint64_t>(kWriters * kEach));
  EXPECT_EQ(data.devices.size(), static_cast<size_t>(kWriters * kEach));
  EXPECT_EQ(FileData(), data);
  EXPECT_TRUE(TempFiles().empty());
}

}  // namespace
}  // namespace velto::discovery
