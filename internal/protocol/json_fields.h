// Readers for JSON members that the shared object reader has no direct call
// for. Internal to the protocol library.
#pragma once

#include <string_view>

#include "internal/base/json.h"

namespace velto::protocol::detail {

// Reads an integer member into an int, refusing numbers outside its range
// the way a 64-bit member refuses fractions.
base::json::ObjectReader& ReadInt(base::json::ObjectReader& reader, std::string_view key,
                                  int& field);

}  // namespace velto::protocol::detail
