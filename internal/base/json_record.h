// Records read and written from one list of their fields. The list names
// each member's key, the record member it binds and whether an empty value
// is left out of the written object; the writer follows it in order and the
// reader follows the same rules as ObjectReader: keys match without regard
// to letter case, the last matching key wins, unknown keys are ignored, null
// leaves a field as it was (and empties lists and maps), and the first field
// in list order whose member has the wrong kind gives the error.
//
//   constexpr auto kMonitorFields = json::Fields(
//       json::Member("index", &Monitor::index),
//       json::OmitEmpty("name", &Monitor::name),
//       json::Member("modes", &Monitor::modes, json::Nested(kModeFields)));
//
//   json::Value out = json::WriteRecord(monitor, kMonitorFields);
//   if (Error err = json::ReadRecord(value, monitor, kMonitorFields)) ...
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/ascii.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/timestamp.h"

namespace velto::base::json {

// Reads and writes one member's value. Any type with these two calls for a
// field type T will do, e.g. one that keeps a time as RFC 3339 text:
//
//   Error Read(const Value& member, std::string_view key, T& field) const;
//   Value Write(const T& field) const;
template <class Codec, class T>
concept FieldCodec = requires(const Codec& codec, const Value& member, std::string_view key,
                              T& field) {
  { codec.Read(member, key, field) } -> std::same_as<Error>;
  { codec.Write(std::as_const(field)) } -> std::convertible_to<Value>;
};

// The JSON types: text, bool, int, int64_t, uint64_t, double and maps of text
// (written in key order), read by ReadMember.
template <class T>
struct Plain {
  Error Read(const Value& member, std::string_view key, T& field) const {
    return ReadMember(member, key, field);
  }
  Value Write(const T& field) const { return Value(field); }
};

// Whether a written record leaves out a member whose value is empty: "", 0,
// false, a list or map without items, or a value equal to its type's default.
enum class Omit { Never, WhenEmpty };

template <class T>
concept HasEmptyValue = std::ranges::sized_range<T> || std::regular<T>;

template <class Record, class T, class Codec>
struct Field {
  std::string_view key;
  T Record::*member;
  Omit omit;
  Codec codec;
};

// A member that is always written.
template <class Record, class T, class Codec = Plain<T>>
requires FieldCodec<Codec, T>
constexpr Field<Record, T, Codec> Member(std::string_view key, T Record::*member,
                                         Codec codec = {}) {
  return {key, member, Omit::Never, codec};
}

// A member left out of the written object when its value is empty.
template <class Record, class T, class Codec = Plain<T>>
requires FieldCodec<Codec, T> && HasEmptyValue<T>
constexpr Field<Record, T, Codec> OmitEmpty(std::string_view key, T Record::*member,
                                            Codec codec = {}) {
  return {key, member, Omit::WhenEmpty, codec};
}

// The field list of one record, in writing order. Two keys that differ only
// in letter case would read the same member into both fields and write it
// twice, so such a list does not compile.
template <class... F>
consteval std::tuple<F...> Fields(F... fields) {
  const std::array<std::string_view, sizeof...(F)> keys{fields.key...};
  for (size_t i = 0; i < keys.size(); ++i) {
    for (size_t j = i + 1; j < keys.size(); ++j) {
      if (EqualFold(keys[i], keys[j])) throw "two fields of a record share a key";
    }
  }
  return {fields...};
}

template <class Record, class... F>
Value WriteRecord(const Record& record, const std::tuple<F...>& fields);
template <class Record, class... F>
Error ReadRecord(const Value& value, Record& record, const std::tuple<F...>& fields);

// A member holding another record, or a list of them, with its own field
// list. A nested object is read into a fresh record, as every item of a list
// is: its absent members take their defaults, not the values they had.
template <class Fields>
struct NestedCodec {
  Fields fields;

  template <class Record>
  Error Read(const Value& member, std::string_view key, Record& field) const {
    if (member.is_null()) return Error();
    if (!member.is_object()) return ObjectReader::TypeError(member, key, "object");
    Record record{};
    if (Error err = ReadRecord(member, record, fields)) return err;
    field = std::move(record);
    return Error();
  }

  template <class Record>
  Error Read(const Value& member, std::string_view key, std::vector<Record>& field) const {
    if (member.is_null()) {
      field.clear();
      return Error();
    }
    if (!member.is_array()) return ObjectReader::TypeError(member, key, "list");
    std::vector<Record> records;
    records.reserve(member.size());
    for (const Value& item : member) {
      Record record{};
      if (Error err = ReadRecord(item, record, fields)) return err;
      records.push_back(std::move(record));
    }
    field = std::move(records);
    return Error();
  }

  template <class Record>
  Value Write(const Record& record) const {
    return WriteRecord(record, fields);
  }

  template <class Record>
  Value Write(const std::vector<Record>& records) const {
    Value out = Value::array();
    Value::array_t& items = *out.get_ptr<Value::array_t*>();
    items.reserve(records.size());
    for (const Record& record : records) items.push_back(WriteRecord(record, fields));
    return out;
  }
};

template <class Fields>
constexpr NestedCodec<Fields> Nested(const Fields& fields) {
  return {fields};
}

// A time member kept as RFC 3339 text (the configuration file's form, and
// the wire form of device books).
struct RFC3339Time {
  Error Read(const Value& member, std::string_view key, Timestamp& field) const {
    if (member.is_null()) return Error();
    if (!member.is_string()) return ObjectReader::TypeError(member, key, "time");
    auto parsed = Timestamp::ParseRFC3339(member.get_ref<const std::string&>());
    if (!parsed.ok()) return parsed.error();
    field = *parsed;
    return Error();
  }
  Value Write(const Timestamp& field) const { return field.ToRFC3339(); }
};

namespace detail {

template <class T>
bool isEmpty(const T& value) {
  if constexpr (std::ranges::sized_range<T>) {
    return std::ranges::empty(value);
  } else {
    return value == T{};
  }
}

template <class Record, class T, class Codec>
void writeField(Value::object_t::Container& members, const Record& record,
                const Field<Record, T, Codec>& field) {
  const T& value = record.*field.member;
  if constexpr (HasEmptyValue<T>) {
    if (field.omit == Omit::WhenEmpty && isEmpty(value)) return;
  }
  // Keys of a field list are distinct (Fields checks), so members are
  // appended without looking for one of the same name.
  members.emplace_back(std::string(field.key), field.codec.Write(value));
}

template <class Record, class T, class Codec>
Error readField(const Value::object_t& members, Record& record,
                const Field<Record, T, Codec>& field) {
  for (const auto& [name, member] : members) {
    if (!KeysMatch(name, field.key)) continue;
    if (Error err = field.codec.Read(member, field.key, record.*field.member)) return err;
  }
  return Error();
}

}  // namespace detail

// The record as a JSON object with the members in field list order.
template <class Record, class... F>
Value WriteRecord(const Record& record, const std::tuple<F...>& fields) {
  Value out = Value::object();
  Value::object_t::Container& members = *out.get_ptr<Value::object_t*>();
  members.reserve(sizeof...(F));
  std::apply([&](const F&... field) { (detail::writeField(members, record, field), ...); }, fields);
  return out;
}

// Reads an object into record; null reads as an empty object (nothing
// changes) and any other non-object is an error. After an error the fields
// that follow the failing one in the list are as they were.
template <class Record, class... F>
Error ReadRecord(const Value& value, Record& record, const std::tuple<F...>& fields) {
  if (value.is_null()) return Error();
  if (!value.is_object()) return ObjectReader::NotAnObject(value);
  const Value::object_t& members = *value.get_ptr<const Value::object_t*>();
  Error err;
  std::apply(
      [&](const F&... field) {
        static_cast<void>(((err = detail::readField(members, record, field)) || ...));
      },
      fields);
  return err;
}

}  // namespace velto::base::json
