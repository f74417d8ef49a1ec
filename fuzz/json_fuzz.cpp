// Feeds arbitrary bytes to the JSON parser, which builds objects itself so
// that a member is found by name in constant time. nlohmann's own parse is
// the reference: where it accepts the text ours must build the same value,
// members in the same order; where it refuses, ours must refuse for the same
// reason.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/base/json.h"

using velto::base::json::Value;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  velto::base::Result<Value> ours = velto::base::json::Parse(text);

  std::optional<Value> reference;
  std::string refusal;
  try {
    reference = Value::parse(text.begin(), text.end());
  } catch (const Value::exception& e) {
    refusal = e.what();
  }
  if (!reference) {
    FUZZ_CHECK(!ours.ok());
    const std::string reason = refusal.substr(refusal.find("] ") + 2);
    FUZZ_CHECK(ours.error().Message() == "invalid JSON: " + reason);
    return 0;
  }
  FUZZ_CHECK(ours.ok());
  FUZZ_CHECK(*ours == *reference);
  FUZZ_CHECK(velto::base::json::Write(*ours) == velto::base::json::Write(*reference));
  return 0;
}
