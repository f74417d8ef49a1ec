#include "internal/discovery/config/config_rules.h"

#include <gtest/gtest.h>

#include <functional>

namespace velto::discovery {
namespace {

// A valid record as a loaded store would hold it.
ConfigData ValidRecord() {
  ConfigData data;
  data.deviceId = "123456789";
  data.signalServer = "wss://signal.example:19386/ws";
  data.fileTransferDir = "/in";
  data.groups = {{"my-devices", "我的设备", base::Timestamp{1, 0}}};
  return data;
}

SavedDevice Device(std::string id, std::string address = "") {
  SavedDevice device;
  device.deviceId = std::move(id);
  device.address = std::move(address);
  return device;
}

TEST(SignalServerAddress, AcceptsOnlyWebSocketURLsWithoutCredentialsOrFragment) {
  struct Case {
    std::string address;
    bool ok;
  } cases[] = {
      {"", true},
      {"wss://signal.example:19386/ws", true},
      {"WS://10.0.0.1/ws?x=1", true},
      {"wss://[::1]:19386/ws", true},
      {"https://signal.example/ws", false},
      {"signal.example:19386", false},
      {"wss:///ws", false},
      {"wss://:19386/ws", false},
      {"wss://user:pass@signal.example/ws", false},
      {"wss://signal.example/ws#frag", false},
      {"wss://signal.example/ws#", false},
      {"wss://bad host/ws", false},
  };
  for (const Case& c : cases) {
    base::Error err = ValidateSignalServer(c.address);
    EXPECT_EQ(!err, c.ok) << c.address;
    if (err) {
      EXPECT_EQ(err.Message(),
                "signalServer must be a ws:// or wss:// URL without credentials or fragment");
    }
  }
}

TEST(NormalizeConfig, RefusesBrokenRecords) {
  struct Case {
    const char* name;
    std::function<void(ConfigData&)> change;
    std::string error;
  } cases[] = {
      {"theme", [](ConfigData& d) { d.theme = "blue"; }, "invalid theme"},
      {"signal server", [](ConfigData& d) { d.signalServer = "http://x"; },
       "signalServer must be a ws:// or wss:// URL without credentials or fragment"},
      {"access policy", [](ConfigData& d) { d.accessPolicy = "ALLOW_ANY"; },
       "invalid access policy"},
      {"empty access policy", [](ConfigData& d) { d.accessPolicy = ""; }, "invalid access policy"},
      {"auth mode", [](ConfigData& d) { d.authMode = "none"; }, "invalid authentication mode"},
      {"hash length", [](ConfigData& d) { d.securityPINHash = std::string(63, 'a'); },
       "invalid security PIN hash"},
      {"hash digits", [](ConfigData& d) { d.securityPINHash = std::string(63, 'a') + "g"; },
       "invalid security PIN hash"},
      {"security mode without PIN", [](ConfigData& d) { d.authMode = "security_only"; },
       "请先设置六位安全密码"},
      {"empty group id",
       [](ConfigData& d) {
         d.groups.push_back({"", "x", {}});
       },
       "invalid device group"},
      {"long group id",
       [](ConfigData& d) {
         d.groups.push_back({std::string(129, 'g'), "x", {}});
       },
       "invalid device group"},
      {"duplicate group",
       [](ConfigData& d) {
         d.groups.push_back({"my-devices", "again", {}});
       },
       "invalid device group"},
      {"blank group name",
       [](ConfigData& d) {
         d.groups.push_back({"g", " \t\xE3\x80\x80", {}});
       },
       "invalid device group"},
      {"long group name",
       [](ConfigData& d) {
         d.groups.push_back({"g", std::string(257, 'n'), {}});
       },
       "invalid device group"},
      {"too many groups",
       [](ConfigData& d) {
         for (int i = 0; i < 100; ++i) d.groups.push_back({"g" + std::to_string(i), "n", {}});
       },
       "too many saved groups or devices"},
      {"too many devices",
       [](ConfigData& d) {
         for (int i = 0; i < 2001; ++i) d.devices.push_back(Device(std::to_string(i)));
       },
       "too many saved groups or devices"},
      {"empty key", [](ConfigData& d) { d.devices.push_back(Device("", "  ")); },
       "invalid saved device"},
      {"long device id", [](ConfigData& d) { d.devices.push_back(Device(std::string(129, '1'))); },
       "invalid saved device"},
      {"long address",
       [](ConfigData& d) { d.devices.push_back(Device("", std::string(2049, 'a'))); },
       "invalid saved device"},
      {"long remark",
       [](ConfigData& d) {
         d.devices.push_back(Device("1"));
         d.devices.back().remark = std::string(1025, 'r');
       },
       "invalid saved device"},
      {"negative time",
       [](ConfigData& d) {
         d.devices.push_back(Device("1"));
         d.devices.back().lastConnectedAt = -1;
       },
       "invalid saved device"},
      {"same address key",
       [](ConfigData& d) {
         d.devices.push_back(Device("", "Host.Example"));
         d.devices.push_back(Device("", " host.example "));
       },
       "invalid saved device"},
      {"unknown group",
       [](ConfigData& d) {
         d.devices.push_back(Device("1"));
         d.devices.back().groupId = "nowhere";
       },
       "unknown device group"},
  };
  for (const Case& c : cases) {
    ConfigData data = ValidRecord();
    c.change(data);
    base::Error err = normalizeConfig(data);
    EXPECT_EQ(err.Message(), c.error) << c.name;
  }
}

TEST(NormalizeConfig, BringsValidRecordsToTheirNormalForm) {
  ConfigData data = ValidRecord();
  data.theme = "";
  data.fileTransferDir = "";
  data.authMode = "both";
  data.securityPINHash = std::string(32, 'A') + std::string(32, 'f');
  data.saveHistoryPIN = false;
  data.savedTargetPINs = {{"1", "123456"}};
  data.groups = {{"work", "Work", base::Timestamp{5, 0}}};
  data.devices = {Device("1"), Device("", "host")};
  data.devices[0].groupId = "work";

  ASSERT_FALSE(normalizeConfig(data));
  EXPECT_EQ(data.theme, "dark");
  EXPECT_FALSE(data.fileTransferDir.empty());
  EXPECT_EQ(data.securityPINHash, std::string(32, 'a') + std::string(32, 'f'));
  EXPECT_TRUE(data.savedTargetPINs.empty());
  ASSERT_EQ(data.groups.size(), 2u);
  EXPECT_EQ(data.groups[0].id, "my-devices");
  EXPECT_EQ(data.groups[0].name, "我的设备");
  EXPECT_FALSE(data.groups[0].createdAt.IsZero());
  EXPECT_EQ(data.groups[1].id, "work");

  ConfigData again = data;
  ASSERT_FALSE(normalizeConfig(again));
  EXPECT_EQ(again, data);
}

TEST(RecentThree, PutsPinnedFirstThenNewestAndSkipsWhatCannotBeOffered) {
  ConfigData data = ValidRecord();
  auto device = [](std::string id, int64_t at, bool pinned = false) {
    SavedDevice d = Device(std::move(id));
    d.lastConnectedAt = at;
    d.pinned = pinned;
    return d;
  };
  data.devices = {
      device("100000001", 10, true),  // pinned and oldest
      device("100000002", 40),       device("100000003", 30),
      device("100000004", 20),       device("123456789", 99),  // this installation
      device("100000005", 0),                                  // never connected
  };
  std::vector<SavedDevice> three = RecentThreeOf(data);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].deviceId, "100000001");
  EXPECT_EQ(three[1].deviceId, "100000002");
  EXPECT_EQ(three[2].deviceId, "100000003");

  // Equal times fall back to the key; duplicates keep the strictly newer one.
  data.devices = {device("b", 5), device("a", 5), device("b", 7), device("b", 7, true)};
  three = RecentThreeOf(data);
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(three[0].deviceId, "b");
  EXPECT_EQ(three[0].lastConnectedAt, 7);
  EXPECT_FALSE(three[0].pinned);
  EXPECT_EQ(three[1].deviceId, "a");
}

TEST(MergeDeviceBook, AppliesTheServerBookOverTheLocalOne) {
  ConfigData data = ValidRecord();
  data.userId = "u1";
  data.groups.push_back({"local", "Local", base::Timestamp{2, 0}});
  data.groups.push_back({"shared", "Old name", base::Timestamp{3, 0}});
  SavedDevice local = Device("111111111", "192.168.1.5");
  local.mode = "direct";
  local.remark = "local remark";
  local.lastConnectedAt = 500;
  local.online = true;
  local.sameAccount = true;
  SavedDevice untouched = Device("333333333");
  untouched.online = true;
  data.devices = {local, untouched};

  SavedDevice fromServer = Device("111111111");
  fromServer.remark = "server remark";
  fromServer.groupId = "shared";
  fromServer.lastConnectedAt = 100;
  SavedDevice sameAccount = Device("222222222");
  sameAccount.sameAccount = true;
  sameAccount.groupId = "shared";
  std::vector<DeviceGroup> groups = {{"shared", "New name", base::Timestamp{4, 0}},
                                     {"extra", "Extra", base::Timestamp{5, 0}}};

  ASSERT_FALSE(mergeDeviceBookData(data, "u1", groups, {fromServer, sameAccount}));
  ASSERT_FALSE(normalizeConfig(data));

  ASSERT_EQ(data.groups.size(), 4u);
  EXPECT_EQ(data.groups[2], (DeviceGroup{"shared", "New name", base::Timestamp{4, 0}}));
  EXPECT_EQ(data.groups[3].id, "extra");
  ASSERT_EQ(data.devices.size(), 3u);
  const SavedDevice& merged = data.devices[0];
  EXPECT_EQ(merged.address, "192.168.1.5");
  EXPECT_EQ(merged.mode, "direct");
  EXPECT_EQ(merged.lastConnectedAt, 500);
  EXPECT_EQ(merged.remark, "server remark");
  EXPECT_EQ(merged.groupId, "shared");
  EXPECT_FALSE(merged.online);
  EXPECT_FALSE(merged.sameAccount);
  EXPECT_FALSE(data.devices[1].online);  // kept, but no longer trusted online
  EXPECT_EQ(data.devices[2].groupId, "my-devices");
  EXPECT_EQ(data.devices[2].mode, "signal");
}

TEST(MergeDeviceBook, RefusesAnotherAccountsBookAndUnknownGroups) {
  ConfigData data = ValidRecord();
  data.userId = "u1";
  EXPECT_EQ(mergeDeviceBookData(data, "u2", {}, {}).Message(),
            "account changed during device synchronization");
  EXPECT_EQ(mergeDeviceBookData(data, "", {}, {}).Message(),
            "account changed during device synchronization");

  SavedDevice stray = Device("111111111");
  stray.groupId = "nowhere";
  ASSERT_FALSE(mergeDeviceBookData(data, "u1", {}, {stray}));
  EXPECT_EQ(normalizeConfig(data).Message(), "unknown device group");
}

}  // namespace
}  // namespace velto::discovery
