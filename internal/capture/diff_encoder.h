// The tile diff encoder: turns captured BGRA pictures into the JPEG tiles
// the receiver needs to bring its copy up to date.
//
// The picture is scaled by the preset and cut into a grid of 8 x 6 cells.
// Each cell is compared with the previous picture through a hash of its
// source pixels; only changed cells are converted and encoded. Without a
// usable previous picture, or when more than 60 % of the cells changed, one
// full-frame tile replaces them.
//
// The tiles of a pass, and the bands of a full-frame tile (jpeg_bands.h),
// are encoded on every core.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/base/result.h"
#include "internal/capture/cell_grid.h"
#include "internal/capture/jpeg_encoder.h"
#include "internal/capture/pixel_ops.h"
#include "internal/protocol/presets.h"

namespace velto::capture {

// One JPEG tile of the scaled picture.
struct EncodedTile {
  uint8_t TileIdx = 0;  // grid cell row x 8 + column; 0 for a full frame
  uint16_t X = 0;
  uint16_t Y = 0;
  uint16_t W = 0;
  uint16_t H = 0;
  bool FullFrame = false;  // this single tile is the whole picture
  bool LastTile = false;   // last tile of its pass
  std::vector<uint8_t> JPEG;
};

// The outcome of one pass: the scaled picture's size and the tiles to send,
// in increasing cell order. No tiles means nothing changed.
struct EncodedFrame {
  uint16_t Width = 0;
  uint16_t Height = 0;
  std::vector<EncodedTile> Tiles;
  // What the pass took, for finding latency: copying the screen, and
  // comparing, converting and encoding (zero where not measured).
  std::chrono::nanoseconds GrabTime{};
  std::chrono::nanoseconds EncodeTime{};
};

// The canvas: the scaled picture as last rendered, 4 bytes per pixel (red,
// green, blue, alpha), rows of Width x 4 bytes. Unscaled pictures are
// encoded straight from the captured pixels and leave it empty.
struct RGBAPicture {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pix;
};

// Used by one thread at a time; a default-constructed encoder has no
// previous picture.
class DiffEncoder {
 public:
  DiffEncoder();
  ~DiffEncoder();
  DiffEncoder(const DiffEncoder&) = delete;
  DiffEncoder& operator=(const DiffEncoder&) = delete;

  // One pass over pixels (srcW x srcH, 4 bytes per pixel: blue, green, red,
  // unused; rows of exactly srcW x 4 bytes, top first). force demands a full
  // frame. Fails with "invalid capture dimensions" or "invalid JPEG quality"
  // without changing anything, or with the JPEG encoder's error, after which
  // the next pass is a full frame.
  base::Result<EncodedFrame> EncodeBGRA(std::span<const uint8_t> pixels, int srcW, int srcH,
                                        bool force, const protocol::Preset& preset);

  // Forgets the previous picture, the canvas, the buffers and the tables.
  void Reset();

  // The canvas as left by the last pass, for inspection.
  const RGBAPicture& Canvas() const { return rgba; }

 private:
  // One JPEG encoder and its buffer per worker of a pass.
  struct EncoderSlot {
    JPEGEncoder jpeg;
    JPEGBuffer buf;
  };
  // What the workers of one pass share.
  struct Pass;

  // Makes the sample tables for scaling sourceW x sourceH to outW x outH
  // (none when the sizes are equal) unless the last pass left them for the
  // same sizes. True when it had to: the receiver's picture no longer fits,
  // so this pass is a full frame.
  bool fitGeometry(int sourceW, int sourceH, int outW, int outH);
  // One JPEG tile per cell (one whole-picture tile, encoded in bands, when
  // fullFrame), the last one marked; with hashFresh set, also hashes the
  // cells of layout into it meanwhile.
  base::Error encodeTiles(const uint8_t* pixels, size_t stride, int outW, int outH,
                          const std::vector<detail::GridCell>& cells, bool fullFrame, int quality,
                          const detail::CellLayout* layout, detail::CellHashes* hashFresh,
                          std::vector<EncodedTile>& tiles);
  // Renders (when scaled) and encodes one rectangle of the picture into out.
  base::Error encodeRect(const Pass& pass, const detail::GridCell& rect, int worker,
                         std::vector<uint8_t>& out);

  detail::CellMemory hashes;
  int width = 0;  // the scaled picture at the last pass
  int height = 0;
  int srcW = 0;
  int srcH = 0;
  bool initialized = false;  // hashes describe the picture the receiver holds
  RGBAPicture rgba;
  std::vector<detail::BilinearSample> xSamples;
  std::vector<detail::BilinearSample> ySamples;
  int helpers = 0;  // threads beside the caller's for a pass
  std::vector<std::unique_ptr<EncoderSlot>> slots;
};

}  // namespace velto::capture
