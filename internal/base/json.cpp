#include "internal/base/json.h"

#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>

#include "internal/base/random.h"

namespace velto::base::json {
namespace {

// SipHash-1-3 under a key drawn once per process. Member names come from
// peers: with a fixed hash they could choose names that all share one bucket
// and bring back the quadratic cost the member index exists to remove.
class NameHash {
 public:
  size_t operator()(std::string_view text) const {
    const std::array<uint64_t, 2>& key = secret();
    uint64_t v0 = key[0] ^ 0x736f6d6570736575ull;
    uint64_t v1 = key[1] ^ 0x646f72616e646f6dull;
    uint64_t v2 = key[0] ^ 0x6c7967656e657261ull;
    uint64_t v3 = key[1] ^ 0x7465646279746573ull;
    auto round = [&] {
      v0 += v1;
      v1 = rotate(v1, 13) ^ v0;
      v0 = rotate(v0, 32);
      v2 += v3;
      v3 = rotate(v3, 16) ^ v2;
      v0 += v3;
      v3 = rotate(v3, 21) ^ v0;
      v2 += v1;
      v1 = rotate(v1, 17) ^ v2;
      v2 = rotate(v2, 32);
    };
    auto absorb = [&](uint64_t word) {
      v3 ^= word;
      round();
      v0 ^= word;
    };
    const char* bytes = text.data();
    size_t left = text.size();
    for (; left >= 8; bytes += 8, left -= 8) {
      uint64_t word;
      std::memcpy(&word, bytes, 8);
      absorb(word);
    }
    uint64_t last = static_cast<uint64_t>(text.size()) << 56;
    for (size_t i = 0; i < left; ++i) {
      last |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    }
    absorb(last);
    v2 ^= 0xff;
    round();
    round();
    round();
    return static_cast<size_t>(v0 ^ v1 ^ v2 ^ v3);
  }

 private:
  static uint64_t rotate(uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

  static const std::array<uint64_t, 2>& secret() {
    static const std::array<uint64_t, 2> key = [] {
      std::array<uint64_t, 2> drawn{};
      if (RandomBytes(drawn.data(), sizeof drawn)) {
        // Without the random source the index still finds every member; only
        // names chosen to collide get easier to find, so a weaker key will do.
        drawn[0] =
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        drawn[1] = reinterpret_cast<uintptr_t>(&drawn) ^ 0x9e3779b97f4a7c15ull;
      }
      return drawn;
    }();
    return key;
  }
};

// Builds a Value from the parser's events exactly as nlohmann's own DOM
// builder does (members in order of first appearance; a repeated name keeps
// its first place and takes the last value), except for how a member is
// found by name: ordered_json searches the members one by one, which makes an
// object of n members cost n²/2 comparisons. Past a few members an object
// here gets a hash index from name to place.
class ValueBuilder {
 public:
  explicit ValueBuilder(Value& root) : root_(root) {}

  // The parser's event names.
  // NOLINTBEGIN(readability-identifier-naming)
  bool null() { return add(nullptr); }
  bool boolean(bool value) { return add(value); }
  bool number_integer(Value::number_integer_t value) { return add(value); }
  bool number_unsigned(Value::number_unsigned_t value) { return add(value); }
  bool number_float(Value::number_float_t value, const std::string& /*text*/) { return add(value); }
  // The parser allows moving its strings out; it clears them before reuse.
  bool string(std::string& value) { return add(std::move(value)); }
  bool binary(Value::binary_t& value) { return add(std::move(value)); }

  bool start_object(size_t /*size*/) {
    open_.push_back({place(Value::value_t::object), nullptr});
    return true;
  }
  bool start_array(size_t /*size*/) {
    open_.push_back({place(Value::value_t::array), nullptr});
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  bool key(std::string& name) {
    Open& object = open_.back();
    Members& members = *object.value->get_ptr<Value::object_t*>();
    if (object.index) {
      auto [found, added] = object.index->try_emplace(name, members.size());
      if (!added) {
        member_ = &members[found->second].second;
        return true;
      }
    } else {
      for (auto& [existing, value] : members) {
        if (existing == name) {
          member_ = &value;
          return true;
        }
      }
    }
    members.emplace_back(std::move(name), nullptr);
    member_ = &members.back().second;
    if (!object.index && members.size() > kLinearMembers) {
      object.index = std::make_unique<MemberIndex>();
      object.index->reserve(members.size() * 2);
      for (size_t i = 0; i < members.size(); ++i) object.index->emplace(members[i].first, i);
    }
    return true;
  }

  bool parse_error(size_t /*position*/, const std::string& /*token*/, const Value::exception& e) {
    error_ = e.what();
    return false;
  }
  // NOLINTEND(readability-identifier-naming)

  const std::string& error() const { return error_; }

 private:
  // Up to this many members a linear search costs less than hashing the name.
  static constexpr size_t kLinearMembers = 16;

  using Members = Value::object_t::Container;
  using MemberIndex = std::unordered_map<std::string, size_t, NameHash>;

  struct Open {
    Value* value;
    std::unique_ptr<MemberIndex> index;
  };

  // Places v where the innermost open array or object takes its next value
  // (the member named last, for an object) and returns where it now lives.
  // Places stay valid while the value is open: its parent is not touched
  // until it closes.
  template <class T>
  Value* place(T&& v) {
    if (open_.empty()) {
      root_ = Value(std::forward<T>(v));
      return &root_;
    }
    Value& parent = *open_.back().value;
    if (parent.is_array()) {
      Value::array_t& items = *parent.get_ptr<Value::array_t*>();
      items.emplace_back(std::forward<T>(v));
      return &items.back();
    }
    *member_ = Value(std::forward<T>(v));
    return member_;
  }

  template <class T>
  bool add(T&& v) {
    place(std::forward<T>(v));
    return true;
  }

  Value& root_;
  std::vector<Open> open_;
  Value* member_ = nullptr;
  std::string error_;
};

Error invalid(std::string what) {
  // nlohmann prefixes "[json.exception.parse_error.101] "; keep the reason.
  if (size_t close = what.find("] ");
      what.rfind("[json.exception", 0) == 0 && close != std::string::npos) {
    what.erase(0, close + 2);
  }
  return Error::New("invalid JSON: " + what);
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  Value root;
  ValueBuilder builder(root);
  try {
    if (Value::sax_parse(text.begin(), text.end(), &builder)) return root;
    return invalid(builder.error());
  } catch (const Value::exception& e) {
    return invalid(e.what());
  }
}

Result<Value> ParseLimited(std::string_view text, size_t maxBytes) {
  if (text.size() > maxBytes) {
    return Error::New("JSON input exceeds " + std::to_string(maxBytes) + " bytes");
  }
  return Parse(text);
}

std::string Write(const Value& value, int indent) {
  return value.dump(indent, ' ', false, Value::error_handler_t::replace);
}

std::string_view KindName(const Value& value) {
  switch (value.type()) {
    case Value::value_t::object:
      return "object";
    case Value::value_t::array:
      return "array";
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::null:
      return "null";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

ObjectReader::ObjectReader(const Value& value) {
  if (value.is_object()) {
    object_ = &value;
  } else if (!value.is_null()) {
    error_ = NotAnObject(value);
  }
}

Error ObjectReader::TypeError(const Value& member, std::string_view key, std::string_view type) {
  return Error::New("json: cannot unmarshal " + std::string(KindName(member)) + " into field " +
                    std::string(key) + " of type " + std::string(type));
}

Error ObjectReader::NotAnObject(const Value& value) {
  return Error::New("json: cannot unmarshal " + std::string(KindName(value)) + " into an object");
}

ObjectReader& ObjectReader::Custom(std::string_view key,
                                   const std::function<Error(const Value&)>& read) {
  if (error_ || !object_) return *this;
  for (auto it = object_->begin(); it != object_->end(); ++it) {
    if (!KeysMatch(it.key(), key)) continue;
    if (Error err = read(it.value())) {
      error_ = err;
      break;
    }
  }
  return *this;
}

ObjectReader& ObjectReader::Text(std::string_view key, std::string& field) {
  return Custom(key, [&](const Value& member) { return ReadMember(member, key, field); });
}

ObjectReader& ObjectReader::Bool(std::string_view key, bool& field) {
  return Custom(key, [&](const Value& member) { return ReadMember(member, key, field); });
}

ObjectReader& ObjectReader::Int64(std::string_view key, int64_t& field) {
  return Custom(key, [&](const Value& member) { return ReadMember(member, key, field); });
}

ObjectReader& ObjectReader::Uint64(std::string_view key, uint64_t& field) {
  return Custom(key, [&](const Value& member) { return ReadMember(member, key, field); });
}

ObjectReader& ObjectReader::Double(std::string_view key, double& field) {
  return Custom(key, [&](const Value& member) { return ReadMember(member, key, field); });
}

ObjectReader& ObjectReader::TextMap(std::string_view key,
                                    std::map<std::string, std::string>& field) {
  return Custom(key, [&](const Value& member) { return ReadMember(member, key, field); });
}

Error ReadMember(const Value& member, std::string_view key, std::string& field) {
  if (member.is_null()) return Error();
  if (!member.is_string()) return ObjectReader::TypeError(member, key, "string");
  field = member.get_ref<const std::string&>();
  return Error();
}

Error ReadMember(const Value& member, std::string_view key, bool& field) {
  if (member.is_null()) return Error();
  if (!member.is_boolean()) return ObjectReader::TypeError(member, key, "bool");
  field = member.get<bool>();
  return Error();
}

Error ReadMember(const Value& member, std::string_view key, int& field) {
  if (member.is_null()) return Error();
  // A number no int holds is refused, as a fraction is, not cut to fit.
  int64_t number = 0;
  if (ReadMember(member, key, number) || number < std::numeric_limits<int>::min() ||
      number > std::numeric_limits<int>::max()) {
    return ObjectReader::TypeError(member, key, "int");
  }
  field = static_cast<int>(number);
  return Error();
}

Error ReadMember(const Value& member, std::string_view key, int64_t& field) {
  if (member.is_null()) return Error();
  if (member.is_number_integer() && !member.is_number_unsigned()) {
    field = member.get<int64_t>();
    return Error();
  }
  if (member.is_number_unsigned() &&
      member.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    field = static_cast<int64_t>(member.get<uint64_t>());
    return Error();
  }
  return ObjectReader::TypeError(member, key, "int64");
}

Error ReadMember(const Value& member, std::string_view key, uint64_t& field) {
  if (member.is_null()) return Error();
  if (member.is_number_unsigned()) {
    field = member.get<uint64_t>();
    return Error();
  }
  if (member.is_number_integer() && member.get<int64_t>() >= 0) {
    field = static_cast<uint64_t>(member.get<int64_t>());
    return Error();
  }
  return ObjectReader::TypeError(member, key, "uint64");
}

Error ReadMember(const Value& member, std::string_view key, double& field) {
  if (member.is_null()) return Error();
  if (!member.is_number()) return ObjectReader::TypeError(member, key, "float64");
  field = member.get<double>();
  return Error();
}

Error ReadMember(const Value& member, std::string_view key,
                 std::map<std::string, std::string>& field) {
  if (member.is_null()) {
    field.clear();
    return Error();
  }
  if (!member.is_object()) return ObjectReader::TypeError(member, key, "map");
  std::map<std::string, std::string> values;
  for (auto it = member.begin(); it != member.end(); ++it) {
    if (it.value().is_null()) {
      values[it.key()] = "";
      continue;
    }
    if (!it.value().is_string()) return ObjectReader::TypeError(it.value(), key, "string");
    values[it.key()] = it.value().get_ref<const std::string&>();
  }
  field = std::move(values);
  return Error();
}

}  // namespace velto::base::json
