// The receiver's side of the "video" channel: header parsing and tile
// reassembly over a stream of messages, and the controller's frame assembly
// (ordering, size limits, JPEG checks and decoding) over the same stream.
//
// Input: messages one after another, each a 2-byte little-endian length
// (taken modulo 15,100, so over-long chunks occur as well as full ones)
// followed by that many bytes, fewer for the last.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/protocol/video.h"
#include "internal/rtc/controller/frame_assembler.h"

using namespace velto::protocol;
using velto::rtc::FrameAssembler;

namespace {

struct Canvas {
  int width = 0;
  int height = 0;
  uint64_t seq = 0;
};

// Reads the canvas, touching its last byte so that a canvas smaller than its
// announced size is caught.
Canvas readCanvas(const FrameAssembler& assembler) {
  Canvas canvas;
  assembler.ReadFrameWithSeq([&](const uint8_t* bgra, int width, int height, uint64_t seq) {
    canvas = {width, height, seq};
    FUZZ_CHECK((width == 0) == (height == 0));
    if (width > 0) {
      const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
      volatile uint8_t last = bgra[bytes - 1];
      (void)last;
    }
  });
  // Whatever the host announced, the controller holds no more than this.
  FUZZ_CHECK(canvas.width <= velto::rtc::kMaxCanvasSide);
  FUZZ_CHECK(canvas.height <= velto::rtc::kMaxCanvasSide);
  FUZZ_CHECK(uint64_t(canvas.width) * uint64_t(canvas.height) <= velto::rtc::kMaxCanvasPixels);
  return canvas;
}

constexpr size_t kLengthModulus = kVideoHeaderSize + kMaxChunkPayload + 78;

void checkHeader(std::span<const uint8_t> message) {
  auto header = ParseHeader(message);
  if (!header.ok()) return;
  // A header the parser accepts is one the sender can write, byte for byte.
  auto wire = header->MarshalBinary();
  FUZZ_CHECK(wire.ok());
  FUZZ_CHECK(std::equal(wire->begin(), wire->end(), message.begin()));
}

void checkTile(const CompleteTile& tile) {
  const Header& h = tile.TileHeader;
  FUZZ_CHECK(!h.validate());
  FUZZ_CHECK(h.ChunkIdx == 0);
  FUZZ_CHECK(!tile.Payload.empty());
  FUZZ_CHECK(tile.Payload.size() <= size_t{h.ChunkCount} * kMaxChunkPayload);
  FUZZ_CHECK(tile.Payload.size() <= kMaxTileBytes);

  // What was received can be sent again and comes back unchanged.
  auto messages = ChunkTile(tile.Payload, h);
  FUZZ_CHECK(!messages.empty());
  TileReassembler again;
  for (size_t i = 0; i < messages.size(); ++i) {
    auto got = again.Push(messages[i]);
    FUZZ_CHECK(got.ok());
    FUZZ_CHECK(got->has_value() == (i + 1 == messages.size()));
    if (got->has_value()) {
      FUZZ_CHECK((*got)->Payload == tile.Payload);
      Header sent = h;
      sent.ChunkCount = static_cast<uint8_t>(messages.size());
      FUZZ_CHECK((*got)->TileHeader == sent);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TileReassembler reassembler;
  // A shown frame has the size of the canvas it was applied to.
  FrameAssembler assembler([&assembler](int width, int height) {
    Canvas canvas = readCanvas(assembler);
    FUZZ_CHECK(canvas.width == width && canvas.height == height);
  });
  Canvas before;
  size_t pos = 0;
  while (pos + 2 <= size) {
    size_t length = (data[pos] | (size_t{data[pos + 1]} << 8)) % kLengthModulus;
    pos += 2;
    length = std::min(length, size - pos);
    // A copy of exactly the message's size, so reads past it are caught.
    const std::vector<uint8_t> message(data + pos, data + pos + length);
    pos += length;

    checkHeader(message);
    auto pushed = reassembler.Push(message);
    if (pushed.ok() && pushed->has_value()) checkTile(**pushed);

    // A message applies at most one tile; a refused one changes nothing.
    const bool refused = static_cast<bool>(assembler.receiveVideo(message));
    Canvas after = readCanvas(assembler);
    FUZZ_CHECK(after.seq == before.seq || (!refused && after.seq == before.seq + 1));
    before = after;
  }
  return 0;
}
