// The tile diff encoder: turns captured BGRA pictures into the JPEG tiles
// the receiver needs to bring its copy up to date.
//
// The picture is scaled by the preset and cut into a grid of 8 x 6 cells.
// Each cell is compared with the previous picture through a hash of its
// source pixels; only changed cells are converted and encoded. Without a
// usable previous picture, or when more than 60 % of the cells changed, one
// full-frame tile replaces them.
#pragma once

#include <cstdint>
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
};

// The canvas: the scaled picture as last rendered, 4 bytes per pixel (red,
// green, blue, alpha), rows of Width x 4 bytes.
struct RGBAPicture {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pix;
};

// Used by one thread at a time; a default-constructed encoder has no
// previous picture.
class DiffEncoder {
 public:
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
  // Makes the sample tables for scaling sourceW x sourceH to outW x outH
  // (none when the sizes are equal) unless the last pass left them and a
  // canvas of that size. True when it had to: the receiver's picture no
  // longer fits, so this pass is a full frame.
  bool fitGeometry(int sourceW, int sourceH, int outW, int outH);
  // Draws the cells of the source picture into the canvas, scaled as the
  // sample tables say; the canvas is made afresh when its size is not
  // outW x outH.
  void render(const uint8_t* pixels, size_t stride, int outW, int outH,
              const std::vector<detail::GridCell>& cells);
  // One JPEG tile per canvas cell, the last one marked.
  base::Error encodeTiles(const std::vector<detail::GridCell>& cells, bool fullFrame, int quality,
                          std::vector<EncodedTile>& tiles);

  detail::CellMemory hashes;
  int srcW = 0;
  int srcH = 0;
  bool initialized = false;  // hashes describe the picture the receiver holds
  RGBAPicture rgba;
  JPEGBuffer jpegBuf;
  std::vector<detail::BilinearSample> xSamples;
  std::vector<detail::BilinearSample> ySamples;
  JPEGEncoder jpeg;  // the TurboJPEG instance; holds no picture state
};

}  // namespace velto::capture
