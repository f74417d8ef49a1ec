/*
 * Pins down the text form of the configuration file and the derivation of the device key. A filled
 * record is encoded, inspected as text and decoded again for comparison; further tests decode
 * handwritten JSON over preset values and run a table of inputs that must be refused. The times
 * are fixed constants and no file is touched, so the results do not depend on the clock or the
 * disk. An Error converts to true on failure, which is why success is asserted with ASSERT_FALSE.
 */
#include "internal/discovery/config/config_data.h"

#include <gtest/gtest.h>

namespace velto::discovery {
namespace {

// Apart from saveHistoryPIN, each top-level member differs from its initial value, so one that is
// lost on the way out or in makes the round-trip comparison fail.
ConfigData FullRecord() {
  ConfigData data;
  data.deviceId = "012345678";
  data.signalServer = "wss://signal.example:19386/ws";
  data.recentConnections = {{"987654321", "Office", "10.0.0.2:19384", "signal", 1700000000123}};
  data.authToken = "token";
  data.userId = "u1";
  data.username = "alice";
  data.wechatBound = true;
  data.accessPolicy = "deny_all";
  data.authMode = "both";
  data.securityPINHash = std::string(64, 'a');
  data.saveHistoryPIN = true;
  data.secondFactorEnabled = true;
  // Given in descending order on purpose: the map sorts its keys, and the test expects a-key ahead
  // of b-key in the text.
  data.savedTargetPINs = {{"b-key", "222222"}, {"a-key", "111111"}};
  data.autoStart = true;
  data.preventSleep = true;
  data.fileTransferDir = "/data/in";
  data.autoUpdate = false;
  data.onlineNotify = false;
  data.theme = "light";
  data.groups = {{"my-devices", "我的设备", base::Timestamp{1700000000, 120000000}}};
  data.devices = {{"987654321", "10.0.0.2", "Office", "my-devices", true, true, false,
                   1700000000123, "signal"}};
  return data;
}

TEST(ConfigFileFormat, WritesFieldOrderIndentedWithFinalNewlineAndReadsBack) {
  ConfigData data = FullRecord();
  std::string text = EncodeConfigFile(data);

  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The expected opening is 29 characters long, counting both newlines and the two-space
  // indentation.
  EXPECT_EQ(text.substr(0, 29), "{\n  \"deviceId\": \"012345678\",\n");
  const char* order[] = {"\"deviceId\"",        "\"signalServer\"",   "\"recentConnections\"",
                         "\"authToken\"",       "\"userId\"",         "\"username\"",
                         "\"wechatBound\"",     "\"accessPolicy\"",   "\"authMode\"",
                         "\"securityPINHash\"", "\"saveHistoryPIN\"", "\"secondFactorEnabled\"",
                         "\"savedTargetPINs\"", "\"autoStart\"",      "\"preventSleep\"",
                         "\"fileTransferDir\"", "\"autoUpdate\"",     "\"onlineNotify\"",
                         "\"theme\"",           "\"groups\"",         "\"devices\""};
  // The search finds the first occurrence of each key. "deviceId" also appears inside devices, but
  // its first place is offset 4, after the brace, newline and two spaces, so even the first
  // comparison with 0 holds.
  size_t last = 0;
  for (const char* key : order) {
    size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  EXPECT_LT(text.find("\"a-key\""), text.find("\"b-key\""));
  EXPECT_NE(text.find("\"createdAt\": \"2023-11-14T22:13:20.12Z\""), std::string::npos);
  EXPECT_NE(text.find("\"lastUsed\": 1700000000123"), std::string::npos);

  ConfigData read;
  ASSERT_FALSE(DecodeConfigFile(text, read));
  EXPECT_EQ(read, data);
}

TEST(ConfigFileFormat, ReadsKeysWithoutLetterCaseAndKeepsDefaultsForAbsentKeys) {
  // The preset values show what decoding does to members already filled: groups has no key in the
  // text and must survive, while recentConnections is given as null.
  ConfigData data;
  data.groups = {{"my-devices", "我的设备", {}}};
  data.recentConnections = {{"1", "", "", "", 5}};
  ASSERT_FALSE(DecodeConfigFile(R"({
    "DEVICEID": "123456789", "Theme": "light", "unknownKey": [1, 2],
    "recentconnections": null,
    "devices": [{"DeviceId": "111111111", "LASTCONNECTEDAT": 7, "extra": {}}, null]
  })",
                                data));
  EXPECT_EQ(data.deviceId, "123456789");
  EXPECT_EQ(data.theme, "light");
  // An explicit null empties the list, unlike an absent key, which would have kept the preset
  // entry.
  EXPECT_TRUE(data.recentConnections.empty());
  ASSERT_EQ(data.devices.size(), 2u);
  EXPECT_EQ(data.devices[0].deviceId, "111111111");
  EXPECT_EQ(data.devices[0].lastConnectedAt, 7);
  // A null item is not skipped; it takes its place in the list as a record with initial values.
  EXPECT_EQ(data.devices[1], SavedDevice{});
  // Absent keys leave the defaults alone.
  EXPECT_EQ(data.accessPolicy, "allow_any");
  EXPECT_TRUE(data.saveHistoryPIN);
  ASSERT_EQ(data.groups.size(), 1u);
  EXPECT_EQ(data.groups[0].id, "my-devices");
}

TEST(ConfigFileFormat, RejectsWhatDoesNotFitTheRecord) {
  // The first two fail as JSON; the others parse but do not fit: a wrong top-level type, a wrong
  // member type, a fraction for an integer, a malformed time, and 2^64-1, which is beyond the
  // int64_t maximum of 2^63-1.
  const char* cases[] = {
      "",
      "{",
      "[]",
      R"({"deviceId": 123456789})",
      R"({"wechatBound": "yes"})",
      R"({"devices": {}})",
      R"({"devices": [{"lastConnectedAt": 1.5}]})",
      R"({"savedTargetPINs": {"k": 1}})",
      R"({"groups": [{"id": "g", "createdAt": "yesterday"}]})",
      R"({"recentConnections": [{"lastUsed": 18446744073709551615}]})",
  };
  for (const char* text : cases) {
    // Made anew for each case, since a failed decode may leave the record partly filled.
    ConfigData data;
    EXPECT_TRUE(DecodeConfigFile(text, data)) << text;
  }
}

TEST(DeviceKey, IsTheDeviceIdElseTheTrimmedLowerCaseAddress) {
  // The first row shows that an ID hides the address completely. The blank rows must give an empty
  // key, which is what lets validation refuse such an entry.
  struct Case {
    std::string deviceId, address, key;
  } cases[] = {
      {"123456789", " Host.Example ", "123456789"},
      {"", "  Host.Example:19384\t", "host.example:19384"},
      {"",
       "\xE3\x80\x80"
       "PC-1\xC2\xA0",
       "pc-1"},  // ideographic and no-break space
      {"", " \t ", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SavedDevice device;
    device.deviceId = c.deviceId;
    device.address = c.address;
    EXPECT_EQ(device.Key(), c.key) << c.address;
  }
}

}  // namespace
}  // namespace velto::discovery
