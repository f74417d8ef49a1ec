// Compact offer and answer codes: one line of URL-safe text a user can copy
// and paste, "VELTO1:" followed by the unpadded URL-safe base64 of the gzip
// stream of the SDP text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace velto::protocol {

inline constexpr std::string_view kCompactSDPPrefix = "VELTO1:";
inline constexpr size_t kMaxSDPBytes = 1048576;         // SDP text, either way
inline constexpr size_t kMaxCompactSDPBytes = 2097152;  // whole code, after trimming

// Fails with "invalid SDP size" for an empty text or one above kMaxSDPBytes.
base::Result<std::string> EncodeCompactSDP(std::string_view sdp);

// Accepts surrounding white space and line breaks inside the base64. Errors:
// "invalid compact SDP prefix", "compact SDP too large", the base64 or gzip
// decoder's own error, "invalid decoded SDP size". Never inflates more than
// kMaxSDPBytes + 1 bytes, however small the code.
base::Result<std::string> DecodeCompactSDP(std::string_view code);

}  // namespace velto::protocol
