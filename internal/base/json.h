// JSON reading and writing with the program's rules: objects are written with
// their keys in field order; on reading, keys match fields without regard to
// letter case (the last matching key wins), unknown keys are ignored, an
// absent key or null leaves a field as it was (null empties lists and maps),
// and network input is read only up to a byte limit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/ascii.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace velto::base::json {

// Keeps members in insertion order, which is field order for our writers.
using Value = nlohmann::ordered_json;

// Parses one complete JSON text, in time linear in its length however many
// members its objects have. A repeated key keeps its first place and takes
// the last value. Never throws.
Result<Value> Parse(std::string_view text);
// Parse, refusing text longer than max_bytes ("JSON input exceeds N bytes").
Result<Value> ParseLimited(std::string_view text, size_t maxBytes);

// Writes compactly (indent < 0) or with that many spaces per level. Never
// throws: bytes that are not valid UTF-8 are written as U+FFFD.
std::string Write(const Value& value, int indent = -1);

// The JSON kind of a value as error texts name it: "object", "array",
// "string", "number", "bool" or "null".
std::string_view KindName(const Value& value);

// True when a and b are equal ignoring ASCII letter case.
inline bool KeysMatch(std::string_view a, std::string_view b) { return EqualFold(a, b); }

// Reads the value of the member named key into field. Null leaves the field
// as it was (and empties a map); a value of another JSON kind, or a number
// the field cannot hold, is an error naming key and the field's type.
Error ReadMember(const Value& member, std::string_view key, std::string& field);
Error ReadMember(const Value& member, std::string_view key, bool& field);
Error ReadMember(const Value& member, std::string_view key, int& field);
Error ReadMember(const Value& member, std::string_view key, int64_t& field);
Error ReadMember(const Value& member, std::string_view key, uint64_t& field);
Error ReadMember(const Value& member, std::string_view key, double& field);
Error ReadMember(const Value& member, std::string_view key,
                 std::map<std::string, std::string>& field);

// Reads the members of one object into fields. Each call binds one key; the
// first failure is kept and later calls do nothing. A value that is null is
// read as an empty object (nothing changes); any other non-object fails.
//
//   ObjectReader reader(value);
//   reader.Text("deviceId", data.deviceId).Bool("pinned", data.pinned);
//   if (Error err = reader.error()) ...
//
// A record with a fixed list of members is better described once by its
// field list (json_record.h), which both reads and writes it.
class ObjectReader {
 public:
  explicit ObjectReader(const Value& value);

  ObjectReader& Text(std::string_view key, std::string& field);
  ObjectReader& Bool(std::string_view key, bool& field);
  ObjectReader& Int64(std::string_view key, int64_t& field);
  ObjectReader& Uint64(std::string_view key, uint64_t& field);
  ObjectReader& Double(std::string_view key, double& field);
  ObjectReader& TextMap(std::string_view key, std::map<std::string, std::string>& field);

  // A list whose items are read by read_item into fresh T values.
  template <class T>
  ObjectReader& List(std::string_view key, std::vector<T>& field,
                     const std::function<Error(const Value&, T&)>& readItem) {
    return Custom(key, [&](const Value& member) -> Error {
      if (member.is_null()) {
        field.clear();
        return Error();
      }
      if (!member.is_array()) return TypeError(member, key, "list");
      std::vector<T> items;
      items.reserve(member.size());
      for (const Value& element : member) {
        T item{};
        if (Error err = readItem(element, item)) return err;
        items.push_back(std::move(item));
      }
      field = std::move(items);
      return Error();
    });
  }

  // Calls read for every member that matches key (null included).
  ObjectReader& Custom(std::string_view key, const std::function<Error(const Value&)>& read);

  const Error& error() const { return error_; }

  static Error TypeError(const Value& member, std::string_view key, std::string_view type);
  // The error for a value read as an object that is neither one nor null.
  static Error NotAnObject(const Value& value);

 private:
  const Value* object_ = nullptr;
  Error error_;
};

}  // namespace velto::base::json
