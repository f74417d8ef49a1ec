/*
 * Checks how a device book is read from JSON, written back, stored and validated, using plain
 * values and no running server. The first test takes one upload through Parse, ReadDeviceBook,
 * EncodeDeviceBook and DecodeDeviceBook; the second feeds ValidateDeviceBook a table of books,
 * most of them made by Book. In the checks an Error that converts to true means failure, and an
 * empty message means success.
 */
#include "internal/rendezvous/device_book.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace velto::rendezvous {
namespace {

// Starts from a valid book and lets the caller change it, so that a refusal can be put down to
// that change. Cases pick their target by position: the first device sits in the default group,
// the second in "work".
DeviceBook Book(const std::function<void(DeviceBook&)>& change) {
  DeviceBook book;
  book.groups = {{"my-devices", "我的设备", {}}, {"work", "Work", {}}};
  book.devices = {{"123456789", "desk", "my-devices", true, true, 1700000000000},
                  {"987654321", "", "work", false, false, 0}};
  change(book);
  return book;
}

TEST(DeviceBookTest, ReadsWhatInstallationsUploadAndWritesWhatTheyMerge) {
  // The upper-case key and the extra members show that reading takes a key in another case and
  // skips members it does not know.
  auto value = base::json::Parse(R"({
    "GROUPS": [{"id": "work", "name": "Work", "createdAt": "2026-01-02T03:04:05.5+08:00",
                "extra": 1}],
    "devices": [{"deviceId": "123456789", "address": "10.0.0.5", "remark": "desk",
                 "groupId": "work", "pinned": true, "sameAccount": false, "online": true,
                 "lastConnectedAt": 1700000000000, "mode": "signal"}]})");
  ASSERT_TRUE(value.ok());
  DeviceBook book;
  ASSERT_FALSE(ReadDeviceBook(*value, book));
  ASSERT_EQ(book.groups.size(), 1u);
  // 03:04:05.5 at +08:00 is eight hours ahead of UTC, so it becomes 19:04:05.5 on the day before.
  EXPECT_EQ(book.groups[0].createdAt.ToRFC3339(), "2026-01-01T19:04:05.5Z");
  ASSERT_EQ(book.devices.size(), 1u);
  EXPECT_EQ(book.devices[0], (BookDevice{"123456789", "desk", "work", true, false, 1700000000000}));

  // The address and the online flag stay on the machine that had them.
  EXPECT_EQ(EncodeDeviceBook(book),
            R"({"groups":[{"id":"work","name":"Work","createdAt":"2026-01-01T19:04:05.5Z"}],)"
            R"("devices":[{"deviceId":"123456789","remark":"desk","groupId":"work",)"
            R"("pinned":true,"sameAccount":false,"lastConnectedAt":1700000000000}]})");
  DeviceBook back;
  ASSERT_FALSE(DecodeDeviceBook(EncodeDeviceBook(book), back));
  EXPECT_EQ(back, book);
  // back still holds the decoded book, so this also shows that an empty text clears the target.
  ASSERT_FALSE(DecodeDeviceBook("", back));
  EXPECT_EQ(back, DeviceBook{});

  // Valid JSON of the wrong shape: Parse has to succeed, so that the failure is ReadDeviceBook's
  // own.
  for (const char* broken : {R"({"groups": {}})", R"({"devices": [{"pinned": "yes"}]})",
                             R"({"groups": [{"createdAt": "yesterday"}]})", "[]"}) {
    auto parsed = base::json::Parse(broken);
    ASSERT_TRUE(parsed.ok()) << broken;
    DeviceBook ignored;
    EXPECT_TRUE(ReadDeviceBook(*parsed, ignored)) << broken;
  }
}

TEST(DeviceBookTest, BooksThatAnInstallationWouldRefuseAreRefused) {
  struct Case {
    std::string what;
    DeviceBook book;
    std::string error;  // empty: valid
  };
  const std::string tooLong129(129, 'g');
  // Some cases break two rules. Renaming the second group also leaves its device in an unlisted
  // group, yet the group's error is expected, so the texts pin the order of the checks as well.
  const Case cases[] = {
      {"the sample", Book([](DeviceBook&) {}), ""},
      {"an empty book", DeviceBook{}, ""},
      {"the default group left out", Book([](DeviceBook& b) { b.groups.erase(b.groups.begin()); }),
       ""},
      {"a device without group", Book([](DeviceBook& b) { b.devices[0].groupId.clear(); }), ""},
      {"a group without ID", Book([](DeviceBook& b) { b.groups[1].id.clear(); }),
       "invalid device group"},
      {"a group ID of 129 bytes", Book([&](DeviceBook& b) { b.groups[1].id = tooLong129; }),
       "invalid device group"},
      {"two groups of one ID", Book([](DeviceBook& b) { b.groups[1].id = "my-devices"; }),
       "invalid device group"},
      {"a name of white space", Book([](DeviceBook& b) { b.groups[1].name = " \t\u3000"; }),
       "invalid device group"},
      {"a name of 257 bytes", Book([](DeviceBook& b) { b.groups[1].name = std::string(257, 'n'); }),
       "invalid device group"},
      {"101 groups with the default one", Book([](DeviceBook& b) {
         // One group is left and 99 are added, which makes 100, the limit itself. The default
         // group counts even when absent, so the total is 101.
         b.groups.erase(b.groups.begin());
         for (int i = 0; i < 99; ++i) b.groups.push_back({"g" + std::to_string(i), "G", {}});
       }),
       "too many saved groups or devices"},
      {"2,001 devices", Book([](DeviceBook& b) {
         b.devices.clear();
         for (int i = 0; i < 2001; ++i) {
           BookDevice device;
           // Counting up from 100000000 keeps the IDs distinct, so the number of devices is what
           // breaks a rule.
           device.deviceId = std::to_string(100000000 + i);
           b.devices.push_back(device);
         }
       }),
       "too many saved groups or devices"},
      {"a device without ID", Book([](DeviceBook& b) { b.devices[1].deviceId.clear(); }),
       "invalid saved device"},
      {"two devices of one ID", Book([](DeviceBook& b) { b.devices[1].deviceId = "123456789"; }),
       "invalid saved device"},
      {"a negative time", Book([](DeviceBook& b) { b.devices[1].lastConnectedAt = -1; }),
       "invalid saved device"},
      {"a remark of 1,025 bytes",
       Book([](DeviceBook& b) { b.devices[1].remark = std::string(1025, 'r'); }),
       "invalid saved device"},
      {"a group nobody lists", Book([](DeviceBook& b) { b.devices[1].groupId = "home"; }),
       "unknown device group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::Error err = ValidateDeviceBook(c.book);
    EXPECT_EQ(err.Message(), c.error);
  }
}

}  // namespace
}  // namespace velto::rendezvous
