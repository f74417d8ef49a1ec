/*
 * Converts device books between JSON and structs and checks uploaded ones. An upload goes through
 * CheckDeviceBookText on the raw text, then a parse and ReadDeviceBook, then ValidateDeviceBook,
 * and only then EncodeDeviceBook for the store. The first step bounds what the parse may build, so
 * it has to come before it. The field tables serve reading and writing alike, which keeps the two
 * directions in step.
 */
#include "internal/rendezvous/device_book.h"

#include <set>

#include "internal/base/json_record.h"
#include "internal/base/unicode_space.h"

namespace velto::rendezvous {

namespace json = base::json;
using base::Error;

namespace {

// Limits in bytes; a text of exactly this length still passes.
constexpr size_t kMaxGroupIDBytes = 128;
constexpr size_t kMaxGroupNameBytes = 256;
constexpr size_t kMaxDeviceIDBytes = 128;
constexpr size_t kMaxRemarkBytes = 1024;

using json::Member;

// createdAt is converted as RFC 3339 text, while a device's lastConnectedAt below is read and
// written without such a conversion.
constexpr auto kGroupFields =
    json::Fields(Member("id", &BookGroup::id), Member("name", &BookGroup::name),
                 Member("createdAt", &BookGroup::createdAt, json::RFC3339Time{}));

constexpr auto kDeviceFields =
    json::Fields(Member("deviceId", &BookDevice::deviceId), Member("remark", &BookDevice::remark),
                 Member("groupId", &BookDevice::groupId), Member("pinned", &BookDevice::pinned),
                 Member("sameAccount", &BookDevice::sameAccount),
                 Member("lastConnectedAt", &BookDevice::lastConnectedAt));

constexpr auto kBookFields =
    json::Fields(Member("groups", &DeviceBook::groups, json::Nested(kGroupFields)),
                 Member("devices", &DeviceBook::devices, json::Nested(kDeviceFields)));

// Counts what the parser meets and stops it at the first limit passed;
// builds nothing.
class BookShape {
 public:
  using Value = json::Value;

  // The parser's interface names these.
  // NOLINTBEGIN(readability-identifier-naming)
  bool null() { return count(); }
  bool boolean(bool) { return count(); }
  bool number_integer(Value::number_integer_t) { return count(); }
  bool number_unsigned(Value::number_unsigned_t) { return count(); }
  bool number_float(Value::number_float_t, const Value::string_t&) { return count(); }
  bool string(Value::string_t& text) { return count() && fits(text); }
  bool binary(Value::binary_t&) { return count(); }
  // A key is not counted as a value, but its length is checked all the same.
  bool key(Value::string_t& text) { return fits(text); }
  bool start_object(size_t) { return open(); }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(); }
  bool end_array() { return close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) {
    malformed_ = true;
    return false;
  }
  // NOLINTEND(readability-identifier-naming)

  bool tooLarge() const { return tooLarge_; }
  bool malformed() const { return malformed_; }

 private:
  bool count() {
    // Objects and arrays count as well as what they hold: {"groups":[]} makes two values. Exactly
    // kMaxBookValues pass; the next one stops the parser, because a callback that returns false
    // ends the parse.
    if (++values_ <= kMaxBookValues) return true;
    tooLarge_ = true;
    return false;
  }
  bool fits(const Value::string_t& text) {
    if (text.size() <= kMaxBookTextBytes) return true;
    tooLarge_ = true;
    return false;
  }
  bool open() {
    if (!count()) return false;
    // The outermost object or array has depth 1.
    if (++depth_ <= kMaxBookDepth) return true;
    tooLarge_ = true;
    return false;
  }
  bool close() {
    // Cannot fall below zero: the parser reports an end only after a start that open() let
    // through.
    --depth_;
    return true;
  }

  size_t values_ = 0;
  size_t depth_ = 0;
  bool tooLarge_ = false;
  bool malformed_ = false;
};

}  // namespace

Error CheckDeviceBookText(std::string_view text) {
  BookShape shape;
  bool parsed = false;
  try {
    parsed = json::Value::sax_parse(text.begin(), text.end(), &shape);
  } catch (const std::exception&) {
    return Error::New("invalid JSON request");
  }
  // Asked first, because a parse stopped by a limit also returns false and would otherwise be
  // reported as invalid JSON.
  if (shape.tooLarge()) return Error::New("device book too large");
  if (!parsed || shape.malformed()) return Error::New("invalid JSON request");
  return Error();
}

json::Value WriteDeviceBook(const DeviceBook& book) { return json::WriteRecord(book, kBookFields); }

Error ReadDeviceBook(const json::Value& value, DeviceBook& book) {
  return json::ReadRecord(value, book, kBookFields);
}

// Stops at the first rule broken. Groups are checked before devices, since a device's group is
// looked up among the IDs gathered here. The sets hold views into the book, which stays unchanged
// meanwhile.
Error ValidateDeviceBook(const DeviceBook& book) {
  std::set<std::string_view> groupIDs;
  for (const BookGroup& group : book.groups) {
    if (group.id.empty() || group.id.size() > kMaxGroupIDBytes || groupIDs.count(group.id) != 0 ||
        group.name.size() > kMaxGroupNameBytes || base::TrimSpace(group.name).empty()) {
      return Error::New("invalid device group");
    }
    groupIDs.insert(group.id);
  }
  // An installation puts its default group in front of a book without one,
  // so the group counts towards the limit there even when not uploaded.
  size_t groups = book.groups.size() + (groupIDs.count(kMyDevicesGroup) == 0 ? 1 : 0);
  // A book with exactly kMaxBookGroups groups passes only if the default group is one of them;
  // without it the sum is one too many.
  if (groups > kMaxBookGroups || book.devices.size() > kMaxBookDevices) {
    return Error::New("too many saved groups or devices");
  }
  std::set<std::string_view> deviceIDs;
  for (const BookDevice& device : book.devices) {
    if (device.deviceId.empty() || device.deviceId.size() > kMaxDeviceIDBytes ||
        device.remark.size() > kMaxRemarkBytes || device.lastConnectedAt < 0 ||
        deviceIDs.count(device.deviceId) != 0) {
      return Error::New("invalid saved device");
    }
    deviceIDs.insert(device.deviceId);
    // A device may have no group, the default group even when the book does not list it, or a
    // group of this book.
    if (!device.groupId.empty() && device.groupId != kMyDevicesGroup &&
        groupIDs.count(device.groupId) == 0) {
      return Error::New("unknown device group");
    }
  }
  return Error();
}

std::string EncodeDeviceBook(const DeviceBook& book) { return json::Write(WriteDeviceBook(book)); }

Error DecodeDeviceBook(std::string_view text, DeviceBook& book) {
  // Cleared first, so nothing the caller's book held before is mixed into the result.
  book = DeviceBook{};
  // Empty text is a book with nothing in it, not a parse error.
  if (text.empty()) return Error();
  base::Result<json::Value> value = json::Parse(text);
  if (!value.ok()) return value.error();
  return ReadDeviceBook(*value, book);
}

}  // namespace velto::rendezvous
