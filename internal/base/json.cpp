#include "internal/base/json.h"

#include <limits>

#include "internal/base/ascii.h"

namespace velto::base::json {

Result<Value> Parse(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const Value::exception& e) {
    std::string what = e.what();
    // nlohmann prefixes "[json.exception.parse_error.101] "; keep the reason.
    if (size_t close = what.find("] "); what.rfind("[json.exception", 0) == 0 &&
                                        close != std::string::npos) {
      what.erase(0, close + 2);
    }
    return Error::New("invalid JSON: " + what);
  }
}

Result<Value> ParseLimited(std::string_view text, size_t max_bytes) {
  if (text.size() > max_bytes) {
    return Error::New("JSON input exceeds " + std::to_string(max_bytes) + " bytes");
  }
  return Parse(text);
}

std::string Write(const Value& value, int indent) {
  return value.dump(indent, ' ', false, Value::error_handler_t::replace);
}

std::string_view KindName(const Value& value) {
  switch (value.type()) {
    case Value::value_t::object: return "object";
    case Value::value_t::array: return "array";
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::null: return "null";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    default: return "value";
  }
}

bool KeysMatch(std::string_view a, std::string_view b) { return EqualFold(a, b); }

ObjectReader::ObjectReader(const Value& value) {
  if (value.is_object()) {
    object_ = &value;
  } else if (!value.is_null()) {
    error_ = Error::New("json: cannot unmarshal " + std::string(KindName(value)) +
                        " into an object");
  }
}

Error ObjectReader::TypeError(const Value& member, std::string_view key, std::string_view type) {
  return Error::New("json: cannot unmarshal " + std::string(KindName(member)) + " into field " +
                    std::string(key) + " of type " + std::string(type));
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
  return Custom(key, [&](const Value& member) -> Error {
    if (member.is_null()) return Error();
    if (!member.is_string()) return TypeError(member, key, "string");
    field = member.get_ref<const std::string&>();
    return Error();
  });
}

ObjectReader& ObjectReader::Bool(std::string_view key, bool& field) {
  return Custom(key, [&](const Value& member) -> Error {
    if (member.is_null()) return Error();
    if (!member.is_boolean()) return TypeError(member, key, "bool");
    field = member.get<bool>();
    return Error();
  });
}

ObjectReader& ObjectReader::Int64(std::string_view key, int64_t& field) {
  return Custom(key, [&](const Value& member) -> Error {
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
    return TypeError(member, key, "int64");
  });
}

ObjectReader& ObjectReader::Uint64(std::string_view key, uint64_t& field) {
  return Custom(key, [&](const Value& member) -> Error {
    if (member.is_null()) return Error();
    if (member.is_number_unsigned()) {
      field = member.get<uint64_t>();
      return Error();
    }
    if (member.is_number_integer() && member.get<int64_t>() >= 0) {
      field = static_cast<uint64_t>(member.get<int64_t>());
      return Error();
    }
    return TypeError(member, key, "uint64");
  });
}

ObjectReader& ObjectReader::Double(std::string_view key, double& field) {
  return Custom(key, [&](const Value& member) -> Error {
    if (member.is_null()) return Error();
    if (!member.is_number()) return TypeError(member, key, "float64");
    field = member.get<double>();
    return Error();
  });
}

ObjectReader& ObjectReader::TextMap(std::string_view key,
                                    std::map<std::string, std::string>& field) {
  return Custom(key, [&](const Value& member) -> Error {
    if (member.is_null()) {
      field.clear();
      return Error();
    }
    if (!member.is_object()) return TypeError(member, key, "map");
    std::map<std::string, std::string> values;
    for (auto it = member.begin(); it != member.end(); ++it) {
      if (it.value().is_null()) {
        values[it.key()] = "";
        continue;
      }
      if (!it.value().is_string()) return TypeError(it.value(), key, "string");
      values[it.key()] = it.value().get_ref<const std::string&>();
    }
    field = std::move(values);
    return Error();
  });
}

}  // namespace velto::base::json
