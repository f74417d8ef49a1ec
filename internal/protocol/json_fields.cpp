/*
 * Stores a JSON integer in an int only when it fits, and answers other values but null with a type
 * error.
 */
#include "internal/protocol/json_fields.h"

#include <cstdint>
#include <limits>

namespace velto::protocol::detail {

using base::json::ObjectReader;
using base::json::Value;

ObjectReader& ReadInt(ObjectReader& reader, std::string_view key, int& field) {
  return reader.Custom(key, [&](const Value& member) -> base::Error {
    // Null counts as success and leaves field as it was.
    if (member.is_null()) return base::Error();
    if (member.is_number_unsigned()) {
      // Compared as uint64_t, since a value above the int64_t range could turn negative in the
      // signed branch; 2147483648 is the first one refused.
      if (member.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
        return ObjectReader::TypeError(member, key, "int");
      }
      field = static_cast<int>(member.get<uint64_t>());
      return base::Error();
    }
    if (member.is_number_integer()) {
      int64_t number = member.get<int64_t>();
      if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) {
        return ObjectReader::TypeError(member, key, "int");
      }
      field = static_cast<int>(number);
      return base::Error();
    }
    return ObjectReader::TypeError(member, key, "int");
  });
}

}  // namespace velto::protocol::detail
