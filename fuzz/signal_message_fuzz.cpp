// Decoding of the rendezvous server's messages on the signaling WebSocket,
// and of the device-book lists a push carries, as the host's client reads
// them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/base/json.h"
#include "internal/discovery/config/config_data.h"
#include "internal/protocol/signaling_messages.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = protocol::DecodeSignalMessage(text);
  if (!message.ok()) return 0;

  // What was read writes text that reads back to the same text.
  const std::string encoded = protocol::EncodeSignal(*message);
  auto again = protocol::DecodeSignalMessage(encoded);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(protocol::EncodeSignal(*again) == encoded);

  // The book's lists, whatever JSON they are, read or fail without harm.
  base::json::Value lists = base::json::Value::object();
  lists["groups"] = message->Groups;
  lists["devices"] = message->Devices;
  discovery::DeviceBook book;
  base::json::ObjectReader reader(lists);
  reader.List<discovery::DeviceGroup>("groups", book.groups, discovery::ReadDeviceGroup)
      .List<discovery::SavedDevice>("devices", book.devices, discovery::ReadSavedDevice);
  if (!reader.error()) {
    FUZZ_CHECK(book.groups.size() == (message->Groups.is_array() ? message->Groups.size() : 0));
    FUZZ_CHECK(book.devices.size() == (message->Devices.is_array() ? message->Devices.size() : 0));
  }
  return 0;
}
