/*
 * Derives from a saved device the two strings a desktop shortcut is built from: the target, which
 * may be refused, and a name, which never fails and is never empty.
 */
#include "internal/winui/system/shortcut.h"

#include "internal/input/text_encoding.h"

namespace velto::winui {

base::Result<std::string> ShortcutTarget(const discovery::SavedDevice& device) {
  const std::string& target =
      !device.deviceId.empty() || device.mode == "signal" || device.address.empty()
          ? device.deviceId
          : device.address;
  // The explicit length 4 keeps the NUL in the searched set; built from the bare literal, the view
  // would end before it.
  if (target.empty() ||
      target.find_first_of(std::string_view("\"\r\n\0", 4)) != std::string::npos) {
    return base::MakeError(std::string(kInvalidShortcutTarget));
  }
  return target;
}

std::string ShortcutName(const discovery::SavedDevice& device) {
  std::string_view source = !device.remark.empty()     ? std::string_view(device.remark)
                            : !device.deviceId.empty() ? std::string_view(device.deviceId)
                                                       : kDefaultShortcutName;
  std::string name;
  size_t count = 0;
  // NextCodePoint advances pos, while count counts code points, not bytes: sixty three-byte
  // characters pass whole as 180 bytes.
  for (size_t pos = 0; pos < source.size() && count < kMaxShortcutNameCodePoints; ++count) {
    // Invalid bytes become U+FFFD, so that no half sequence survives the cut.
    char32_t c = input::NextCodePoint(source, pos);
    if (c < 0x20 || std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos) {
      c = U'_';
    }
    input::AppendUTF8(name, c);
  }
  return name;
}

std::string ShortcutBaseName(std::string_view name) { return "Velto - " + std::string(name); }

}  // namespace velto::winui
