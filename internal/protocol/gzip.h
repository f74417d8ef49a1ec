// gzip streams (RFC 1952) through zlib, with error texts that tell a cut-off
// stream ("unexpected EOF") from a damaged one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace velto::protocol {

// One gzip member at the default compression level, with no name and no
// time stamp so the same input always gives the same bytes.
base::Result<std::vector<uint8_t>> GzipCompress(std::span<const uint8_t> data);

// Decompresses a gzip stream (members one after another are joined), but
// stops without error once max_bytes have come out; the caller tells a
// too-long result by its size. Errors: "EOF" for no input at all,
// "unexpected EOF" for a stream cut short, "gzip: invalid header",
// "gzip: invalid checksum", "flate: corrupt input: ..." for bad data.
base::Result<std::string> GunzipLimited(std::span<const uint8_t> stream, size_t maxBytes);

}  // namespace velto::protocol
