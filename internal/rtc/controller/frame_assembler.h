// The controller's side of the "video" channel: joins chunks into tiles,
// enforces the order of frames and tiles, checks and decodes each JPEG and
// copies it into the BGRA canvas that the remote window paints. Any rejected
// tile clears the baseline, so only a full frame is applied until the
// picture is whole again (the session asks the host for one).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/protocol/video.h"

namespace velto::rtc {

// What a host may make the controller allocate. The largest picture a preset
// produces is one monitor at scale 1: 8K UHD (7680 x 4320) and DCI 8K
// (8192 x 4320) fit, as do their portrait and ultra-wide relatives, and
// nothing larger is accepted. Every canvas pixel costs 4 bytes, twice while
// a new canvas replaces the old, and as much again for a full frame's
// decoded tile and its planes.
inline constexpr int kMaxCanvasSide = 8192;
inline constexpr uint64_t kMaxCanvasPixels = uint64_t{8192} * 4608;
// A delta tile is one cell of the 8 x 6 grid, at most 1/8 of the canvas
// width (rounded up) by 1/6 of its height; the margin admits a sender that
// rounds its cells out to whole JPEG blocks of 16 pixels.
inline constexpr int kTileCellMargin = 16;

// A rectangle of the canvas that one tile wrote.
struct CanvasRect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
};
// How many of the latest tiles' rectangles ReadFrameChanges can tell: two
// frames of the whole 8 x 6 grid.
inline constexpr size_t kRememberedTiles = 96;

class FrameAssembler {
 public:
  // on_frame runs (with no lock held) after a tile that closes its frame was
  // applied, with that frame's canvas size.
  explicit FrameAssembler(std::function<void(int width, int height)> onFrame = {});
  ~FrameAssembler();
  FrameAssembler(const FrameAssembler&) = delete;
  FrameAssembler& operator=(const FrameAssembler&) = delete;

  // One binary message of the "video" channel. No error while a tile is
  // still incomplete or was applied; an error when the chunk or tile is
  // rejected. An exception (a failed allocation, or one from on_frame)
  // passes through; the picture then needs a full frame, as after an error.
  base::Error receiveVideo(std::span<const uint8_t> message);

  // Calls read with the canvas (width x height BGRA pixels, no row padding),
  // its size and the number of tiles applied so far, under the read lock.
  // read must not keep the pointer: the canvas is overwritten in place.
  using FrameReader = std::function<void(const uint8_t* bgra, int width, int height, uint64_t seq)>;
  void ReadFrameWithSeq(const FrameReader& read) const;
  // As ReadFrameWithSeq, with the rectangles the tiles after sinceSeq wrote
  // (in the order they were applied, possibly overlapping). all is true
  // instead when those are not known: sinceSeq is not an earlier number of
  // this canvas, or more than kRememberedTiles tiles ago.
  using ChangeReader = std::function<void(const uint8_t* bgra, int width, int height, uint64_t seq,
                                          std::span<const CanvasRect> changed, bool all)>;
  void ReadFrameChanges(uint64_t sinceSeq, const ChangeReader& read) const;
  void ReadFrame(const std::function<void(const uint8_t* bgra, int width, int height)>& read) const;

 private:
  // How a decoded tile waits to be painted.
  enum class Decoded { Planes, Grey, BGRA };

  base::Error decodeTile(const protocol::Header& header, std::span<const uint8_t> jpeg);
  // Decodes the JPEG into planeScratch (YCbCr or grey planes) or, for
  // uncommon layouts, into tileScratch as BGRA; large 4:2:0 pictures cut
  // into bands at their restart markers are decoded on every core.
  base::Result<Decoded> decodeJPEG(std::span<const uint8_t> jpeg, int width, int height,
                                   int subsampling, int colorspace);
  // Decodes a 4:2:0 JPEG's bands at once into planes; false when it is not
  // cut into bands or a band fails (the whole JPEG is decoded then).
  bool decodeBands(std::span<const uint8_t> jpeg, int width, unsigned char* const planes[3],
                   const int strides[3]);
  // Writes the decoded tile into the canvas at (x, y); the caller holds the
  // frame lock.
  void paintLocked(Decoded decoded, int x, int y, int width, int height);
  void* decoderFor(int worker);

  std::function<void(int, int)> onFrame;

  mutable std::shared_mutex frameMu;
  std::vector<uint8_t> bgra;
  int width = 0;
  int height = 0;
  uint64_t frameSeq = 0;
  // The rectangle of tile number n (frameSeq after it) at n % kRememberedTiles.
  std::array<CanvasRect, kRememberedTiles> recentTiles{};
  // frameSeq when the canvas was last made: older numbers show another canvas.
  uint64_t canvasSeq = 0;

  std::mutex videoMu;
  std::vector<uint8_t> tileScratch;      // BGRA, for uncommon JPEG layouts
  std::vector<uint8_t> planeScratch[3];  // decoded Y, Cb, Cr planes
  int planeStrides[3] = {};
  int chromaShiftX = 0;  // chroma sampled at (row >> chromaShiftY, column >> chromaShiftX)
  int chromaShiftY = 0;
  protocol::TileReassembler reassembler;
  uint32_t frameID = 0;
  bool seenFrame = false;
  bool frameOpen = false;
  bool baseline = false;
  uint8_t lastTile = 0;
  // When the first chunk of the tile being joined came, while timing.
  std::optional<std::chrono::steady_clock::time_point> tileStarted;
  void* decoder = nullptr;            // the JPEG decoder's handle
  int helpers = 0;                    // threads beside the caller's for large tiles and bands
  std::vector<void*> helperDecoders;  // one per helper, made on first use
};

// True when the JPEG's first frame header (baseline, extended or progressive)
// declares exactly width x height; reads only the marker headers.
bool jpegSizeMatches(std::span<const uint8_t> jpeg, int width, int height);

// Full-range (JFIF) YCbCr to BGRA in 16.16 fixed point, chroma sampled at
// (row >> ys, column >> xs). out holds height rows of width x 4 bytes that
// start outStride bytes apart (width x 4 when 0).
void ycbcrToBGRA(const uint8_t* y, int yStride, const uint8_t* cb, const uint8_t* cr, int cStride,
                 int xs, int ys, int width, int height, uint8_t* out, size_t outStride = 0);

}  // namespace velto::rtc
