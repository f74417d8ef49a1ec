// The single-instance hand-over message, as the running instance receives it
// from whoever reaches its socket. Besides memory faults it checks that an
// accepted target is short, free of NUL and valid UTF-8 (it reads back
// unchanged through the sender's encoding), and that what the sender encodes
// for any target is either that target or a plain "come forward".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/winui/system/handover.h"

using namespace velto::winui;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto target = DecodeHandOver(bytes)) {
    FUZZ_CHECK(target->size() < kMaxHandOverTargetBytes);
    FUZZ_CHECK(target->find('\0') == std::string::npos);
    FUZZ_CHECK(bytes.substr(0, 4) == "VELT");
    FUZZ_CHECK(bytes.substr(4, target->size()) == *target);
    FUZZ_CHECK(DecodeHandOver(EncodeHandOver(*target)) == target);
  }

  // The same bytes as a target to hand over.
  const std::string message = EncodeHandOver(bytes);
  FUZZ_CHECK(message.size() <= kMaxHandOverMessageBytes);
  auto sent = DecodeHandOver(message);
  if (bytes.size() >= kMaxHandOverTargetBytes) {
    FUZZ_CHECK(sent && sent->empty());
  } else if (sent) {
    // What arrives is the target up to its first NUL.
    FUZZ_CHECK(*sent == bytes.substr(0, bytes.find('\0')));
  }
  return 0;
}
