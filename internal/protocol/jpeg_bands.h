// One baseline JPEG made of horizontal bands encoded separately, so that
// the bands of a large picture can be encoded on several cores at once, and
// cut back into its bands so that they can be decoded at once.
//
// Each band is a complete JPEG of whole MCU rows (16 pixel rows with 4:2:0
// chroma) but the last. Joined, they form the JPEG that one encoder would
// write with a restart marker after every band: the same blocks and the same
// decoded pixels, a few bytes longer than without the markers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace velto::protocol {

// Pixel rows of one MCU row at 4:2:0.
inline constexpr int kMCURows = 16;

// The row ranges [first, end) of the bands a picture of width x height is
// encoded in: whole MCU rows, about 128 pixel rows each and at most 8 bands,
// with every band but the last of equal height and at most 65,535 MCUs (the
// largest restart interval). One band for a picture of a few rows. Depends on
// the size alone, so the bytes never depend on the machine.
std::vector<std::pair<int, int>> BandRows(int width, int height);

// Joins the band JPEGs (as TurboJPEG writes them: SOI, JFIF, tables, SOF0,
// Huffman tables, SOS, data, EOI; 4:2:0, same tables) of a width x height
// picture into out. Fails on anything it does not recognise.
base::Error JoinBands(const std::vector<std::span<const uint8_t>>& bands, int width, int height,
                      std::vector<uint8_t>& out);

// One band cut out of a JPEG: a complete JPEG of rows [FirstRow, FirstRow +
// Rows) of the picture.
struct JPEGBand {
  int FirstRow = 0;
  int Rows = 0;
  std::vector<uint8_t> JPEG;
};

// Cuts a baseline 4:2:0 JPEG whose restart interval is a whole number of
// MCU rows (as JoinBands writes them) at its restart markers into at most
// maxBands bands. Nothing when the JPEG is of any other form, has more
// intervals, or is malformed: decode it whole then (the decoder judges it).
std::optional<std::vector<JPEGBand>> SplitBands(std::span<const uint8_t> jpeg, size_t maxBands);

}  // namespace velto::protocol
