#include "internal/capture/diff_encoder.h"

#include <algorithm>
#include <thread>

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

// The last source index an output index reads: its second sample only when
// that carries weight.
int lastSourceIndex(const detail::bilinearSample& s) { return s.weight != 0 ? s.high : s.low; }

}  // namespace

base::Result<EncodedFrame> DiffEncoder::EncodeBGRA(std::span<const uint8_t> pixels, int sourceW,
                                                   int sourceH, bool force,
                                                   const protocol::Preset& preset) {
  if (sourceW < 1 || sourceW > 65535 || sourceH < 1 || sourceH > 65535 ||
      pixels.size() / 4 / static_cast<size_t>(sourceW) < static_cast<size_t>(sourceH) ||
      !(preset.Scale > 0 && preset.Scale <= 1)) {
    return invalidDimensions();
  }
  if (preset.JPEGQuality < 1 || preset.JPEGQuality > 100) return invalidQuality();

  const int outW = std::max(1, static_cast<int>(sourceW * preset.Scale));
  const int outH = std::max(1, static_cast<int>(sourceH * preset.Scale));

  const bool canvasReusable = !rgba.Pix.empty() && rgba.Width == outW && rgba.Height == outH;
  bool forced = force;
  if (!canvasReusable || sourceW != srcW || sourceH != srcH) {
    xSamples.clear();
    ySamples.clear();
    if (outW != sourceW || outH != sourceH) {
      xSamples = detail::buildSamples(sourceW, outW);
      ySamples = detail::buildSamples(sourceH, outH);
    }
    srcW = sourceW;
    srcH = sourceH;
    forced = true;
  }
  const bool fullFrame = forced || !initialized || !bgraBaseline;
  const bool scaled = !xSamples.empty();

  // The cells' output rectangles and the source rectangles their pixels
  // come from; empty cells (tiny pictures only) are skipped and keep their
  // stored hash.
  changedCell cells[kGridCells];
  detail::hashSpan spans[kGridCells];
  size_t nonEmpty = 0;
  for (int r = 0; r < kGridRows; ++r) {
    for (int c = 0; c < kGridColumns; ++c) {
      int x0 = outW * c / kGridColumns, x1 = outW * (c + 1) / kGridColumns;
      int y0 = outH * r / kGridRows, y1 = outH * (r + 1) / kGridRows;
      if (x0 >= x1 || y0 >= y1) continue;
      detail::hashSpan span{x0, y0, x1, y1};
      if (scaled) {
        span.x0 = xSamples[static_cast<size_t>(x0)].low;
        span.x1 = lastSourceIndex(xSamples[static_cast<size_t>(x1 - 1)]) + 1;
        span.y0 = ySamples[static_cast<size_t>(y0)].low;
        span.y1 = lastSourceIndex(ySamples[static_cast<size_t>(y1 - 1)]) + 1;
      }
      cells[nonEmpty] =
          changedCell{static_cast<uint8_t>(r * kGridColumns + c), x0, y0, x1, y1, false};
      spans[nonEmpty] = span;
      ++nonEmpty;
    }
  }
  uint64_t fresh[kGridCells];
  const size_t stride = static_cast<size_t>(sourceW) * 4;
  auto storeHashes = [&] {
    for (size_t i = 0; i < nonEmpty; ++i) hashes[cells[i].index] = fresh[i];
  };
  std::vector<changedCell> changed;
  // A frame that goes out whole does not depend on the hashes, so with a
  // spare core they are computed while the picture is converted and encoded
  // (keyframes then cost about the encode alone); the next pass compares
  // against them as usual. Joined on every way out.
  std::jthread backgroundHash;
  if (fullFrame && std::thread::hardware_concurrency() > 1) {
    backgroundHash =
        std::jthread([&] { detail::hashSpans(pixels.data(), stride, spans, nonEmpty, fresh); });
  } else {
    detail::hashSpans(pixels.data(), stride, spans, nonEmpty, fresh);
    for (size_t i = 0; i < nonEmpty; ++i) {
      if (fresh[i] != hashes[cells[i].index]) changed.push_back(cells[i]);
    }
    storeHashes();
  }
  width = outW;
  height = outH;
  initialized = true;
  bgraBaseline = true;

  if (fullFrame || changed.size() * 100 > nonEmpty * 60) {
    changed.assign(1, changedCell{0, 0, 0, outW, outH, true});
  }
  EncodedFrame frame;
  frame.Width = static_cast<uint16_t>(outW);
  frame.Height = static_cast<uint16_t>(outH);
  if (changed.empty()) return frame;

  if (!canvasReusable) {
    rgba.Width = outW;
    rgba.Height = outH;
    rgba.Pix.assign(static_cast<size_t>(outW) * static_cast<size_t>(outH) * 4, 0);
  }
  const size_t canvasStride = static_cast<size_t>(outW) * 4;
  for (const changedCell& cell : changed) {
    if (scaled) {
      detail::scaleBGRARegion(pixels.data(), stride, rgba.Pix.data(), canvasStride, xSamples,
                              ySamples, cell.x0, cell.y0, cell.x1, cell.y1);
    } else {
      detail::convertBGRARegion(pixels.data(), stride, rgba.Pix.data(), canvasStride, cell.x0,
                                cell.y0, cell.x1, cell.y1);
    }
  }
  if (base::Error err = encodeTiles(changed, preset.JPEGQuality, frame.Tiles)) {
    // The hashes already describe this picture, but the receiver never got
    // it: the next pass must send everything.
    initialized = false;
    return err;
  }
  if (backgroundHash.joinable()) {
    backgroundHash.join();
    storeHashes();
  }
  return frame;
}

base::Error DiffEncoder::encodeTiles(const std::vector<changedCell>& cells, int quality,
                                     std::vector<EncodedTile>& tiles) {
  tiles.clear();
  tiles.reserve(cells.size());
  const size_t canvasStride = static_cast<size_t>(rgba.Width) * 4;
  for (size_t i = 0; i < cells.size(); ++i) {
    const changedCell& cell = cells[i];
    const uint8_t* origin = rgba.Pix.data() + static_cast<size_t>(cell.y0) * canvasStride +
                            static_cast<size_t>(cell.x0) * 4;
    if (base::Error err = jpeg.Encode(origin, canvasStride, cell.x1 - cell.x0, cell.y1 - cell.y0,
                                      quality, jpegBuf)) {
      tiles.clear();
      return err;
    }
    EncodedTile tile;
    tile.TileIdx = cell.index;
    tile.X = static_cast<uint16_t>(cell.x0);
    tile.Y = static_cast<uint16_t>(cell.y0);
    tile.W = static_cast<uint16_t>(cell.x1 - cell.x0);
    tile.H = static_cast<uint16_t>(cell.y1 - cell.y0);
    tile.FullFrame = cell.fullFrame;
    tile.LastTile = i + 1 == cells.size();
    tile.JPEG.assign(jpegBuf.data.get(), jpegBuf.data.get() + jpegBuf.size);
    tiles.push_back(std::move(tile));
  }
  return base::Error();
}

void DiffEncoder::Reset() {
  hashes.fill(0);
  width = height = srcW = srcH = 0;
  initialized = bgraBaseline = false;
  rgba = RGBAPicture{};
  jpegBuf = JPEGBuffer{};
  xSamples.clear();
  xSamples.shrink_to_fit();
  ySamples.clear();
  ySamples.shrink_to_fit();
}

}  // namespace velto::capture
