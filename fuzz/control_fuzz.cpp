// Decoding of "control" channel text into every message record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/protocol/control.h"

using namespace velto::protocol;

namespace {

// Whatever reads must write text that reads back to the same record.
template <class Message>
void checkRecord(const velto::base::json::Value& value) {
  Message decoded{};
  if (FromJSON(value, decoded)) return;
  const std::string encoded = Encode(decoded);
  auto again = Decode<Message>(encoded);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(Encode(*again) == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto type = DecodeType(text);
  auto host = Decode<ControlMessage>(text);
  if (host.ok()) {
    // The host's record reads every member the type reader reads.
    FUZZ_CHECK(type.ok());
    FUZZ_CHECK(*type == host->Type);
  }

  // The text is parsed once; every record reads the same value.
  auto value = ParseControlText(text);
  if (!value.ok()) return 0;
  checkRecord<ControlMessage>(*value);
  checkRecord<HelloMessage>(*value);
  checkRecord<PongMessage>(*value);
  checkRecord<StatusMessage>(*value);
  checkRecord<ClipboardSyncMessage>(*value);
  checkRecord<PingMessage>(*value);
  checkRecord<KeyMessage>(*value);
  checkRecord<TextMessage>(*value);
  checkRecord<MouseMoveMessage>(*value);
  checkRecord<MouseButtonMessage>(*value);
  checkRecord<MouseWheelMessage>(*value);
  checkRecord<ClipboardSetMessage>(*value);
  checkRecord<SetQualityMessage>(*value);
  checkRecord<SelectMonitorMessage>(*value);
  checkRecord<RequestKeyframeMessage>(*value);
  return 0;
}
