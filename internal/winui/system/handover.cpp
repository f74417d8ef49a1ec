#include "internal/winui/system/handover.h"

#include "internal/input/text_encoding.h"

namespace velto::winui {

std::string EncodeHandOver(std::string_view target) {
  std::string message = {
      static_cast<char>(kHandOverTag >> 24), static_cast<char>(kHandOverTag >> 16 & 0xFF),
      static_cast<char>(kHandOverTag >> 8 & 0xFF), static_cast<char>(kHandOverTag & 0xFF)};
  if (target.size() < kMaxHandOverTargetBytes) message.append(target);
  return message;
}

std::optional<std::string> DecodeHandOver(std::string_view message) {
  if (message.size() < 4 || message.size() > kMaxHandOverMessageBytes) return std::nullopt;
  uint32_t tag = 0;
  for (int i = 0; i < 4; ++i) tag = tag << 8 | static_cast<unsigned char>(message[i]);
  if (tag != kHandOverTag) return std::nullopt;
  std::string_view target = message.substr(4);
  target = target.substr(0, target.find('\0'));
  for (size_t pos = 0; pos < target.size();) {
    size_t start = pos;
    if (input::NextCodePoint(target, pos) == input::kReplacementCharacter && pos - start == 1) {
      return std::nullopt;
    }
  }
  return std::string(target);
}

}  // namespace velto::winui
