// A minimal PNG writer for the probe's screenshots: 8-bit RGBA, no
// interlacing, every row unfiltered and the whole image in one zlib stream.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace velto::probe {

// Writes a width x height BGRA picture (rows without padding) to path.
base::Error WritePNG(const std::string& path, const uint8_t* bgra, int width, int height);

}  // namespace velto::probe
