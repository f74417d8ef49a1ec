/*
 * Runs a pass: checks the input, refits the sample tables when a size changed, hashes the source
 * cells, and encodes either the changed cells or the whole picture. The pieces are spread over
 * ParallelFor, where each worker has its own encoder slot and each piece its own result, while the
 * canvas is shared and written in disjoint rectangles. Hashes, sizes, tables and canvas carry over
 * to the next pass, and a failed encoding clears initialized so that the next pass starts from a
 * full frame.
 */
#include "internal/capture/diff_encoder.h"

#include <algorithm>
#include <thread>

#include "internal/base/parallel.h"
#include "internal/protocol/jpeg_bands.h"

namespace velto::capture {

namespace {

const base::Error& invalidDimensions() {
  static const base::Error err = base::MakeError("invalid capture dimensions");
  return err;
}

const base::Error& invalidQuality() {
  static const base::Error err = base::MakeError("invalid JPEG quality");
  return err;
}

bool validDimensions(std::span<const uint8_t> pixels, int sourceW, int sourceH, double scale) {
  // The order matters: the width is known to be at least 1 before it divides. Dividing the buffer
  // size avoids a product that could overflow; 399 bytes for 10 x 10 give 99 pixels, then 9 rows,
  // which is too few. A NaN scale fails the comparisons.
  return sourceW >= 1 && sourceW <= 65535 && sourceH >= 1 && sourceH <= 65535 &&
         pixels.size() / 4 / static_cast<size_t>(sourceW) >= static_cast<size_t>(sourceH) &&
         scale > 0 && scale <= 1;
}

}  // namespace

DiffEncoder::DiffEncoder() : helpers(base::HelpersFor(std::thread::hardware_concurrency())) {}
DiffEncoder::~DiffEncoder() = default;

struct DiffEncoder::Pass {
  const uint8_t* pixels = nullptr;  // the captured picture, BGRX
  size_t stride = 0;
  bool scaled = false;  // rendered into the canvas first, then encoded from there
  int quality = 0;
};

base::Result<EncodedFrame> DiffEncoder::EncodeBGRA(std::span<const uint8_t> pixels, int sourceW,
                                                   int sourceH, bool force,
                                                   const protocol::Preset& preset) {
  if (!validDimensions(pixels, sourceW, sourceH, preset.Scale)) return invalidDimensions();
  if (preset.JPEGQuality < 1 || preset.JPEGQuality > 100) return invalidQuality();

  // The product is truncated, so 3 at scale 0.1 becomes 0 and is raised to 1. With the source at
  // most 65535 and the scale at most 1, the result fits the 16-bit fields of the frame and its
  // tiles.
  const int outW = std::max(1, static_cast<int>(sourceW * preset.Scale));
  const int outH = std::max(1, static_cast<int>(sourceH * preset.Scale));
  // Must come before LayOutCells, which reads the tables rebuilt here.
  const bool geometryChanged = fitGeometry(sourceW, sourceH, outW, outH);
  const bool fullFrame = force || geometryChanged || !initialized;
  const detail::CellLayout layout = detail::LayOutCells(outW, outH, xSamples, ySamples);
  const size_t stride = static_cast<size_t>(sourceW) * 4;

  // A frame that goes out whole does not depend on the hashes, so they are
  // computed beside its encoding; the next pass compares against them as
  // usual.
  detail::CellHashes fresh;
  std::vector<detail::GridCell> changed;
  if (!fullFrame) {
    fresh = detail::HashCells(pixels.data(), stride, layout);
    changed = hashes.Changed(layout, fresh);
    hashes.Store(layout, fresh);
  }
  initialized = true;

  // Integer form of the 60 % rule, counted over non-empty cells: of 48, 28 changed cells give 2800
  // against 2880 and stay tiles, 29 give 2900 and go out whole.
  const bool whole = fullFrame || changed.size() * 100 > layout.Count * 60;
  if (whole) changed.assign(1, detail::GridCell{0, 0, 0, outW, outH});
  EncodedFrame frame;
  frame.Width = static_cast<uint16_t>(outW);
  frame.Height = static_cast<uint16_t>(outH);
  if (changed.empty()) return frame;

  // A picture that goes out whole only because many cells changed was hashed above already, so the
  // hash job is requested for fullFrame alone.
  if (base::Error err =
          encodeTiles(pixels.data(), stride, outW, outH, changed, whole, preset.JPEGQuality,
                      fullFrame ? &layout : nullptr, fullFrame ? &fresh : nullptr, frame.Tiles)) {
    // The hashes may already describe this picture, but the receiver never
    // got it: the next pass must send everything.
    initialized = false;
    return err;
  }
  // Has to wait for encodeTiles, whose workers fill fresh.
  if (fullFrame) hashes.Store(layout, fresh);
  return frame;
}

bool DiffEncoder::fitGeometry(int sourceW, int sourceH, int outW, int outH) {
  // The source size counts too: 160 x 120 and 161 x 121 both give 80 x 60 at scale 0.5, but need
  // different tables.
  if (width == outW && height == outH && sourceW == srcW && sourceH == srcH) return false;
  xSamples.clear();
  ySamples.clear();
  // Both tables are built even if one side keeps its size, because the rest of the code tells
  // scaling from xSamples alone.
  if (outW != sourceW || outH != sourceH) {
    xSamples = detail::buildSamples(sourceW, outW);
    ySamples = detail::buildSamples(sourceH, outH);
  }
  srcW = sourceW;
  srcH = sourceH;
  width = outW;
  height = outH;
  return true;
}

base::Error DiffEncoder::encodeTiles(const uint8_t* pixels, size_t stride, int outW, int outH,
                                     const std::vector<detail::GridCell>& cells, bool fullFrame,
                                     int quality, const detail::CellLayout* layout,
                                     detail::CellHashes* hashFresh,
                                     std::vector<EncodedTile>& tiles) {
  tiles.clear();
  // One slot for each helper and one for the calling thread, made before the workers start so that
  // none of them alters the vector. Slots are kept for later passes until Reset.
  while (slots.size() < static_cast<size_t>(helpers) + 1) {
    slots.push_back(std::make_unique<EncoderSlot>());
  }

  Pass pass;
  pass.pixels = pixels;
  pass.stride = stride;
  pass.scaled = !xSamples.empty();
  pass.quality = quality;
  // A canvas of the right size is kept, since a pass that sends single cells renders only those
  // and leaves the rest as it was.
  if (pass.scaled && (rgba.Width != outW || rgba.Height != outH || rgba.Pix.empty())) {
    rgba.Width = outW;
    rgba.Height = outH;
    rgba.Pix.assign(static_cast<size_t>(outW) * static_cast<size_t>(outH) * 4, 0);
  }
  if (!pass.scaled) rgba = RGBAPicture{};

  // The pieces: the cells, or the bands of the whole picture.
  std::vector<detail::GridCell> pieces;
  if (fullFrame) {
    for (auto [first, end] : protocol::BandRows(outW, outH)) {
      pieces.push_back(detail::GridCell{0, 0, first, outW, end});
    }
  } else {
    pieces = cells;
  }
  // Sized up front: each job writes only its own entries, so no lock is needed.
  std::vector<std::vector<uint8_t>> encoded(pieces.size());
  std::vector<base::Error> errors(pieces.size());
  // The hashes first: the longest piece, so the workers finish together.
  // (They stay one piece: hashing all rows at once keeps several hash
  // chains in flight, which is what makes it fast.)
  const int hashJobs = hashFresh ? 1 : 0;
  base::ParallelFor(static_cast<int>(pieces.size()) + hashJobs, helpers,
                    [&](int index, int worker) {
                      if (index < hashJobs) {
                        *hashFresh = detail::HashCells(pixels, stride, *layout);
                        return;
                      }
                      const size_t piece = static_cast<size_t>(index - hashJobs);
                      errors[piece] = encodeRect(pass, pieces[piece], worker, encoded[piece]);
                    });
  for (const base::Error& err : errors) {
    if (err) return err;
  }

  // Leaves one entry in encoded, matching the single whole-picture cell the loop below walks. A
  // lone band is already a complete JPEG.
  if (fullFrame && pieces.size() > 1) {
    std::vector<std::span<const uint8_t>> bands(encoded.begin(), encoded.end());
    std::vector<uint8_t> joined;
    if (base::Error err = protocol::JoinBands(bands, outW, outH, joined)) return err;
    encoded.assign(1, std::move(joined));
  }
  tiles.reserve(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    const detail::GridCell& cell = cells[i];
    EncodedTile tile;
    tile.TileIdx = cell.Index;
    tile.X = static_cast<uint16_t>(cell.X0);
    tile.Y = static_cast<uint16_t>(cell.Y0);
    tile.W = static_cast<uint16_t>(cell.X1 - cell.X0);
    tile.H = static_cast<uint16_t>(cell.Y1 - cell.Y0);
    tile.FullFrame = fullFrame;
    tile.LastTile = i + 1 == cells.size();
    tile.JPEG = std::move(encoded[i]);
    tiles.push_back(std::move(tile));
  }
  return base::Error();
}

base::Error DiffEncoder::encodeRect(const Pass& pass, const detail::GridCell& rect, int worker,
                                    std::vector<uint8_t>& out) {
  const uint8_t* origin;
  size_t pitch;
  PixelOrder order;
  if (pass.scaled) {
    pitch = static_cast<size_t>(rgba.Width) * 4;
    detail::scaleBGRARegion(pass.pixels, pass.stride, rgba.Pix.data(), pitch, xSamples, ySamples,
                            rect.X0, rect.Y0, rect.X1, rect.Y1);
    origin = rgba.Pix.data();
    order = PixelOrder::RGBX;
  } else {
    // The canvas would only hold the same colours in another byte order.
    pitch = pass.stride;
    origin = pass.pixels;
    order = PixelOrder::BGRX;
  }
  origin += static_cast<size_t>(rect.Y0) * pitch + static_cast<size_t>(rect.X0) * 4;
  EncoderSlot& slot = *slots[static_cast<size_t>(worker)];
  if (base::Error err = slot.jpeg.Encode(origin, pitch, rect.X1 - rect.X0, rect.Y1 - rect.Y0,
                                         pass.quality, slot.buf, order)) {
    return err;
  }
  // Copied out because the same worker reuses its slot's buffer for its next piece.
  out.assign(slot.buf.data.get(), slot.buf.data.get() + slot.buf.size);
  return base::Error();
}

void DiffEncoder::Reset() {
  hashes.Clear();
  // A valid pass has sizes of at least 1, so zeros make fitGeometry report a change and rebuild
  // the tables.
  width = height = 0;
  srcW = srcH = 0;
  initialized = false;
  rgba = RGBAPicture{};
  slots.clear();
  xSamples.clear();
  xSamples.shrink_to_fit();
  ySamples.clear();
  ySamples.shrink_to_fit();
}

}  // namespace velto::capture
