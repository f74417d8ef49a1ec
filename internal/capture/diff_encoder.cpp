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

bool validDimensions(std::span<const uint8_t> pixels, int sourceW, int sourceH, double scale) {
  return sourceW >= 1 && sourceW <= 65535 && sourceH >= 1 && sourceH <= 65535 &&
         pixels.size() / 4 / static_cast<size_t>(sourceW) >= static_cast<size_t>(sourceH) &&
         scale > 0 && scale <= 1;
}

}  // namespace

base::Result<EncodedFrame> DiffEncoder::EncodeBGRA(std::span<const uint8_t> pixels, int sourceW,
                                                   int sourceH, bool force,
                                                   const protocol::Preset& preset) {
  if (!validDimensions(pixels, sourceW, sourceH, preset.Scale)) return invalidDimensions();
  if (preset.JPEGQuality < 1 || preset.JPEGQuality > 100) return invalidQuality();

  const int outW = std::max(1, static_cast<int>(sourceW * preset.Scale));
  const int outH = std::max(1, static_cast<int>(sourceH * preset.Scale));
  const bool geometryChanged = fitGeometry(sourceW, sourceH, outW, outH);
  const bool fullFrame = force || geometryChanged || !initialized;
  const detail::CellLayout layout = detail::LayOutCells(outW, outH, xSamples, ySamples);
  const size_t stride = static_cast<size_t>(sourceW) * 4;

  detail::CellHashes fresh;
  std::vector<detail::GridCell> changed;
  // A frame that goes out whole does not depend on the hashes, so with a
  // spare core they are computed while the picture is rendered and encoded
  // (keyframes then cost about the encode alone); the next pass compares
  // against them as usual. Joined on every way out.
  std::jthread backgroundHash;
  if (fullFrame && std::thread::hardware_concurrency() > 1) {
    backgroundHash =
        std::jthread([&] { fresh = detail::HashCells(pixels.data(), stride, layout); });
  } else {
    fresh = detail::HashCells(pixels.data(), stride, layout);
    changed = hashes.Changed(layout, fresh);
    hashes.Store(layout, fresh);
  }
  initialized = true;

  const bool whole = fullFrame || changed.size() * 100 > layout.Count * 60;
  if (whole) changed.assign(1, detail::GridCell{0, 0, 0, outW, outH});
  EncodedFrame frame;
  frame.Width = static_cast<uint16_t>(outW);
  frame.Height = static_cast<uint16_t>(outH);
  if (changed.empty()) return frame;

  render(pixels.data(), stride, outW, outH, changed);
  if (base::Error err = encodeTiles(changed, whole, preset.JPEGQuality, frame.Tiles)) {
    // The hashes already describe this picture, but the receiver never got
    // it: the next pass must send everything.
    initialized = false;
    return err;
  }
  if (backgroundHash.joinable()) {
    backgroundHash.join();
    hashes.Store(layout, fresh);
  }
  return frame;
}

bool DiffEncoder::fitGeometry(int sourceW, int sourceH, int outW, int outH) {
  const bool canvasFits = !rgba.Pix.empty() && rgba.Width == outW && rgba.Height == outH;
  if (canvasFits && sourceW == srcW && sourceH == srcH) return false;
  xSamples.clear();
  ySamples.clear();
  if (outW != sourceW || outH != sourceH) {
    xSamples = detail::buildSamples(sourceW, outW);
    ySamples = detail::buildSamples(sourceH, outH);
  }
  srcW = sourceW;
  srcH = sourceH;
  return true;
}

void DiffEncoder::render(const uint8_t* pixels, size_t stride, int outW, int outH,
                         const std::vector<detail::GridCell>& cells) {
  if (rgba.Pix.empty() || rgba.Width != outW || rgba.Height != outH) {
    rgba.Width = outW;
    rgba.Height = outH;
    rgba.Pix.assign(static_cast<size_t>(outW) * static_cast<size_t>(outH) * 4, 0);
  }
  const size_t canvasStride = static_cast<size_t>(outW) * 4;
  const bool scaled = !xSamples.empty();
  for (const detail::GridCell& cell : cells) {
    if (scaled) {
      detail::scaleBGRARegion(pixels, stride, rgba.Pix.data(), canvasStride, xSamples, ySamples,
                              cell.X0, cell.Y0, cell.X1, cell.Y1);
    } else {
      detail::convertBGRARegion(pixels, stride, rgba.Pix.data(), canvasStride, cell.X0, cell.Y0,
                                cell.X1, cell.Y1);
    }
  }
}

base::Error DiffEncoder::encodeTiles(const std::vector<detail::GridCell>& cells, bool fullFrame,
                                     int quality, std::vector<EncodedTile>& tiles) {
  tiles.clear();
  tiles.reserve(cells.size());
  const size_t canvasStride = static_cast<size_t>(rgba.Width) * 4;
  for (size_t i = 0; i < cells.size(); ++i) {
    const detail::GridCell& cell = cells[i];
    const uint8_t* origin = rgba.Pix.data() + static_cast<size_t>(cell.Y0) * canvasStride +
                            static_cast<size_t>(cell.X0) * 4;
    if (base::Error err = jpeg.Encode(origin, canvasStride, cell.X1 - cell.X0, cell.Y1 - cell.Y0,
                                      quality, jpegBuf)) {
      tiles.clear();
      return err;
    }
    EncodedTile tile;
    tile.TileIdx = cell.Index;
    tile.X = static_cast<uint16_t>(cell.X0);
    tile.Y = static_cast<uint16_t>(cell.Y0);
    tile.W = static_cast<uint16_t>(cell.X1 - cell.X0);
    tile.H = static_cast<uint16_t>(cell.Y1 - cell.Y0);
    tile.FullFrame = fullFrame;
    tile.LastTile = i + 1 == cells.size();
    tile.JPEG.assign(jpegBuf.data.get(), jpegBuf.data.get() + jpegBuf.size);
    tiles.push_back(std::move(tile));
  }
  return base::Error();
}

void DiffEncoder::Reset() {
  hashes.Clear();
  srcW = srcH = 0;
  initialized = false;
  rgba = RGBAPicture{};
  jpegBuf = JPEGBuffer{};
  xSamples.clear();
  xSamples.shrink_to_fit();
  ySamples.clear();
  ySamples.shrink_to_fit();
}

}  // namespace velto::capture
