// Framing of the "video" data channel: every JPEG tile is cut into chunks of
// at most 15,000 bytes, each sent as one binary message behind a 22-byte
// little-endian header that repeats everything needed to check it alone.
//
//   offset 0 "VE", 2 Flags, 3 TileIdx, 4 FrameID (4), 8 CanvasW, 10 CanvasH,
//   12 X, 14 Y, 16 W, 18 H (2 each), 20 ChunkIdx, 21 ChunkCount, 22 payload
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace velto::protocol {

inline constexpr size_t kVideoHeaderSize = 22;
inline constexpr size_t kMaxChunkPayload = 15000;
inline constexpr size_t kMaxChunksPerTile = 255;
inline constexpr size_t kMaxTileBytes = kMaxChunkPayload * kMaxChunksPerTile;  // 3,825,000
inline constexpr int kTileColumns = 8;
inline constexpr int kTileRows = 6;
inline constexpr int kTileCount = kTileColumns * kTileRows;  // 48

// Header flags; no other bit may be set.
inline constexpr uint8_t kFlagFullFrame = 1;  // a complete picture covering the canvas
inline constexpr uint8_t kFlagLastTile = 2;   // closes its frame: show the picture

struct Header {
  uint8_t Flags = 0;
  uint8_t TileIdx = 0;  // row * 8 + column; 0 for a full frame
  uint32_t FrameID = 0;
  uint16_t CanvasW = 0;
  uint16_t CanvasH = 0;
  uint16_t X = 0;
  uint16_t Y = 0;
  uint16_t W = 0;
  uint16_t H = 0;
  uint8_t ChunkIdx = 0;
  uint8_t ChunkCount = 0;

  // The consistency checks, in a fixed order; the first failure decides the
  // message.
  base::Error validate() const;

  // The 22 wire bytes of a valid header.
  base::Result<std::array<uint8_t, kVideoHeaderSize>> MarshalBinary() const;

  bool operator==(const Header&) const = default;
};

// Reads and validates the header at the start of a message; bytes after the
// first 22 are not looked at.
base::Result<Header> ParseHeader(std::span<const uint8_t> message);

// Cuts one tile's JPEG into complete wire messages (header plus payload), in
// sending order. header carries every field but ChunkIdx and ChunkCount,
// which are set here. An empty result means the tile cannot be framed: the
// JPEG is empty or above kMaxTileBytes, or the header is invalid.
std::vector<std::vector<uint8_t>> ChunkTile(std::span<const uint8_t> jpeg, Header header);

// A tile joined from its chunks: the header of chunk 0 and the whole JPEG.
struct CompleteTile {
  Header TileHeader;
  std::vector<uint8_t> Payload;
};

// Joins the chunks of one video channel back into tiles. Not safe for
// concurrent use: its owner serialises Push. Any error resets it, so the next
// tile must start again at chunk 0; a new chunk 0 silently drops a partial
// tile. There is no timeout.
class TileReassembler {
 public:
  // An error, nothing yet (tile incomplete), or a complete tile that now
  // belongs to the caller.
  base::Result<std::optional<CompleteTile>> Push(std::span<const uint8_t> message);

  // Forgets any partial tile.
  void Reset();

 private:
  Header header;  // of chunk 0 of the tile being joined
  std::vector<uint8_t> payload;
  uint8_t next = 0;  // ChunkIdx expected next
  bool active = false;
};

}  // namespace velto::protocol
