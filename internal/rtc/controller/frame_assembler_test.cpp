/*
 * Sends the assembler real wire messages, cut by the protocol's own ChunkTile from JPEGs that are
 * mostly encoded on the spot, and checks the error text, canvas pixels, tile count and changed
 * rectangles that come back. Tile builds the messages, Push delivers them in order, and At,
 * ChangesSince and the reader callbacks look at the outcome. An assembler remembers the last
 * frame, the last tile and the baseline between pushes, so the order of pushes and the frame
 * numbers matter within a test. The header scan and the colour conversion are also called
 * directly, with small inputs and exact results.
 */
#include "internal/rtc/controller/frame_assembler.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "internal/protocol/jpeg_bands.h"
#include "internal/rtc/testing/jpeg.h"

namespace velto::rtc {
namespace {

using protocol::Header;
using protocol::kFlagFullFrame;
using protocol::kFlagLastTile;
using testing::FlatJPEG;

// The wire messages of one tile.
std::vector<std::vector<uint8_t>> Tile(uint32_t frame, uint8_t index, uint8_t flags, uint16_t cw,
                                       uint16_t ch, uint16_t x, uint16_t y, uint16_t w, uint16_t h,
                                       const std::vector<uint8_t>& jpeg) {
  // Nothing here compares w x h with the JPEG's own size, so a test can declare a tile that its
  // picture contradicts.
  Header header{.Flags = flags,
                .TileIdx = index,
                .FrameID = frame,
                .CanvasW = cw,
                .CanvasH = ch,
                .X = x,
                .Y = y,
                .W = w,
                .H = h};
  auto messages = protocol::ChunkTile(jpeg, header);
  // With no messages Push would send nothing and return "", which a test would take for success.
  EXPECT_FALSE(messages.empty());
  return messages;
}

// Pushes every message of a tile; returns the last result's text ("" for none).
std::string Push(FrameAssembler& assembler, const std::vector<std::vector<uint8_t>>& messages) {
  base::Error err;
  // Sending goes on after an error and each result replaces the one before, so a rejection is seen
  // only when the last message reports it.
  for (const auto& m : messages) err = assembler.receiveVideo(m);
  return err.Message();
}

// Channels in the canvas's byte order, blue first; the alpha byte is left out.
struct Pixel {
  int b, g, r;
};

// Copies the three bytes while the callback runs, because the canvas pointer may not be kept. x
// and y must lie inside the canvas; nothing checks them.
Pixel At(const FrameAssembler& assembler, int x, int y) {
  Pixel p{};
  assembler.ReadFrame([&](const uint8_t* bgra, int width, int) {
    // Rows have no padding, so the offset follows from the width alone: (20, 20) on a 64 pixel
    // wide canvas is byte (20 * 64 + 20) * 4 = 5200.
    const uint8_t* px = bgra + (static_cast<size_t>(y) * width + x) * 4;
    p = {px[0], px[1], px[2]};
  });
  return p;
}

// JPEG is lossy and the colour conversion rounds, so even a flat colour may come back slightly
// off; 3 steps per channel are allowed.
bool Near(Pixel p, int b, int g, int r) {
  return std::abs(p.b - b) <= 3 && std::abs(p.g - g) <= 3 && std::abs(p.r - r) <= 3;
}

// The members are public because the step lambdas in OrderingRules reach them through a
// FrameAssemblerTest&, which a derived test class may not do with protected ones.
class FrameAssemblerTest : public ::testing::Test {
 public:
  // A 64x48 canvas: full frames are white, delta tiles (16x16) red.
  const std::vector<uint8_t> full = FlatJPEG(64, 48, 255, 255, 255);
  const std::vector<uint8_t> delta = FlatJPEG(16, 16, 0, 0, 255);

  // One tile carrying both flags opens and closes its frame at once, so a single push makes the
  // baseline whole.
  std::vector<std::vector<uint8_t>> FullFrame(uint32_t frame) {
    return Tile(frame, 0, kFlagFullFrame | kFlagLastTile, 64, 48, 0, 0, 64, 48, full);
  }
  // Places tiles on a grid of 4 columns: index 5 gives column 1, row 1, so (16, 16). Indexes 0 to
  // 11 fit the 64x48 canvas; 12 would start at y = 48, below it. The canvas's own grid cells are
  // 8x8, and 16x16 tiles pass only thanks to kTileCellMargin, which raises the limit to 24x24.
  std::vector<std::vector<uint8_t>> Delta(uint32_t frame, uint8_t index, bool last) {
    return Tile(frame, index, last ? kFlagLastTile : 0, 64, 48, 16 * (index % 4), 16 * (index / 4),
                16, 16, delta);
  }
};

TEST_F(FrameAssemblerTest, OrderingRules) {
  struct Step {
    const char* what;
    // Builds the messages when the step is played, from the fixture handed in, so the lambdas in
    // the table need no captures.
    std::function<std::vector<std::vector<uint8_t>>(FrameAssemblerTest&)> tile;
    std::string error;
  };
  // Tile numbers must grow but may skip: frame 3 of the first row goes from tile 1 to tile 5. In
  // "lost last tile" frame 2 never closes, so some of its tiles may be missing and the delta of
  // frame 3 is refused. In "frame IDs wrap" the ID after 4294967295 is 0, which a plain less-than
  // comparison would take for an older frame.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"delta before any full frame",
       {{"delta", [](auto& t) { return t.Delta(1, 1, true); },
         "delta tile requires a complete baseline"},
        {"full", [](auto& t) { return t.FullFrame(2); }, ""},
        {"delta of next frame", [](auto& t) { return t.Delta(3, 1, false); }, ""},
        {"later delta", [](auto& t) { return t.Delta(3, 5, true); }, ""}}},
      {"tiles of one frame must increase",
       {{"full", [](auto& t) { return t.FullFrame(1); }, ""},
        {"tile 3", [](auto& t) { return t.Delta(2, 3, false); }, ""},
        {"tile 2", [](auto& t) { return t.Delta(2, 2, false); }, "stale or duplicate video tile"},
        {"after the error only a full frame", [](auto& t) { return t.Delta(3, 1, true); },
         "delta tile requires a complete baseline"}}},
      {"repeated tile index",
       {{"full", [](auto& t) { return t.FullFrame(1); }, ""},
        {"tile 3", [](auto& t) { return t.Delta(2, 3, false); }, ""},
        {"tile 3 again", [](auto& t) { return t.Delta(2, 3, false); },
         "stale or duplicate video tile"}}},
      {"tile after the frame closed",
       {{"full", [](auto& t) { return t.FullFrame(1); }, ""},
        {"closing tile", [](auto& t) { return t.Delta(2, 3, true); }, ""},
        {"late tile", [](auto& t) { return t.Delta(2, 4, false); },
         "stale or duplicate video tile"}}},
      {"older frame",
       {{"full", [](auto& t) { return t.FullFrame(5); }, ""},
        {"frame 4", [](auto& t) { return t.Delta(4, 1, true); }, "stale or duplicate video tile"}}},
      {"lost last tile",
       {{"full", [](auto& t) { return t.FullFrame(1); }, ""},
        {"open frame 2", [](auto& t) { return t.Delta(2, 1, false); }, ""},
        {"frame 3 delta", [](auto& t) { return t.Delta(3, 2, true); },
         "delta tile requires a complete baseline"},
        {"full frame heals", [](auto& t) { return t.FullFrame(4); }, ""}}},
      {"frame IDs wrap",
       {{"full", [](auto& t) { return t.FullFrame(4294967295u); }, ""},
        {"frame 0", [](auto& t) { return t.Delta(0, 1, true); }, ""}}},
  };
  for (Case& c : cases) {
    // Each row starts with a fresh assembler, since a frame number or a lost baseline left by the
    // row before would change the answers.
    FrameAssembler assembler;
    for (Step& step : c.steps) {
      EXPECT_EQ(Push(assembler, step.tile(*this)), step.error) << c.name << ": " << step.what;
    }
  }
}

TEST_F(FrameAssemblerTest, AppliesTilesIntoTheCanvasAndCountsThem) {
  std::vector<std::pair<int, int>> frames;
  // The callback runs inside receiveVideo, so frames is up to date as soon as Push returns and
  // needs no lock.
  FrameAssembler assembler([&](int w, int h) { frames.emplace_back(w, h); });
  ASSERT_EQ(Push(assembler, FullFrame(1)), "");
  EXPECT_TRUE(Near(At(assembler, 20, 20), 255, 255, 255));
  ASSERT_EQ(Push(assembler, Delta(2, 5, false)), "");  // column 1, row 1: (16..31, 16..31)
  EXPECT_TRUE(frames.size() == 1) << "no frame callback before the last tile";
  ASSERT_EQ(Push(assembler, Delta(2, 6, true)), "");
  // Tile 5 covers columns 16 to 31 and tile 6 columns 32 to 47, both in rows 16 to 31, so these
  // two points show that each landed in its own place.
  EXPECT_TRUE(Near(At(assembler, 20, 20), 0, 0, 255));
  EXPECT_TRUE(Near(At(assembler, 40, 20), 0, 0, 255));
  EXPECT_TRUE(Near(At(assembler, 5, 5), 255, 255, 255)) << "untouched area keeps its pixels";
  // Both entries hold the canvas size, although the second frame consisted of 16x16 tiles only.
  EXPECT_EQ(frames, (std::vector<std::pair<int, int>>{{64, 48}, {64, 48}}));

  uint64_t seq = 0;
  int width = 0, height = 0;
  assembler.ReadFrameWithSeq([&](const uint8_t*, int w, int h, uint64_t s) {
    seq = s;
    width = w;
    height = h;
  });
  EXPECT_EQ(seq, 3u) << "one per applied tile";
  EXPECT_EQ(width, 64);
  EXPECT_EQ(height, 48);
  // Tile 6 closed frame 2, so tile 7 is refused even though its number is higher.
  EXPECT_NE(Push(assembler, Delta(2, 7, true)), "");
  assembler.ReadFrameWithSeq([&](const uint8_t*, int, int, uint64_t s) { seq = s; });
  EXPECT_EQ(seq, 3u) << "a rejected tile changes nothing";
}

// What ReadFrameChanges reports since a sequence number: the rectangles, or
// nothing with all set.
struct Changes {
  // Each rectangle is kept as {x, y, w, h} in a plain vector, because CanvasRect has no operator==
  // for EXPECT_EQ to use.
  std::vector<std::vector<int>> rects;
  bool all = false;
  uint64_t seq = 0;
};

Changes ChangesSince(const FrameAssembler& assembler, uint64_t since) {
  Changes out;
  assembler.ReadFrameChanges(since, [&](const uint8_t*, int, int, uint64_t seq,
                                        std::span<const CanvasRect> changed, bool all) {
    for (const CanvasRect& r : changed) out.rects.push_back({r.x, r.y, r.w, r.h});
    out.all = all;
    out.seq = seq;
  });
  return out;
}

TEST_F(FrameAssemblerTest, TellsWhichRectanglesChangedSinceAnEarlierPicture) {
  FrameAssembler assembler;
  ASSERT_EQ(Push(assembler, FullFrame(1)), "");
  ASSERT_EQ(Push(assembler, Delta(2, 5, false)), "");
  ASSERT_EQ(Push(assembler, Delta(2, 6, true)), "");
  EXPECT_NE(Push(assembler, Delta(2, 7, true)), "") << "refused: no rectangle for it";
  using Rects = std::vector<std::vector<int>>;
  // Three tiles were applied, so the current number is 3. Since 0 lists all three rectangles and
  // since 1 leaves out the full frame. Since 3 gives an empty list with all false, meaning that
  // nothing changed, which a reader must not confuse with all true, where the changes are unknown.
  struct Case {
    uint64_t since;
    Rects rects;
    bool all;
  };
  for (const Case& c : {
           Case{0, {{0, 0, 64, 48}, {16, 16, 16, 16}, {32, 16, 16, 16}}, false},
           Case{1, {{16, 16, 16, 16}, {32, 16, 16, 16}}, false}, Case{3, {}, false},
           Case{4, {}, true},  // a number this picture never had
       }) {
    SCOPED_TRACE(c.since);
    const Changes got = ChangesSince(assembler, c.since);
    EXPECT_EQ(got.seq, 3u);
    EXPECT_EQ(got.rects, c.rects);
    EXPECT_EQ(got.all, c.all);
  }

  // Older than the rectangles remembered: not known. (The refused tile
  // left the picture waiting for a full frame.)
  ASSERT_EQ(Push(assembler, FullFrame(3)), "");
  // The full frame above was tile number 4, and these 96 deltas bring the number to 100. Each has
  // its own frame ID and closes its frame, so the repeated tile index 1 is not a duplicate.
  for (size_t i = 0; i < kRememberedTiles; ++i) {
    ASSERT_EQ(Push(assembler, Delta(static_cast<uint32_t>(4 + i), 1, true)), "");
  }
  // Since 3 would need 97 rectangles, one more than are remembered; since 4 needs exactly 96 and
  // is still answered in full.
  EXPECT_TRUE(ChangesSince(assembler, 3).all);
  const Changes recent = ChangesSince(assembler, 4);
  EXPECT_FALSE(recent.all);
  EXPECT_EQ(recent.rects.size(), kRememberedTiles);
  // The list runs from oldest to newest, so the last entry is the latest delta: index 1, at (16,
  // 0).
  EXPECT_EQ(recent.rects.back(), (std::vector<int>{16, 0, 16, 16}));

  // A new canvas: numbers of the old one are not known.
  const uint64_t beforeResize = ChangesSince(assembler, 0).seq;
  const auto green = FlatJPEG(32, 16, 0, 255, 0);
  ASSERT_EQ(
      Push(assembler, Tile(500, 0, kFlagFullFrame | kFlagLastTile, 32, 16, 0, 0, 32, 16, green)),
      "");
  // The new canvas was made when the number stood at 100. So 99 belongs to the old picture and is
  // unknown, while 100 is the first number that can be answered, with the one tile applied since.
  EXPECT_TRUE(ChangesSince(assembler, beforeResize - 1).all);
  EXPECT_EQ(ChangesSince(assembler, beforeResize).rects, (Rects{{0, 0, 32, 16}}))
      << "the full frame that made the canvas covers it";
}

TEST_F(FrameAssemblerTest, CanvasSizeChangesNeedAFullFrame) {
  FrameAssembler assembler;
  ASSERT_EQ(Push(assembler, FullFrame(1)), "");
  auto biggerDelta = Tile(2, 1, kFlagLastTile, 128, 96, 16, 0, 16, 16, delta);
  EXPECT_EQ(Push(assembler, biggerDelta), "new canvas requires a full frame");
  const auto green = FlatJPEG(32, 16, 0, 255, 0);
  // A smaller canvas is a new canvas too: 32x16 here in place of 64x48. The frame must be full in
  // any case, as the refused delta has also cleared the baseline.
  auto biggerFull = Tile(3, 0, kFlagFullFrame | kFlagLastTile, 32, 16, 0, 0, 32, 16, green);
  EXPECT_EQ(Push(assembler, biggerFull), "");
  int width = 0;
  assembler.ReadFrame([&](const uint8_t*, int w, int) { width = w; });
  EXPECT_EQ(width, 32);
  // The last pixel of the new canvas, which would lie elsewhere in memory if the old width of 64
  // were still in use.
  EXPECT_TRUE(Near(At(assembler, 31, 15), 0, 255, 0));
}

TEST_F(FrameAssemblerTest, CanvasesUpTo8KAreAccepted) {
  // A delta tile announcing another canvas passes every size check and the
  // decoding before it is refused for want of a full frame, so that refusal
  // shows the canvas was acceptable, without allocating it.
  struct Case {
    // Two limits share one error text. 8192 x 4608 is 37748736 pixels, exactly kMaxCanvasPixels,
    // and one more row is refused. 8193 x 16 has few pixels but one side longer than
    // kMaxCanvasSide, so the sides need a check of their own.
    uint16_t width, height;
    const char* error;
  } cases[] = {
      {7680, 4320, "new canvas requires a full frame"},  // 8K UHD
      {8192, 4320, "new canvas requires a full frame"},  // DCI 8K
      {4320, 7680, "new canvas requires a full frame"},  // 8K UHD in portrait
      {8192, 4608, "new canvas requires a full frame"},  // the pixel limit exactly
      {8192, 4609, "remote canvas exceeds pixel limit"},
      {4609, 8192, "remote canvas exceeds pixel limit"},
      {8192, 8192, "remote canvas exceeds pixel limit"},
      {8193, 16, "remote canvas exceeds pixel limit"},
      {16, 65535, "remote canvas exceeds pixel limit"},
  };
  for (const Case& c : cases) {
    FrameAssembler assembler;
    // Without this baseline the delta would be refused for lacking one, and the canvas size would
    // not show in the error.
    ASSERT_EQ(Push(assembler, FullFrame(1)), "");
    EXPECT_EQ(Push(assembler, Tile(2, 1, kFlagLastTile, c.width, c.height, 0, 0, 16, 16, delta)),
              c.error)
        << c.width << " x " << c.height;
  }
}

// A JPEG whose marker scan finds a 16x16 frame header while the decoder reads
// the 64x48 one of jpeg. Restart markers have no length: the decoder reads
// FF D0 FF D1 as two of them, the scan as a segment 0xFFD1 bytes long that
// hides the real headers and ends at a fake frame header, which the decoder
// skips inside a comment.
std::vector<uint8_t> TwoFacedJPEG(const std::vector<uint8_t>& jpeg) {
  // at stays on the 0xFF of a marker. A segment's length counts its own two bytes but not the
  // marker, hence 2 + length for each step. The input must be a baseline JPEG, because only a 0xC0
  // marker ends the walk.
  size_t at = 2;  // after SOI, to the end of the first frame header
  while (jpeg[at + 1] != 0xC0) at += 2 + (size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
  const size_t sofEnd = at + 2 + (size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
  const std::vector<uint8_t> fakeSof = {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x10, 0x00, 0x10, 0x03,
                                        0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
  std::vector<uint8_t> out = {0xFF, 0xD8, 0xFF, 0xD0, 0xFF, 0xD1};
  out.insert(out.end(), jpeg.begin() + 2, jpeg.begin() + static_cast<ptrdiff_t>(sofEnd));
  // The scan takes FF D0 at offset 2 for a marker and the FF D1 at offset 4 for its length. That
  // length counts from offset 4, so the segment ends at 4 + 65489 = 65493.
  const size_t fakeAt = 4 + 0xFFD1;  // where the scan's segment ends
  // The comment's length runs from its own length field, 2 bytes past the current end of out, to
  // the end of the fake header. It has to cover that header completely, or the decoder would meet
  // it as a real one.
  const size_t comment = fakeAt + fakeSof.size() - out.size() - 2;
  out.insert(out.end(),
             {0xFF, 0xFE, static_cast<uint8_t>(comment >> 8), static_cast<uint8_t>(comment)});
  out.resize(fakeAt, 0);
  out.insert(out.end(), fakeSof.begin(), fakeSof.end());
  // The decoder leaves the comment here and goes on with what followed the real frame header, so
  // it still gets a complete 64x48 picture.
  out.insert(out.end(), jpeg.begin() + static_cast<ptrdiff_t>(sofEnd), jpeg.end());
  return out;
}

TEST_F(FrameAssemblerTest, HostileTilesAreRefusedBeforeTheyCostMemory) {
  // A 640x480 canvas, whose grid cells are 80x80: with the margin a delta
  // tile may be up to 96x96.
  const auto vga = FlatJPEG(640, 480, 255, 255, 255);
  const auto twoFaced = TwoFacedJPEG(full);
  // If the scan already refused this JPEG, the last row of the table would pass without reaching
  // the check on the decoded size.
  ASSERT_TRUE(jpegSizeMatches(twoFaced, 16, 16)) << "the scan is fooled";
  // A JPEG that says 4096x4096 in its frame header and holds nothing else.
  std::vector<uint8_t> claimsHuge = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x10,
                                     0x00, 0x10, 0x00, 0x03, 0x01, 0x22, 0x00, 0x02,
                                     0x11, 0x01, 0x03, 0x11, 0x01, 0xFF, 0xD9};
  // The oversized rows carry the small 16x16 delta JPEG, so getting the size error rather than a
  // mismatch shows that the tile header is judged before the JPEG. The accepted 96x96 tile at
  // (544, 384) ends exactly at the canvas edge, as 544 + 96 = 640 and 384 + 96 = 480.
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> tile;
    const char* error;  // "" when applied
  } cases[] = {
      {"full frame of a canvas over the pixel limit",
       Tile(2, 0, kFlagFullFrame | kFlagLastTile, 8192, 8192, 0, 0, 8192, 8192, delta),
       "remote canvas exceeds pixel limit"},
      {"full frame wider than any monitor",
       Tile(2, 0, kFlagFullFrame | kFlagLastTile, 65535, 2, 0, 0, 65535, 2, delta),
       "remote canvas exceeds pixel limit"},
      {"delta tile as large as an 8K canvas",
       Tile(2, 1, kFlagLastTile, 7680, 4320, 0, 0, 7680, 4320, delta),
       "video tile exceeds its grid cell"},
      {"delta tile of a cell with its margin",
       Tile(2, 1, kFlagLastTile, 640, 480, 544, 384, 96, 96, FlatJPEG(96, 96, 0, 0, 255)), ""},
      {"delta tile one pixel wider",
       Tile(2, 1, kFlagLastTile, 640, 480, 0, 0, 97, 96, FlatJPEG(97, 96, 0, 0, 255)),
       "video tile exceeds its grid cell"},
      {"delta tile one pixel taller",
       Tile(2, 1, kFlagLastTile, 640, 480, 0, 0, 96, 97, FlatJPEG(96, 97, 0, 0, 255)),
       "video tile exceeds its grid cell"},
      {"JPEG claiming more than its tile",
       Tile(2, 1, kFlagLastTile, 640, 480, 0, 0, 16, 16, claimsHuge),
       "JPEG dimensions do not match tile header"},
      {"JPEG decoding to another size than its header scan found",
       Tile(2, 1, kFlagLastTile, 640, 480, 0, 0, 16, 16, twoFaced),
       "JPEG dimensions do not match tile header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameAssembler assembler;
    ASSERT_EQ(
        Push(assembler, Tile(1, 0, kFlagFullFrame | kFlagLastTile, 640, 480, 0, 0, 640, 480, vga)),
        "");
    EXPECT_EQ(Push(assembler, c.tile), c.error);
    uint64_t seq = 0;
    int width = 0, height = 0;
    assembler.ReadFrameWithSeq([&](const uint8_t*, int w, int h, uint64_t s) {
      width = w;
      height = h;
      seq = s;
    });
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
    // The full frame was number 1, so an applied tile makes it 2 and a refused one leaves both the
    // number and the canvas size alone.
    EXPECT_EQ(seq, c.error[0] == '\0' ? 2u : 1u);
    if (c.error[0] != '\0') {
      // Delta announces a 64x48 canvas, not 640x480, so this text also shows that the baseline is
      // checked before the canvas size.
      EXPECT_EQ(Push(assembler, Delta(3, 1, true)), "delta tile requires a complete baseline")
          << "a refused tile asks for a full frame";
    }
  }
}

TEST_F(FrameAssemblerTest, JPEGSizeIsCheckedAgainstTheHeader) {
  FrameAssembler assembler;
  ASSERT_EQ(Push(assembler, FullFrame(1)), "");
  // A 64x32 JPEG in a tile declared 32x64.
  auto wrong = Tile(2, 1, kFlagLastTile, 256, 384, 0, 0, 32, 64, FlatJPEG(64, 32, 1, 2, 3));
  // The two sizes have the same number of pixels, so comparing areas would miss the swap. The
  // 256x384 canvas has 32x64 cells, which keeps the tile within its grid limit and lets the JPEG
  // check decide.
  EXPECT_EQ(Push(assembler, wrong), "JPEG dimensions do not match tile header");

  std::vector<uint8_t> garbage = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x10, 0x00, 0x10};
  garbage.resize(64, 0);
  // The mismatch above cleared the baseline; without a new full frame the next delta would be
  // refused before its JPEG was looked at.
  ASSERT_EQ(Push(assembler, FullFrame(3)), "");
  EXPECT_NE(Push(assembler, Tile(4, 1, kFlagLastTile, 64, 48, 0, 0, 16, 16, garbage)), "")
      << "an undecodable JPEG is refused with the decoder's error";
}

TEST(JPEGSizeMatchesTest, ScansMarkerSegmentsUpToTheFrameHeader) {
  // Yields only the first 9 bytes of a frame header that declares a length of 17; jpeg below
  // supplies the rest. JPEG stores the height before the width, hence the order of the parameters.
  auto frame = [](uint8_t marker, uint16_t h, uint16_t w) {
    return std::vector<uint8_t>{0xFF,
                                marker,
                                0x00,
                                0x11,
                                0x08,
                                static_cast<uint8_t>(h >> 8),
                                static_cast<uint8_t>(h),
                                static_cast<uint8_t>(w >> 8),
                                static_cast<uint8_t>(w)};
  };
  auto jpeg = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out = {0xFF, 0xD8};
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    // A frame header from the lambda above lacks 10 bytes of its declared length. Without this
    // padding it would count as longer than the data and be refused for that reason.
    out.resize(out.size() + 16, 0);  // rest of the segment and beyond
    return out;
  };
  const std::vector<uint8_t> app0 = {0xFF, 0xE0, 0x00, 0x04, 0xAA, 0xBB};
  // Lengths include their own two bytes, so 1 is impossible. In "frame header too short" the
  // length of 6 ends in the middle of the width: the missing byte is there in the data and would
  // even give 64x32, but it lies outside the segment.
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool matches;
  } cases[] = {
      {"baseline", jpeg({frame(0xC0, 32, 64)}), true},
      {"extended", jpeg({frame(0xC1, 32, 64)}), true},
      {"progressive", jpeg({frame(0xC2, 32, 64)}), true},
      {"lossless is refused", jpeg({frame(0xC3, 32, 64)}), false},
      {"width and height swapped", jpeg({frame(0xC0, 64, 32)}), false},
      {"after an APP0 segment and fill bytes", jpeg({app0, {0xFF}, frame(0xC0, 32, 64)}), true},
      {"scan before frame header", jpeg({{0xFF, 0xDA, 0x00, 0x02}, frame(0xC0, 32, 64)}), false},
      {"end of image", jpeg({{0xFF, 0xD9}}), false},
      {"no SOI", {0xFF, 0xD9, 0xFF, 0xC0}, false},
      {"empty", {}, false},
      {"lone 0xFF at end", {0xFF, 0xD8, 0xFF}, false},
      {"segment longer than data", {0xFF, 0xD8, 0xFF, 0xE0, 0x10, 0x00, 0x01}, false},
      {"length below 2", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0, 0}, false},
      {"frame header too short",
       {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x06, 0x08, 0x00, 0x20, 0x00, 0x40},
       false},
      {"not a marker", {0xFF, 0xD8, 0x00, 0xC0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jpegSizeMatches(c.data, 64, 32), c.matches) << c.name;
  }
}

TEST(YCbCrToBGRATest, FullRangeFixedPointConversion) {
  // The values reach both ends of the range. For {128, 0, 128} blue is 128 - 1.772 * 128, about
  // -99, and is clamped to 0, while green is 128 + 0.344 * 128, about 172. For {255, 255, 0} red
  // is 255 - 1.402 * 128 = 75.5, which must round up to 76.
  struct Case {
    uint8_t y, cb, cr;
    uint8_t b, g, r;
  } cases[] = {
      {255, 128, 128, 255, 255, 255}, {0, 128, 255, 0, 0, 178},    {0, 128, 128, 0, 0, 0},
      {128, 0, 128, 0, 172, 128},     {255, 255, 0, 255, 255, 76},
  };
  for (const Case& c : cases) {
    uint8_t out[4];
    ycbcrToBGRA(&c.y, 1, &c.cb, &c.cr, 1, 0, 0, 1, 1, out);
    EXPECT_EQ(out[0], c.b) << int(c.y) << "," << int(c.cb) << "," << int(c.cr);
    EXPECT_EQ(out[1], c.g);
    EXPECT_EQ(out[2], c.r);
    EXPECT_EQ(out[3], 255);
  }
}

TEST(YCbCrToBGRATest, ChromaIsSampledAtShiftedPositions) {
  // 4x2 luma, 4:2:0 chroma of 2x1: the right half takes the second sample.
  const uint8_t y[8] = {100, 100, 100, 100, 100, 100, 100, 100};
  const uint8_t cb[2] = {128, 255};
  const uint8_t cr[2] = {128, 128};
  uint8_t out[32];
  // Both shifts are 1, so columns 0 and 1 read chroma sample 0, columns 2 and 3 read sample 1, and
  // rows 0 and 1 share one chroma row. Sample 128 is neutral and leaves blue at 100; sample 255
  // adds about 225, which is clamped to 255.
  ycbcrToBGRA(y, 4, cb, cr, 2, 1, 1, 4, 2, out);
  EXPECT_EQ(out[0], out[4]);
  EXPECT_EQ(out[8], out[12]);
  EXPECT_NE(out[0], out[8]);
  EXPECT_EQ(out[8], out[16 + 8]) << "the second row shares the chroma row";
}

TEST(FrameAssemblerSubsamplingTest, EveryCommonLayoutDecodes) {
  for (int subsampling :
       {TJSAMP_444, TJSAMP_422, TJSAMP_420, TJSAMP_GRAY, TJSAMP_440, TJSAMP_411}) {
    FrameAssembler assembler;
    auto jpeg = FlatJPEG(40, 24, 30, 120, 200, {.subsampling = subsampling});
    ASSERT_EQ(
        Push(assembler, Tile(1, 0, kFlagFullFrame | kFlagLastTile, 40, 24, 0, 0, 40, 24, jpeg)), "")
        << subsampling;
    // The bottom right pixel is the one that suffers first if a chroma plane is sized or indexed
    // too short.
    Pixel p = At(assembler, 39, 23);
    // A grey JPEG carries no colour, so 30, 120, 200 cannot come back; equal channels are all that
    // can be asked.
    if (subsampling == TJSAMP_GRAY) {
      EXPECT_EQ(p.b, p.g);
      EXPECT_EQ(p.g, p.r);
    } else {
      EXPECT_TRUE(Near(p, 30, 120, 200)) << subsampling << ": " << p.b << "," << p.g << "," << p.r;
    }
  }
  // Progressive, within the decoder's limit on scans.
  FrameAssembler assembler;
  auto progressive = FlatJPEG(40, 24, 30, 120, 200, {.flags = TJFLAG_PROGRESSIVE});
  ASSERT_EQ(Push(assembler,
                 Tile(1, 0, kFlagFullFrame | kFlagLastTile, 40, 24, 0, 0, 40, 24, progressive)),
            "");
  EXPECT_TRUE(Near(At(assembler, 39, 23), 30, 120, 200));
}

// BGRX rows of a width x height picture with detail everywhere.
std::vector<uint8_t> Detailed(int width, int height) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  // The fixed seed gives the same picture on every run.
  uint32_t noise = 777;
  for (size_t i = 0; i < pixels.size(); ++i) {
    noise = noise * 1103515245 + 12345;
    const size_t pixel = i / 4;
    // Each channel gets its own slope: channel 0 changes with the column only, channels 1 to 3
    // also with the row, 1 to 3 times as fast. Five bits of noise on top make neighbouring areas
    // differ, so a band or tile put in the wrong place cannot match by chance.
    pixels[i] =
        static_cast<uint8_t>((pixel % width + pixel / width * (i % 4)) / 4 ^ (noise >> 24 & 31));
  }
  return pixels;
}

std::vector<uint8_t> Encode420(const uint8_t* pixels, int width, int pitch, int height) {
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // pitch is the distance in bytes between source rows and may exceed width * 4, which lets a tile
  // be encoded straight out of the full picture. With out null the library allocates the buffer
  // itself.
  EXPECT_EQ(tjCompress2(h, pixels, width, pitch, height, TJPF_BGRX, &out, &size, TJSAMP_420, 85, 0),
            0);
  // The buffer belongs to the library and must go back through tjFree, so the bytes are copied
  // first.
  std::vector<uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(h);
  return jpeg;
}

// What the canvas must hold for a JPEG: its planes through the fixed-point
// formula.
std::vector<uint8_t> Expected(const std::vector<uint8_t>& jpeg, int width, int height) {
  // 4:2:0 halves the chroma in both directions, rounded up so that an odd last column or row keeps
  // a sample: 1920x1080 gives 960x540.
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  std::vector<uint8_t> y(static_cast<size_t>(width) * height), cb(static_cast<size_t>(cw) * ch),
      cr(cb.size());
  unsigned char* planes[3] = {y.data(), cb.data(), cr.data()};
  int strides[3] = {width, cw, cw};
  tjhandle h = tjInitDecompress();
  // Decodes the whole JPEG in one call, which makes it an independent check on decoding in bands.
  // The colour step below is the assembler's own function, so errors in that formula are left to
  // YCbCrToBGRATest.
  EXPECT_EQ(tjDecompressToYUVPlanes(h, jpeg.data(), jpeg.size(), planes, width, strides, height, 0),
            0);
  tjDestroy(h);
  std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4);
  ycbcrToBGRA(y.data(), width, cb.data(), cr.data(), cw, 1, 1, width, height, out.data());
  return out;
}

// A full frame the host encoded in bands (decoded here in bands, on every
// core) and then a delta tile both land in the canvas exactly as the
// formula gives them.
TEST(FrameAssemblerBandsTest, BandedFullFramesAndTilesMatchTheFormula) {
  const int w = 1920, h = 1080;
  const auto pixels = Detailed(w, h);
  std::vector<std::vector<uint8_t>> bands;
  // Each pair is a half-open range of rows, so a band is end - first rows high and the next one
  // starts at end.
  for (auto [first, end] : protocol::BandRows(w, h)) {
    bands.push_back(
        Encode420(pixels.data() + static_cast<size_t>(first) * w * 4, w, w * 4, end - first));
  }
  std::vector<uint8_t> full;
  ASSERT_FALSE(protocol::JoinBands(
      std::vector<std::span<const uint8_t>>(bands.begin(), bands.end()), w, h, full));
  // A JPEG that cannot be split is decoded whole, and the comparison below would then pass without
  // touching the band path.
  ASSERT_TRUE(protocol::SplitBands(full, 8).has_value());

  FrameAssembler assembler;
  ASSERT_EQ(Push(assembler, Tile(1, 0, kFlagFullFrame | kFlagLastTile, w, h, 0, 0, w, h, full)),
            "");
  std::vector<uint8_t> want = Expected(full, w, h);
  assembler.ReadFrame([&](const uint8_t* bgra, int cw, int ch) {
    // The sizes are asserted first because memcmp reads want.size() bytes, which would run past a
    // smaller canvas.
    ASSERT_EQ(cw, w);
    ASSERT_EQ(ch, h);
    EXPECT_EQ(std::memcmp(bgra, want.data(), want.size()), 0);
  });

  // Cell 19 (row 2, column 3): 240 x 180 at (720, 360).
  const auto tile =
      Encode420(pixels.data() + (static_cast<size_t>(360) * w + 720) * 4, 240, w * 4, 180);
  ASSERT_EQ(Push(assembler, Tile(2, 19, kFlagLastTile, w, h, 720, 360, 240, 180, tile)), "");
  const std::vector<uint8_t> cell = Expected(tile, 240, 180);
  // The cell's rows are packed at 240 * 4 bytes but lie 1920 * 4 apart in the canvas, so they are
  // copied one at a time. The first goes to byte (360 * 1920 + 720) * 4 = 2767680.
  for (int row = 0; row < 180; ++row) {
    const size_t at = (static_cast<size_t>(360 + row) * w + 720) * 4;
    std::memcpy(want.data() + at, cell.data() + static_cast<size_t>(row) * 240 * 4, 240 * 4);
  }
  assembler.ReadFrame([&](const uint8_t* bgra, int, int) {
    // Compares the whole canvas and not just the cell, so a tile that writes outside its rectangle
    // fails as well.
    EXPECT_EQ(std::memcmp(bgra, want.data(), want.size()), 0);
  });
}

}  // namespace
}  // namespace velto::rtc
