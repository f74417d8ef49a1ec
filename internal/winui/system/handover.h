// The single-instance hand-over: a second start of the program passes its
// connect target to the running one, which comes forward and connects.
// This is the message both sides agree on; the platform carries it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto::winui {

// "VELT", the message's tag.
inline constexpr uint32_t kHandOverTag = 0x56454C54;
// A target this long or longer is not handed over (the window still comes
// forward).
inline constexpr size_t kMaxHandOverTargetBytes = 2048;
// The most a receiver reads of one message: the tag and the longest target.
inline constexpr size_t kMaxHandOverMessageBytes = 4 + kMaxHandOverTargetBytes - 1;

// The tag (big-endian) followed by the target's UTF-8 bytes; the target is
// left out when it is too long.
std::string EncodeHandOver(std::string_view target);

// The target of a received message: "" for a plain "come forward"; nullopt
// for a message to ignore (wrong tag, too long, not UTF-8). The target ends
// at its first NUL.
std::optional<std::string> DecodeHandOver(std::string_view message);

}  // namespace velto::winui
