/*
 * Packs JPEG tiles into video messages and puts them together again. ChunkTile cuts one tile into
 * chunks, each behind a fixed little-endian header; TileReassembler::Push parses each message and
 * appends its payload until the last chunk completes the tile. Header::validate is the shared
 * gate: writing and parsing both pass through it. The reassembler holds one partial tile at a time
 * and needs its chunks in order from 0; a failure discards that tile.
 */
#include "internal/protocol/video.h"

#include <algorithm>
#include <string>

namespace velto::protocol {

using base::Error;

namespace {

constexpr uint8_t kMagic0 = 'V';
constexpr uint8_t kMagic1 = 'E';
// A flag missing from this mask is refused by validate, on sending as well as on receiving.
constexpr uint8_t kKnownFlags = kFlagFullFrame | kFlagLastTile;

// Fixed texts; made once so that every failure of one kind is the same error.
const Error& errShortHeader() {
  static const Error err = Error::New("short video header");
  return err;
}
const Error& errMagic() {
  static const Error err = Error::New("invalid video magic");
  return err;
}
const Error& errFlags() {
  static const Error err = Error::New("unknown frame flags");
  return err;
}
const Error& errChunkIndex() {
  static const Error err = Error::New("invalid chunk index/count");
  return err;
}
const Error& errEmpty() {
  static const Error err = Error::New("empty canvas or tile");
  return err;
}
const Error& errOutside() {
  static const Error err = Error::New("tile outside canvas");
  return err;
}
const Error& errTileIndex() {
  static const Error err = Error::New("tile index outside 8x6 grid");
  return err;
}
const Error& errFullFrame() {
  static const Error err = Error::New("invalid full-frame tile");
  return err;
}
const Error& errPayloadSize() {
  static const Error err = Error::New("invalid video chunk payload size");
  return err;
}
const Error& errOutOfOrder() {
  static const Error err = Error::New("out-of-order video chunk");
  return err;
}
const Error& errInconsistent() {
  static const Error err = Error::New("inconsistent tile headers");
  return err;
}
const Error& errTileTooLarge() {
  static const Error err = Error::New("tile exceeds " + std::to_string(kMaxTileBytes) + " bytes");
  return err;
}

// Low byte first: 0x1234 is stored as 34 12.
void put16(uint8_t* out, uint16_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t get16(const uint8_t* in) { return static_cast<uint16_t>(in[0] | (in[1] << 8)); }

// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t get32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
         (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

// Writes a header that has already been validated.
void writeHeader(const Header& h, uint8_t* out) {
  // ParseHeader reads the same offsets, 0 to 21, so the two must change together.
  out[0] = kMagic0;
  out[1] = kMagic1;
  out[2] = h.Flags;
  out[3] = h.TileIdx;
  put32(out + 4, h.FrameID);
  put16(out + 8, h.CanvasW);
  put16(out + 10, h.CanvasH);
  put16(out + 12, h.X);
  put16(out + 14, h.Y);
  put16(out + 16, h.W);
  put16(out + 18, h.H);
  out[20] = h.ChunkIdx;
  out[21] = h.ChunkCount;
}

// Every field except the chunk's position must repeat chunk 0's.
bool sameTile(const Header& a, const Header& b) {
  return a.Flags == b.Flags && a.TileIdx == b.TileIdx && a.FrameID == b.FrameID &&
         a.CanvasW == b.CanvasW && a.CanvasH == b.CanvasH && a.X == b.X && a.Y == b.Y &&
         a.W == b.W && a.H == b.H && a.ChunkCount == b.ChunkCount;
}

}  // namespace

// The first failed check decides the error. A zero ChunkCount is refused here, which Push relies
// on when it computes ChunkCount - 1.
Error Header::validate() const {
  if ((Flags & ~kKnownFlags) != 0) return errFlags();
  if (ChunkCount == 0 || ChunkIdx >= ChunkCount) return errChunkIndex();
  if (CanvasW == 0 || CanvasH == 0 || W == 0 || H == 0) return errEmpty();
  // 32-bit sums: a 16-bit X + W could wrap around and pass.
  if (uint32_t{X} + W > CanvasW || uint32_t{Y} + H > CanvasH) return errOutside();
  if (TileIdx >= kTileCount) return errTileIndex();
  if ((Flags & kFlagFullFrame) != 0) {
    // A full frame is a single tile, so it must cover the canvas and also be marked as the last.
    bool wholeCanvas = X == 0 && Y == 0 && W == CanvasW && H == CanvasH;
    if (!wholeCanvas || (Flags & kFlagLastTile) == 0) return errFullFrame();
  }
  return Error();
}

base::Result<std::array<uint8_t, kVideoHeaderSize>> Header::MarshalBinary() const {
  if (Error err = validate()) return err;
  std::array<uint8_t, kVideoHeaderSize> out{};
  writeHeader(*this, out.data());
  return out;
}

base::Result<Header> ParseHeader(std::span<const uint8_t> message) {
  // Must come first, as the reads below go up to byte 21. Bytes after the header are left for the
  // caller.
  if (message.size() < kVideoHeaderSize) return errShortHeader();
  const uint8_t* in = message.data();
  if (in[0] != kMagic0 || in[1] != kMagic1) return errMagic();
  Header h;
  h.Flags = in[2];
  h.TileIdx = in[3];
  h.FrameID = get32(in + 4);
  h.CanvasW = get16(in + 8);
  h.CanvasH = get16(in + 10);
  h.X = get16(in + 12);
  h.Y = get16(in + 14);
  h.W = get16(in + 16);
  h.H = get16(in + 18);
  h.ChunkIdx = in[20];
  h.ChunkCount = in[21];
  if (Error err = h.validate()) return err;
  return h;
}

// Takes the header by value and overwrites its chunk fields. An empty list means refusal: no data,
// too much data or an invalid header, with no reason given.
std::vector<std::vector<uint8_t>> ChunkTile(std::span<const uint8_t> jpeg, Header header) {
  if (jpeg.empty() || jpeg.size() > kMaxTileBytes) return {};
  // Rounds up: exactly kMaxChunkPayload bytes make one chunk, one byte more makes two. The count
  // is stored in a single byte, so the size limits must keep it at 255 or less.
  const size_t count = (jpeg.size() + kMaxChunkPayload - 1) / kMaxChunkPayload;
  std::vector<std::vector<uint8_t>> messages;
  messages.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    header.ChunkIdx = static_cast<uint8_t>(i);
    header.ChunkCount = static_cast<uint8_t>(count);
    // An Error is true on failure; the tile is then given up as a whole, not sent in part.
    if (header.validate()) return {};
    const size_t begin = i * kMaxChunkPayload;
    // Only the last chunk can be shorter than kMaxChunkPayload.
    const size_t end = std::min(jpeg.size(), begin + kMaxChunkPayload);
    // One exact-size array per message, so it can be sent as it is.
    std::array<uint8_t, kVideoHeaderSize> wire;
    writeHeader(header, wire.data());
    std::vector<uint8_t> message;
    message.reserve(kVideoHeaderSize + (end - begin));
    message.insert(message.end(), wire.begin(), wire.end());
    message.insert(message.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(begin),
                   jpeg.begin() + static_cast<std::ptrdiff_t>(end));
    messages.push_back(std::move(message));
  }
  return messages;
}

// Has three results: an error, an empty optional while chunks are still due, or the finished tile.
// After an error, later chunks of the same tile are refused until a chunk 0 arrives.
base::Result<std::optional<CompleteTile>> TileReassembler::Push(std::span<const uint8_t> message) {
  base::Result<Header> parsed = ParseHeader(message);
  if (!parsed.ok()) {
    Reset();
    return parsed.error();
  }
  const Header& h = *parsed;
  // Cannot wrap below zero, because ParseHeader has already refused anything shorter than a
  // header.
  const size_t size = message.size() - kVideoHeaderSize;
  if (size == 0 || size > kMaxChunkPayload) {
    Reset();
    return errPayloadSize();
  }
  if (h.ChunkIdx == 0) {
    // Chunk 0 always starts a new tile; a partial one is abandoned because
    // its remaining chunks can no longer be told apart from the new tile's.
    header = h;
    next = 0;
    payload = std::vector<uint8_t>();
    // Enough for a tile cut by ChunkTile, whose first chunk is its largest. For other sizes this
    // is just a starting guess and the vector grows.
    payload.reserve(size * h.ChunkCount);
    active = true;
  }
  // With next at 2, a repeated chunk 1 and a skip to chunk 3 both end the tile. Chunk 0 passes,
  // since the block above has just set next to 0.
  if (!active || h.ChunkIdx != next) {
    Reset();
    return errOutOfOrder();
  }
  if (!sameTile(h, header)) {
    Reset();
    return errInconsistent();
  }
  payload.insert(payload.end(), message.begin() + kVideoHeaderSize, message.end());
  // Checked after appending, so the buffer exceeds the limit by at most one chunk before it is
  // dropped.
  if (payload.size() > kMaxTileBytes) {
    Reset();
    return errTileTooLarge();
  }
  if (h.ChunkIdx == h.ChunkCount - 1) {
    // Has to be built before Reset, which clears both header and payload. A tile with one chunk
    // gets here on its first Push.
    CompleteTile tile{header, std::move(payload)};
    Reset();
    return std::optional<CompleteTile>(std::move(tile));
  }
  ++next;
  return std::optional<CompleteTile>();
}

void TileReassembler::Reset() {
  header = Header();
  // Assigning a new vector gives up the old buffer, where clear() would keep its capacity.
  payload = std::vector<uint8_t>();
  next = 0;
  active = false;
}

}  // namespace velto::protocol
