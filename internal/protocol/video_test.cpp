/*
 * These tests pin the video framing from both ends: the header checks and their order, the exact
 * wire bytes, the cutting of a tile into messages and the joining of messages back into a tile.
 * Most start from one valid header and change a few fields, so an expected error can be traced to
 * the change. Faulty headers reach the parser through a hand-written encoder, because the real one
 * refuses them. The reassembler is fed hand-built chunks for its error paths and the cutter's own
 * output for the round trip.
 */
#include "internal/protocol/video.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::protocol {
namespace {

// A delta tile in the second row of a 1920x1080 canvas, one chunk.
Header validHeader() {
  // The fields agree with each other: index 9 is row 1 * 8 + column 1, a tile of the 8x6 grid is
  // 1920 / 8 = 240 by 1080 / 6 = 180, and its corner is therefore at 240, 180. Keep them
  // consistent, since the tables below expect this header to pass unchanged.
  Header h;
  h.Flags = kFlagLastTile;
  h.TileIdx = 9;
  // Four different bytes, so a wrong byte order shows in the wire layout test.
  h.FrameID = 0x01020304;
  h.CanvasW = 1920;
  h.CanvasH = 1080;
  h.X = 240;
  h.Y = 180;
  h.W = 240;
  h.H = 180;
  h.ChunkIdx = 0;
  h.ChunkCount = 1;
  return h;
}

// A byte pattern that does not repeat from chunk to chunk. i * 31 alone would repeat every 256
// bytes; i / 251 shifts it, so byte 0 is 0 and byte 256 is 1. The second chunk starts at byte
// 15000 with (465000 + 59) mod 256 = 163, so swapped or repeated chunks would change the joined
// bytes.
std::vector<uint8_t> jpegOfSize(size_t size) {
  std::vector<uint8_t> jpeg(size);
  for (size_t i = 0; i < size; ++i) jpeg[i] = static_cast<uint8_t>(i * 31 + i / 251);
  return jpeg;
}

// The wire bytes of any header, valid or not, written independently of
// MarshalBinary so the parser's checks can be fed every fault.
std::vector<uint8_t> rawHeader(const Header& h) {
  // Low byte first: 1920 is 0x0780 and goes out as 80 07.
  auto le16 = [](std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  std::vector<uint8_t> out = {'V', 'E', h.Flags, h.TileIdx};
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(h.FrameID >> (8 * i)));
  // The order of this list is the wire order of offsets 8 to 19; moving a name moves its field.
  for (uint16_t v : {h.CanvasW, h.CanvasH, h.X, h.Y, h.W, h.H}) le16(out, v);
  out.push_back(h.ChunkIdx);
  out.push_back(h.ChunkCount);
  return out;
}

// Success becomes the empty string, so a table can hold one expected text for both outcomes.
std::string errorText(const base::Error& err) { return err ? err.Message() : ""; }

// Several cases carry two or more faults at once. The message that comes back then shows which
// check ran first: flags, chunk position, empty sizes, canvas bounds, grid index, full frame.
TEST(VideoHeader, ValidationChecksRunInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(Header&);
    const char* want;
  };
  // The edge cases sit one pixel apart. With a 240 wide tile, X 1680 ends at 1920 and passes,
  // while X 1681 ends at 1921 and fails; with a height of 180, Y 901 ends at 1081, one row below
  // the canvas.
  const Case cases[] = {
      {"valid delta tile", [](Header&) {}, ""},
      {"unknown flag bit", [](Header& h) { h.Flags = 4; }, "unknown frame flags"},
      {"unknown flag wins over every other fault",
       [](Header& h) {
         // 0x85 sets bits 0x80 and 4, which are unknown, next to the known full-frame bit 1; a
         // known bit must not excuse the others.
         h.Flags = 0x85;
         h.ChunkCount = 0;
         h.CanvasW = 0;
         h.TileIdx = 200;
       },
       "unknown frame flags"},
      {"chunk count zero", [](Header& h) { h.ChunkCount = 0; }, "invalid chunk index/count"},
      {"chunk index equal to count",
       [](Header& h) {
         // Indexes count from 0, so the last valid one of 3 chunks is 2.
         h.ChunkIdx = 3;
         h.ChunkCount = 3;
       },
       "invalid chunk index/count"},
      {"chunk fault before empty tile",
       [](Header& h) {
         h.ChunkCount = 0;
         h.W = 0;
       },
       "invalid chunk index/count"},
      {"zero canvas width", [](Header& h) { h.CanvasW = 0; }, "empty canvas or tile"},
      {"zero canvas height", [](Header& h) { h.CanvasH = 0; }, "empty canvas or tile"},
      {"zero tile width", [](Header& h) { h.W = 0; }, "empty canvas or tile"},
      {"zero tile height", [](Header& h) { h.H = 0; }, "empty canvas or tile"},
      {"empty fault before outside fault",
       [](Header& h) {
         h.H = 0;
         h.X = 5000;
       },
       "empty canvas or tile"},
      {"tile past right edge", [](Header& h) { h.X = 1681; }, "tile outside canvas"},
      {"tile touching right edge", [](Header& h) { h.X = 1680; }, ""},
      {"tile past bottom edge", [](Header& h) { h.Y = 901; }, "tile outside canvas"},
      {"sum that would wrap in 16 bits",
       [](Header& h) {
         // The true right edge is 66000. Kept in 16 bits it would wrap to 464 and seem to lie
         // inside the 65535 wide canvas, so the check has to add in a wider type.
         h.CanvasW = 65535;
         h.X = 65000;
         h.W = 1000;
       },
       "tile outside canvas"},
      {"outside fault before grid fault",
       [](Header& h) {
         // 1000 + 180 = 1180 is below the canvas, and 48 is one past the last grid index; the
         // bounds error must win.
         h.Y = 1000;
         h.TileIdx = 48;
       },
       "tile outside canvas"},
      {"last tile index", [](Header& h) { h.TileIdx = 47; }, ""},
      {"tile index 48", [](Header& h) { h.TileIdx = 48; }, "tile index outside 8x6 grid"},
      {"grid fault before full-frame fault",
       [](Header& h) {
         h.TileIdx = 255;
         h.Flags = kFlagFullFrame;
       },
       "tile index outside 8x6 grid"},
      {"full frame covering the canvas, closing the frame",
       [](Header& h) {
         // The one accepted form of a full frame here: both flags, index 0, corner at the origin
         // and the size of the canvas.
         h.Flags = kFlagFullFrame | kFlagLastTile;
         h.TileIdx = 0;
         h.X = h.Y = 0;
         h.W = 1920;
         h.H = 1080;
       },
       ""},
      {"full frame without the last-tile flag",
       [](Header& h) {
         // Same geometry as the accepted case above, so the missing last-tile flag alone causes
         // the refusal.
         h.Flags = kFlagFullFrame;
         h.TileIdx = 0;
         h.X = h.Y = 0;
         h.W = 1920;
         h.H = 1080;
       },
       "invalid full-frame tile"},
      {"full frame not covering the canvas",
       [](Header& h) { h.Flags = kFlagFullFrame | kFlagLastTile; }, "invalid full-frame tile"},
      {"full frame one pixel short",
       [](Header& h) {
         h.Flags = kFlagFullFrame | kFlagLastTile;
         h.X = h.Y = 0;
         h.W = 1920;
         h.H = 1079;
       },
       "invalid full-frame tile"},
  };
  for (const Case& c : cases) {
    // A fresh header for each case, so no change leaks into the next one.
    Header h = validHeader();
    c.change(h);
    EXPECT_EQ(errorText(h.validate()), c.want) << c.name;
    // The receiver runs the same checks on the wire bytes.
    auto parsed = ParseHeader(rawHeader(h));
    EXPECT_EQ(parsed.ok() ? "" : parsed.error().Message(), c.want) << c.name << " (parsed)";
  }
}

TEST(VideoHeader, WireLayoutIsLittleEndianAtFixedOffsets) {
  Header h = validHeader();
  // Index and count differ, so swapping the two bytes would be noticed.
  h.ChunkIdx = 1;
  h.ChunkCount = 2;
  auto bytes = h.MarshalBinary();
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  // Written out by hand rather than computed, so that an error shared by encoder and parser cannot
  // hide. 1080 is 0x0438 and appears as 38 04.
  const std::array<uint8_t, 22> want = {
      'V',  'E',               // magic
      0x02,                    // flags
      0x09,                    // tile index
      0x04, 0x03, 0x02, 0x01,  // frame ID
      0x80, 0x07, 0x38, 0x04,  // canvas 1920 x 1080
      0xF0, 0x00, 0xB4, 0x00,  // x 240, y 180
      0xF0, 0x00, 0xB4, 0x00,  // w 240, h 180
      0x01, 0x02,              // chunk 1 of 2
  };
  EXPECT_EQ(*bytes, want);

  // Trailing bytes are payload and not looked at by the header parser.
  std::vector<uint8_t> message(want.begin(), want.end());
  message.push_back(0xFF);
  auto parsed = ParseHeader(message);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  // Compares every field, which makes this a full round trip through encoder and parser.
  EXPECT_EQ(*parsed, h);
}

TEST(VideoHeader, MarshalRefusesAnInvalidHeader) {
  Header h = validHeader();
  // The first index past the grid, whose 48 tiles are numbered 0 to 47.
  h.TileIdx = 48;
  auto bytes = h.MarshalBinary();
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().Message(), "tile index outside 8x6 grid");
}

TEST(VideoHeader, ParseRejectsShortWrongAndInconsistentHeaders) {
  std::vector<uint8_t> good(kVideoHeaderSize);
  {
    auto bytes = validHeader().MarshalBinary();
    ASSERT_TRUE(bytes.ok());
    std::copy(bytes->begin(), bytes->end(), good.begin());
  }
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
    const char* want;
  };
  // Three of the rows start as copies of the good header and are damaged below by their position
  // in this table, so a row added or moved must keep those indexes in step.
  std::vector<Case> cases = {
      {"empty", {}, "short video header"},
      {"21 bytes", std::vector<uint8_t>(good.begin(), good.end() - 1), "short video header"},
      {"magic reversed", good, "invalid video magic"},
      {"lower-case magic", good, "invalid video magic"},
      {"chunk count zero", good, "invalid chunk index/count"},
      {"header alone is fine for the parser", good, ""},
  };
  std::swap(cases[2].message[0], cases[2].message[1]);
  cases[3].message[0] = 'v';
  // Offset 21 is ChunkCount, the last header byte.
  cases[4].message[21] = 0;
  for (const Case& c : cases) {
    auto parsed = ParseHeader(c.message);
    EXPECT_EQ(parsed.ok() ? "" : parsed.error().Message(), c.want) << c.name;
  }
}

TEST(ChunkTile, CutsAtFifteenThousandBytes) {
  struct Case {
    size_t jpegSize;
    size_t wantMessages;
    size_t wantLastPayload;
  };
  // The sizes lie on both sides of each limit: 15000 fills one chunk and 15001 needs a second with
  // 1 byte. 255 chunks of 15000 give kMaxTileBytes; one byte more would need 256 chunks, which the
  // one-byte ChunkCount cannot express, so no message comes back.
  const Case cases[] = {
      {1, 1, 1},         {14999, 1, 14999},           {15000, 1, 15000}, {15001, 2, 1},
      {30000, 2, 15000}, {kMaxTileBytes, 255, 15000}, {0, 0, 0},         {kMaxTileBytes + 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jpegSize);
    const std::vector<uint8_t> jpeg = jpegOfSize(c.jpegSize);
    Header h = validHeader();
    h.ChunkIdx = 7;  // overwritten by ChunkTile
    h.ChunkCount = 9;
    auto messages = ChunkTile(jpeg, h);
    ASSERT_EQ(messages.size(), c.wantMessages);
    // The refused sizes end here; back() below needs at least one message.
    if (messages.empty()) continue;
    EXPECT_EQ(messages.back().size(), kVideoHeaderSize + c.wantLastPayload);

    std::vector<uint8_t> joined;
    for (size_t i = 0; i < messages.size(); ++i) {
      auto parsed = ParseHeader(messages[i]);
      ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
      EXPECT_EQ(parsed->ChunkIdx, i);
      EXPECT_EQ(parsed->ChunkCount, messages.size());
      // Puts the caller's chunk position back into the parsed header, so the comparison covers
      // exactly the fields that must pass through unchanged.
      Header rest = *parsed;
      rest.ChunkIdx = h.ChunkIdx;
      rest.ChunkCount = h.ChunkCount;
      EXPECT_EQ(rest, h) << "chunk " << i << " changed a field it does not own";
      // Only the last message may be shorter than a full chunk.
      if (i + 1 < messages.size()) {
        EXPECT_EQ(messages[i].size(), kVideoHeaderSize + kMaxChunkPayload);
      }
      joined.insert(joined.end(), messages[i].begin() + kVideoHeaderSize, messages[i].end());
    }
    EXPECT_EQ(joined, jpeg);
  }
}

TEST(ChunkTile, InvalidHeaderGivesNoMessages) {
  Header h = validHeader();
  // 1900 + 240 = 2140 is beyond 1920. The JPEG itself is of a size that could be framed, so the
  // empty result comes from the header.
  h.X = 1900;  // reaches past the canvas
  EXPECT_TRUE(ChunkTile(jpegOfSize(40000), h).empty());
}

// One chunk message of a tile: header fields from validHeader() with the
// given chunk position, a payload of the given size filled with fill.
std::vector<uint8_t> chunk(uint8_t index, uint8_t count, size_t payload, uint8_t fill = 0xAB,
                           uint32_t frame = 0x01020304) {
  Header h = validHeader();
  h.ChunkIdx = index;
  h.ChunkCount = count;
  h.FrameID = frame;
  // Encoding validates the header, so callers must pass an index below count.
  auto bytes = h.MarshalBinary();
  EXPECT_TRUE(bytes.ok());
  std::vector<uint8_t> message(bytes->begin(), bytes->end());
  // The size is not limited here: 0 leaves a bare header and 15001 exceeds the chunk limit, both
  // needed to provoke Push's payload check.
  message.insert(message.end(), payload, fill);
  return message;
}

TEST(TileReassembler, JoinsAndRejectsChunkSequences) {
  // One step: a message and what Push must answer: "" for not complete yet,
  // "tile:N" for a complete tile of N bytes, otherwise the error text.
  struct Step {
    std::vector<uint8_t> message;
    std::string want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::string outOfOrder = "out-of-order video chunk";
  // The steps of a case build on each other. After an error the table often sends a chunk that
  // would have fitted the old tile; its refusal as out of order proves that the partial tile is
  // gone. In the restart case the result is 20 + 5 = 25 bytes, so the 20 bytes joined before the
  // new chunk 0 were dropped.
  const std::vector<Case> cases = {
      {"one-byte tile completes at once", {{chunk(0, 1, 1), "tile:1"}}},
      {"three chunks in order",
       {{chunk(0, 3, 15000), ""}, {chunk(1, 3, 15000), ""}, {chunk(2, 3, 7), "tile:30007"}}},
      {"short non-final chunks are joined as they come",
       {{chunk(0, 2, 100), ""}, {chunk(1, 2, 50), "tile:150"}}},
      {"repeated chunk, then the rest: both refused after the reset",
       {{chunk(0, 3, 10), ""},
        {chunk(1, 3, 10), ""},
        {chunk(1, 3, 10), outOfOrder},
        {chunk(2, 3, 10), outOfOrder}}},
      {"no tile started", {{chunk(1, 2, 10), outOfOrder}}},
      {"skipped chunk", {{chunk(0, 3, 10), ""}, {chunk(2, 3, 10), outOfOrder}}},
      {"new chunk 0 drops the partial tile silently",
       {{chunk(0, 3, 10, 0x01), ""},
        {chunk(1, 3, 10, 0x01), ""},
        {chunk(0, 2, 20, 0x02), ""},
        {chunk(1, 2, 5, 0x02), "tile:25"}}},
      {"frame changes between chunks",
       {{chunk(0, 2, 10), ""},
        {chunk(1, 2, 10, 0xAB, 99), "inconsistent tile headers"},
        {chunk(1, 2, 10), outOfOrder}}},
      {"chunk count changes between chunks",
       {{chunk(0, 3, 10), ""}, {chunk(1, 2, 10), "inconsistent tile headers"}}},
      {"header without payload",
       {{chunk(0, 2, 10), ""},
        {chunk(1, 2, 0), "invalid video chunk payload size"},
        {chunk(1, 2, 10), outOfOrder}}},
      {"payload above the chunk limit", {{chunk(0, 1, 15001), "invalid video chunk payload size"}}},
      {"broken message resets a partial tile",
       {{chunk(0, 2, 10), ""},
        {std::vector<uint8_t>(10, 'V'), "short video header"},
        {chunk(1, 2, 10), outOfOrder}}},
      {"idle again after a complete tile",
       {{chunk(0, 2, 10), ""}, {chunk(1, 2, 10), "tile:20"}, {chunk(1, 2, 10), outOfOrder}}},
      {"recovers at the next chunk 0 after an error",
       {{chunk(1, 2, 10), outOfOrder}, {chunk(0, 2, 10), ""}, {chunk(1, 2, 10), "tile:20"}}},
  };
  for (const Case& c : cases) {
    // One reassembler per case, kept for all its steps, because the state between pushes is what
    // is tested.
    TileReassembler reassembler;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      auto got = reassembler.Push(c.steps[i].message);
      std::string text;
      if (!got.ok()) {
        text = got.error().Message();
      } else if (got->has_value()) {
        // Only the length is compared here; the contents are checked by the next test.
        text = "tile:" + std::to_string((*got)->Payload.size());
      }
      EXPECT_EQ(text, c.steps[i].want) << c.name << ", step " << i;
    }
  }
}

TEST(TileReassembler, HandsBackChunkZerosHeaderAndTheWholeJPEG) {
  // 30123 bytes: two full chunks and one of 123.
  const std::vector<uint8_t> jpeg = jpegOfSize(2 * kMaxChunkPayload + 123);
  Header h = validHeader();
  auto messages = ChunkTile(jpeg, h);
  ASSERT_EQ(messages.size(), 3u);

  TileReassembler reassembler;
  // The second round sends the same messages with the same frame ID, so a finished tile must leave
  // nothing behind that blocks a repeat.
  for (int round = 0; round < 2; ++round) {  // the reassembler is reusable
    std::optional<CompleteTile> tile;
    for (const auto& message : messages) {
      auto got = reassembler.Push(message);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      if (got->has_value()) tile = std::move(**got);
    }
    ASSERT_TRUE(tile.has_value());
    // h still has the chunk count 1 it was made with; the returned header is that of chunk 0 of 3.
    h.ChunkIdx = 0;
    h.ChunkCount = 3;
    EXPECT_EQ(tile->TileHeader, h);
    EXPECT_EQ(tile->Payload, jpeg);
  }
}

TEST(TileReassembler, ResetForgetsAPartialTile) {
  TileReassembler reassembler;
  ASSERT_TRUE(reassembler.Push(chunk(0, 2, 10)).ok());
  reassembler.Reset();
  // Without the Reset this chunk would complete the tile.
  auto got = reassembler.Push(chunk(1, 2, 10));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "out-of-order video chunk");
}

}  // namespace
}  // namespace velto::protocol
