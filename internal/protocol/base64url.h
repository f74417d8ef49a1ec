// Unpadded URL-safe base64 (RFC 4648 section 5 without "=" padding), written
// here because neither zlib nor OpenSSL offers this alphabet without padding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace velto::protocol {

std::string EncodeBase64URL(std::span<const uint8_t> data);

// Decodes text written with "-" and "_", skipping "\r" and "\n" anywhere.
// Any other byte outside the alphabet ("+", "/", "=" included), or a final
// lone symbol that cannot make a byte, fails with
// "illegal base64 data at input byte N", N counting from 0 in text. Unused
// low bits of the last symbol are ignored.
base::Result<std::vector<uint8_t>> DecodeBase64URL(std::string_view text);

}  // namespace velto::protocol
