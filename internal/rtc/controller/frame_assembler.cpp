/*
 * Assembles a stream of JPEG video tiles into one BGRA canvas that other threads can read.
 * receiveVideo joins message pieces into a tile and checks its order, then decodeTile checks its
 * sizes, decodes it into scratch buffers and paints it. videoMu serialises the receiving side,
 * with its decoders and scratch buffers, while frameMu guards the canvas, its size and the tile
 * history. When a frame's last tile is in, onFrame gets the canvas size, and the Read methods then
 * hand out the pixels under a shared lock.
 */
#include "internal/rtc/controller/frame_assembler.h"

#include <turbojpeg.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <thread>

#include "internal/base/parallel.h"
#include "internal/protocol/jpeg_bands.h"
#include "internal/rtc/transport/pipeline_timing.h"

namespace velto::rtc {

namespace {

const base::Error& ErrStaleTile() {
  static const base::Error err = base::Error::New("stale or duplicate video tile");
  return err;
}
const base::Error& ErrNoBaseline() {
  static const base::Error err = base::Error::New("delta tile requires a complete baseline");
  return err;
}
base::Error ErrCanvasTooLarge() { return base::Error::New("remote canvas exceeds pixel limit"); }
base::Error ErrTileExceedsCell() { return base::Error::New("video tile exceeds its grid cell"); }
base::Error ErrSizeMismatch() {
  return base::Error::New("JPEG dimensions do not match tile header");
}
base::Error ErrNewCanvasNeedsFullFrame() {
  return base::Error::New("new canvas requires a full frame");
}

uint8_t Clamp(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// The largest side of a grid cell, cells being one of count parts of side.
int MaxCellSide(int side, int count) { return (side + count - 1) / count + kTileCellMargin; }

// Progressive JPEGs may hold any number of scans, each a pass over the whole
// picture; the decoder refuses more than a few hundred, which no encoder
// writes, so a small tile cannot cost unbounded time.
constexpr int kDecodeFlags = TJFLAG_LIMITSCANS;

// Tiles with at least this many rows are converted into the canvas on every
// core, in parts of kConvertRows rows (even, so each part starts on a chroma
// row of its own).
constexpr int kParallelRows = 256;
constexpr int kConvertRows = 128;
// Bands a full frame is decoded in at most (as many as the host encodes).
constexpr size_t kMaxDecodeBands = 8;

}  // namespace

// hardware_concurrency may return 0 when the core count is unknown. With helpers at 0, decoding
// and conversion stay on the calling thread.
FrameAssembler::FrameAssembler(std::function<void(int, int)> onFrame)
    : onFrame(std::move(onFrame)), helpers(base::HelpersFor(std::thread::hardware_concurrency())) {}

FrameAssembler::~FrameAssembler() {
  if (decoder) tjDestroy(static_cast<tjhandle>(decoder));
  // Slots are filled on first use by decoderFor, so those of workers that never decoded a band are
  // still null.
  for (void* helper : helperDecoders) {
    if (helper) tjDestroy(static_cast<tjhandle>(helper));
  }
}

// Takes one message, which may hold only part of a tile; success therefore does not mean that the
// canvas changed. After an error, a stale tile included, baseline is false and delta tiles are
// refused until a full-frame tile has been decoded.
base::Error FrameAssembler::receiveVideo(std::span<const uint8_t> message) {
  std::unique_lock videoLock(videoMu);
  const bool timing = pipeline::Enabled();
  const pipeline::Clock::time_point arrived =
      timing ? pipeline::Clock::now() : pipeline::Clock::time_point{};
  auto pushed = reassembler.Push(message);
  if (!pushed.ok()) {
    baseline = false;
    tileStarted.reset();
    return pushed.error();
  }
  if (!pushed->has_value()) {
    // Remembers the arrival of the first piece only. A tile that comes whole in one message leaves
    // this unset and is recorded with a reassembly time of zero.
    if (timing && !tileStarted) tileStarted = arrived;
    return base::Error();
  }
  if (timing) {
    pipeline::Record(pipeline::Stage::Reassembly,
                     tileStarted ? arrived - *tileStarted : pipeline::Clock::duration{});
  }
  tileStarted.reset();
  const protocol::CompleteTile& tile = **pushed;
  const protocol::Header& h = tile.TileHeader;

  base::Error err;
  // The sign of the difference keeps the order across a wrap of 32-bit IDs: after 0xFFFFFFFF, ID 0
  // gives +1 and counts as newer, while a repeat of 0xFFFFFFFE gives -1 and is stale.
  if (seenFrame && static_cast<int32_t>(h.FrameID - frameID) < 0) {
    err = ErrStaleTile();
  } else if (seenFrame && h.FrameID == frameID && (!frameOpen || lastTile >= h.TileIdx)) {
    err = ErrStaleTile();
  } else {
    if (!seenFrame || h.FrameID != frameID) {
      if (frameOpen) baseline = false;  // the previous frame never closed
      frameID = h.FrameID;
      seenFrame = true;
      frameOpen = true;
    }
    const bool fullFrame = (h.Flags & protocol::kFlagFullFrame) != 0;
    if (!baseline && !fullFrame) {
      err = ErrNoBaseline();
    } else {
      // Clear until the tile is in, so one whose decoding throws leaves no
      // baseline behind.
      baseline = false;
      err = decodeTile(h, tile.Payload);
    }
  }

  const bool closesFrame = (h.Flags & protocol::kFlagLastTile) != 0;
  if (err) {
    baseline = false;
  } else {
    baseline = true;
    lastTile = h.TileIdx;
    frameOpen = !closesFrame;
  }
  // Released before the callback, and frameMu is already free by now, so onFrame may read the
  // canvas directly without deadlocking on either mutex.
  videoLock.unlock();

  if (timing && !err && closesFrame) pipeline::FrameReceived(h.FrameID, arrived);
  if (!err && closesFrame && onFrame) onFrame(h.CanvasW, h.CanvasH);
  return err;
}

// Runs with videoMu held by receiveVideo. Every check and the decoding itself come before the
// canvas is touched, so a tile that fails leaves the old picture, size and sequence as they were.
base::Error FrameAssembler::decodeTile(const protocol::Header& h, std::span<const uint8_t> jpeg) {
  // Every size a host can announce is checked before anything is allocated
  // for it; the header check already keeps tiles inside their canvas.
  if (h.CanvasW > kMaxCanvasSide || h.CanvasH > kMaxCanvasSide ||
      uint64_t{h.CanvasW} * h.CanvasH > kMaxCanvasPixels) {
    return ErrCanvasTooLarge();
  }
  if (!(h.Flags & protocol::kFlagFullFrame) &&
      (h.W > MaxCellSide(h.CanvasW, protocol::kTileColumns) ||
       h.H > MaxCellSide(h.CanvasH, protocol::kTileRows))) {
    return ErrTileExceedsCell();
  }
  // Reads the size straight from the JPEG markers, so a picture that disagrees with the tile
  // header is turned away before the decoder sees it.
  if (!jpegSizeMatches(jpeg, h.W, h.H)) return ErrSizeMismatch();

  if (!decoder) {
    decoder = tjInitDecompress();
    if (!decoder) return base::Error::New(tjGetErrorStr2(nullptr));
  }
  auto handle = static_cast<tjhandle>(decoder);
  int jpegW = 0, jpegH = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &jpegW,
                          &jpegH, &subsampling, &colorspace) != 0) {
    return base::Error::New(tjGetErrorStr2(handle));
  }
  // Checked again with the decoder's own reading, because the scratch buffers are sized from h.W
  // and h.H and the decoder must agree with them.
  if (jpegW != h.W || jpegH != h.H) return ErrSizeMismatch();

  // Reading width and height without frameMu is fine here: they change only further down in this
  // method, and videoMu keeps a second call out.
  const bool newCanvas = h.CanvasW != width || h.CanvasH != height;
  if (newCanvas && !(h.Flags & protocol::kFlagFullFrame)) return ErrNewCanvasNeedsFullFrame();

  const bool timing = pipeline::Enabled();
  const auto decodeStart = timing ? pipeline::Clock::now() : pipeline::Clock::time_point{};
  base::Result<Decoded> decoded = decodeJPEG(jpeg, h.W, h.H, subsampling, colorspace);
  if (!decoded.ok()) return decoded.error();
  const auto paintStart = timing ? pipeline::Clock::now() : pipeline::Clock::time_point{};
  if (timing) pipeline::Record(pipeline::Stage::Decode, paintStart - decodeStart);

  // Readers wait while the tile is written into the canvas, not while it
  // is decoded.
  std::vector<uint8_t> fresh;
  // Allocating and zeroing a large canvas takes time, so it happens before frameMu is taken; under
  // the lock only the buffers are swapped.
  if (newCanvas) fresh.assign(size_t{h.CanvasW} * h.CanvasH * 4, 0);
  std::unique_lock frameLock(frameMu);
  if (newCanvas) {
    bgra.swap(fresh);
    width = h.CanvasW;
    height = h.CanvasH;
    canvasSeq = frameSeq;
  }
  paintLocked(*decoded, h.X, h.Y, h.W, h.H);
  // The sequence counts painted tiles, not frames. The tile's rectangle goes into the ring slot of
  // its own number, overwriting the one from kRememberedTiles tiles ago.
  ++frameSeq;
  recentTiles[frameSeq % kRememberedTiles] = {h.X, h.Y, h.W, h.H};
  frameLock.unlock();
  if (timing) pipeline::Record(pipeline::Stage::Paint, pipeline::Clock::now() - paintStart);
  return base::Error();  // the old canvas (if any) is freed here, outside the lock
}

// A TurboJPEG handle must not be used by two threads at once, so each worker has its own: worker 0
// the main decoder, worker n slot n - 1. The slots must exist before the workers start. Returns
// null if a handle can't be created.
void* FrameAssembler::decoderFor(int worker) {
  if (worker == 0) return decoder;
  void*& helper = helperDecoders[static_cast<size_t>(worker - 1)];
  if (!helper) helper = tjInitDecompress();
  return helper;
}

base::Result<FrameAssembler::Decoded> FrameAssembler::decodeJPEG(std::span<const uint8_t> jpeg,
                                                                 int w, int h, int subsampling,
                                                                 int colorspace) {
  auto handle = static_cast<tjhandle>(decoder);
  const auto size = static_cast<unsigned long>(jpeg.size());

  // Shifts that turn a pixel position into a chroma position; -1 marks a layout that ycbcrToBGRA
  // can't take. With 4:2:0, pixel column 5 and row 3 use chroma column 2 and row 1.
  int xs = -1, ys = -1;
  if (colorspace == TJCS_YCbCr) {
    if (subsampling == TJSAMP_444) xs = 0, ys = 0;
    if (subsampling == TJSAMP_422) xs = 1, ys = 0;
    if (subsampling == TJSAMP_420) xs = 1, ys = 1;
  }
  if (xs >= 0 || colorspace == TJCS_GRAY) {
    const int components = colorspace == TJCS_GRAY ? 1 : 3;
    unsigned char* planes[3] = {};
    for (int c = 0; c < 3; ++c) planeStrides[c] = 0;
    for (int c = 0; c < components; ++c) {
      // Odd sizes round up: a 4:2:0 picture 1921 pixels wide has chroma rows of 961 samples. The
      // buffers only grow, so tiles of varying size reuse them.
      planeStrides[c] = tjPlaneWidth(c, w, subsampling);
      const unsigned long planeSize = tjPlaneSizeYUV(c, w, planeStrides[c], h, subsampling);
      if (planeScratch[c].size() < planeSize) planeScratch[c].resize(planeSize);
      planes[c] = planeScratch[c].data();
    }
    chromaShiftX = xs;
    chromaShiftY = ys;
    // Only 4:2:0 qualifies, since decodeBands halves row numbers to find the chroma rows. If it
    // returns false, the full decode below overwrites whatever the bands left in the planes.
    if (components == 3 && subsampling == TJSAMP_420 && h >= kParallelRows &&
        decodeBands(jpeg, w, planes, planeStrides)) {
      return Decoded::Planes;
    }
    if (tjDecompressToYUVPlanes(handle, jpeg.data(), size, planes, w, planeStrides, h,
                                kDecodeFlags) != 0) {
      return base::Error::New(tjGetErrorStr2(handle));
    }
    return components == 1 ? Decoded::Grey : Decoded::Planes;
  }
  // Uncommon layouts (other subsamplings, CMYK, ...): the decoder's own
  // colour conversion.
  tileScratch.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  if (tjDecompress2(handle, jpeg.data(), size, tileScratch.data(), w, w * 4, h, TJPF_BGRA,
                    kDecodeFlags) != 0) {
    return base::Error::New(tjGetErrorStr2(handle));
  }
  return Decoded::BGRA;
}

// Decodes the bands in parallel, each into its own rows of the shared planes. False means that
// there are no helpers, the JPEG can't be split or a band failed; the caller then decodes the
// picture in one piece.
bool FrameAssembler::decodeBands(std::span<const uint8_t> jpeg, int w,
                                 unsigned char* const planes[3], const int strides[3]) {
  if (helpers == 0) return false;
  std::optional<std::vector<protocol::JPEGBand>> bands =
      protocol::SplitBands(jpeg, kMaxDecodeBands);
  if (!bands) return false;
  helperDecoders.resize(static_cast<size_t>(helpers), nullptr);
  // Bytes rather than vector<bool>, whose neighbouring elements share storage, so that workers can
  // set their own entries at the same time.
  std::vector<char> failed(bands->size(), 0);
  base::ParallelFor(static_cast<int>(bands->size()), helpers, [&](int index, int worker) {
    const protocol::JPEGBand& band = (*bands)[static_cast<size_t>(index)];
    auto handle = static_cast<tjhandle>(decoderFor(worker));
    // Bands start on whole MCU rows, so on a chroma row of their own.
    unsigned char* at[3] = {
        planes[0] + static_cast<size_t>(band.FirstRow) * static_cast<size_t>(strides[0]),
        planes[1] + static_cast<size_t>(band.FirstRow / 2) * static_cast<size_t>(strides[1]),
        planes[2] + static_cast<size_t>(band.FirstRow / 2) * static_cast<size_t>(strides[2])};
    failed[static_cast<size_t>(index)] =
        !handle || tjDecompressToYUVPlanes(handle, band.JPEG.data(),
                                           static_cast<unsigned long>(band.JPEG.size()), at, w,
                                           const_cast<int*>(strides), band.Rows, kDecodeFlags) != 0;
  });
  return std::none_of(failed.begin(), failed.end(), [](char f) { return f != 0; });
}

// The caller must hold frameMu exclusively and have checked that the tile lies inside the canvas,
// as nothing is clipped here. The pixels come from the scratch buffers that decodeJPEG filled just
// before.
void FrameAssembler::paintLocked(Decoded decoded, int x, int y, int w, int h) {
  const size_t canvasStride = static_cast<size_t>(width) * 4;
  uint8_t* origin =
      bgra.data() + static_cast<size_t>(y) * canvasStride + static_cast<size_t>(x) * 4;
  switch (decoded) {
    case Decoded::Planes: {
      auto convert = [&](int first, int rows) {
        ycbcrToBGRA(
            planeScratch[0].data() + static_cast<size_t>(first) * planeStrides[0], planeStrides[0],
            planeScratch[1].data() + static_cast<size_t>(first >> chromaShiftY) * planeStrides[1],
            planeScratch[2].data() + static_cast<size_t>(first >> chromaShiftY) * planeStrides[2],
            planeStrides[1], chromaShiftX, chromaShiftY, w, rows,
            origin + static_cast<size_t>(first) * canvasStride, canvasStride);
      };
      if (h < kParallelRows || helpers == 0) {
        convert(0, h);
        break;
      }
      // Rounded up so the last part takes the remainder: 300 rows make 3 parts of 128, 128 and 44.
      // Parts write separate canvas rows and need no lock among themselves.
      const int parts = (h + kConvertRows - 1) / kConvertRows;
      base::ParallelFor(parts, helpers, [&](int part, int) {
        const int first = part * kConvertRows;
        convert(first, std::min(kConvertRows, h - first));
      });
      break;
    }
    case Decoded::Grey:
      for (int row = 0; row < h; ++row) {
        const uint8_t* grey = planeScratch[0].data() + static_cast<size_t>(row) * planeStrides[0];
        uint8_t* out = origin + static_cast<size_t>(row) * canvasStride;
        for (int col = 0; col < w; ++col, out += 4) {
          out[0] = out[1] = out[2] = grey[col];
          out[3] = 255;
        }
      }
      break;
    case Decoded::BGRA:
      for (int row = 0; row < h; ++row) {
        std::memcpy(origin + static_cast<size_t>(row) * canvasStride,
                    tileScratch.data() + static_cast<size_t>(row) * w * 4,
                    static_cast<size_t>(w) * 4);
      }
      break;
  }
}

// The shared lock is held during the callback, so the pixel pointer is valid only until it
// returns, and a slow reader delays painting. Before the first canvas the buffer is empty.
void FrameAssembler::ReadFrameWithSeq(const FrameReader& read) const {
  if (!read) return;
  std::shared_lock lock(frameMu);
  read(bgra.data(), width, height, frameSeq);
}

// Passes the rectangles painted after sinceSeq, oldest first, and a final flag that is true when
// they can't be listed and the whole canvas must be taken as changed.
void FrameAssembler::ReadFrameChanges(uint64_t sinceSeq, const ChangeReader& read) const {
  if (!read) return;
  std::array<CanvasRect, kRememberedTiles> changed;
  std::shared_lock lock(frameMu);
  // Unknown if sinceSeq is below canvasSeq, ahead of frameSeq, or further back than the ring
  // reaches. The last test also keeps count within the array. With sinceSeq 7 and frameSeq 10,
  // tiles 8, 9 and 10 are listed; with both equal, the list is empty.
  const bool known =
      sinceSeq >= canvasSeq && sinceSeq <= frameSeq && frameSeq - sinceSeq <= kRememberedTiles;
  size_t count = 0;
  if (known) {
    for (uint64_t n = sinceSeq + 1; n <= frameSeq; ++n) {
      changed[count++] = recentTiles[n % kRememberedTiles];
    }
  }
  read(bgra.data(), width, height, frameSeq, std::span<const CanvasRect>(changed.data(), count),
       !known);
}

void FrameAssembler::ReadFrame(const std::function<void(const uint8_t*, int, int)>& read) const {
  if (!read) return;
  std::shared_lock lock(frameMu);
  read(bgra.data(), width, height);
}

// Walks the marker segments up to the first frame header and compares its size. Truncated or
// malformed data returns false, just like a wrong size.
bool jpegSizeMatches(std::span<const uint8_t> data, int width, int height) {
  if (data.size() < 2 || data[0] != 0xFF || data[1] != 0xD8) return false;
  size_t at = 2;
  for (;;) {
    if (at >= data.size() || data[at] != 0xFF) return false;
    if (at + 1 >= data.size()) return false;
    const uint8_t marker = data[at + 1];
    // A marker may be preceded by extra 0xFF fill bytes; step over them one at a time.
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    // Scan data or the end of the image came before a frame header that this function accepts.
    if (marker == 0xDA || marker == 0xD9) return false;
    const size_t afterMarker = at + 2;
    if (data.size() - afterMarker < 2) return false;
    // The big-endian length includes its own two bytes but not the marker. Bytes 00 11 mean 17, so
    // the next marker is 19 bytes after this one.
    const size_t length = size_t{data[afterMarker]} << 8 | data[afterMarker + 1];
    if (length < 2 || length > data.size() - afterMarker) return false;
    // Baseline, extended and progressive Huffman frames. Other frame types are skipped like any
    // segment, so such a file ends in false.
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      if (length < 7) return false;
      // After the length and a precision byte, height comes before width; bytes 04 38 give 1080.
      const int frameH = data[afterMarker + 3] << 8 | data[afterMarker + 4];
      const int frameW = data[afterMarker + 5] << 8 | data[afterMarker + 6];
      return frameH == height && frameW == width;
    }
    at += 2 + length;
  }
}

// Converts full-range YCbCr in 16.16 fixed point, repeating each chroma sample over the pixels
// that share it. xs and ys are the chroma shifts, and an outStride of 0 means tightly packed rows.
void ycbcrToBGRA(const uint8_t* y, int yStride, const uint8_t* cb, const uint8_t* cr, int cStride,
                 int xs, int ys, int width, int height, uint8_t* out, size_t outStride) {
  static_assert(std::endian::native == std::endian::little, "pixels are stored as B, G, R, A");
  if (width <= 0 || height <= 0) return;
  if (outStride == 0) outStride = static_cast<size_t>(width) * 4;
  // The chroma terms of one chroma row, per output column: worked out once
  // and used by every luma row that shares them (two with 4:2:0), so the
  // loop over pixels is plain arithmetic the compiler can widen. 32-bit sums
  // are exact here: at most 255 x 65793 + 127 x 116130, well below 2^31.
  std::vector<int32_t> terms(static_cast<size_t>(width) * 3);
  int32_t* blueTerm = terms.data();
  int32_t* greenTerm = blueTerm + width;
  int32_t* redTerm = greenTerm + width;
  int termsRow = -1;
  for (int row = 0; row < height; ++row) {
    if (row >> ys != termsRow) {
      termsRow = row >> ys;
      const uint8_t* cbRow = cb + static_cast<size_t>(termsRow) * cStride;
      const uint8_t* crRow = cr + static_cast<size_t>(termsRow) * cStride;
      for (int col = 0; col < width; ++col) {
        const int32_t b = int32_t{cbRow[col >> xs]} - 128;
        const int32_t r = int32_t{crRow[col >> xs]} - 128;
        blueTerm[col] = 116130 * b;
        greenTerm[col] = -22554 * b - 46802 * r;
        redTerm[col] = 91881 * r;
      }
    }
    const uint8_t* yRow = y + static_cast<size_t>(row) * yStride;
    uint8_t* o = out + static_cast<size_t>(row) * outStride;
    for (int col = 0; col < width; ++col) {
      // 65793 is 65536 + 257, so with neutral chroma every luma value from 0 to 255 comes out
      // unchanged. Strong colours can leave the range: luma 100 with Cr 255 gives red 278, which
      // Clamp cuts to 255.
      const int32_t luma = int32_t{yRow[col]} * 65793;
      const uint32_t pixel = uint32_t{Clamp((luma + blueTerm[col]) >> 16)} |
                             uint32_t{Clamp((luma + greenTerm[col]) >> 16)} << 8 |
                             uint32_t{Clamp((luma + redTerm[col]) >> 16)} << 16 | 0xFF000000u;
      // memcpy puts no alignment demand on the output buffer.
      std::memcpy(o + static_cast<size_t>(col) * 4, &pixel, 4);
    }
  }
}

}  // namespace velto::rtc
