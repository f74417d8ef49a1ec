/*
 * Drives the encoder through EncodeBGRA with generated pictures and checks which tiles come out,
 * where they lie and what they decode to. The usual pattern is a first pass that gives the encoder
 * a previous picture, a few pixels altered with Poke, and a second pass whose tiles must cover
 * just the altered cells. TurboJPEG decodes the tiles independently of the encoder, and the canvas
 * serves as the reference for scaled pictures.
 */
#include "internal/capture/diff_encoder.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <limits>

#include "internal/capture/test_pictures.h"

namespace velto::capture {
namespace {

// The tests vary only scale and quality, the two preset fields EncodeBGRA reads; the other values
// are fillers.
protocol::Preset MakePreset(double scale, int quality) {
  return protocol::Preset{"test", scale, quality, 30, "test"};
}

const protocol::Preset kFull = MakePreset(1.0, 90);

struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

// When the header or the pixels cannot be decoded, rgb is left empty. The size may be set even
// then, so a caller that reads pixels has to check rgb as well.
Decoded Decode(const std::vector<uint8_t>& jpeg) {
  Decoded out;
  tjhandle h = tjInitDecompress();
  int sub = 0, space = 0;
  if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &out.width, &out.height, &sub, &space) ==
      0) {
    out.rgb.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 3);
    if (tjDecompress2(h, jpeg.data(), jpeg.size(), out.rgb.data(), out.width, 0, out.height,
                      TJPF_RGB, 0) != 0) {
      out.rgb.clear();
    }
  }
  tjDestroy(h);
  return out;
}

// Sets the pixel (x, y) of a BGRA picture of the given width.
void Poke(std::vector<uint8_t>& pixels, int width, int x, int y, uint8_t value) {
  // XOR with a non-zero value is certain to change the pixel, whatever it held, but poking the
  // same pixel twice with the same value restores it. Only blue and green are touched.
  uint8_t* p =
      &pixels[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4];
  p[0] ^= value;
  p[1] ^= value;
}

TEST(DiffEncoder, FirstPassIsOneFullFrameTile) {
  struct Case {
    int sw, sh;
    double scale;
    uint16_t w, h;
  };
  // The table covers unscaled and scaled pictures and the smallest sizes; the output size is the
  // truncated product, such as 1920 x 0.85 = 1632.
  const Case cases[] = {{64, 48, 1.0, 64, 48},
                        {1920, 1080, 0.85, 1632, 918},
                        {1920, 1080, 0.9, 1728, 972},
                        {1, 1, 1.0, 1, 1},
                        {3, 3, 0.1, 1, 1}};  // raised to at least 1
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " at " << c.scale);
    DiffEncoder enc;
    auto pixels = testing::GradientPicture(c.sw, c.sh);
    auto frame = enc.EncodeBGRA(pixels, c.sw, c.sh, false, MakePreset(c.scale, 80));
    ASSERT_TRUE(frame.ok()) << frame.error().Message();
    EXPECT_EQ(frame->Width, c.w);
    EXPECT_EQ(frame->Height, c.h);
    ASSERT_EQ(frame->Tiles.size(), 1u);
    const EncodedTile& t = frame->Tiles[0];
    // A full frame carries index 0 even for the 1 x 1 picture, whose only non-empty cell is 47.
    EXPECT_EQ(t.TileIdx, 0);
    EXPECT_EQ(t.X, 0);
    EXPECT_EQ(t.Y, 0);
    EXPECT_EQ(t.W, c.w);
    EXPECT_EQ(t.H, c.h);
    EXPECT_TRUE(t.FullFrame);
    EXPECT_TRUE(t.LastTile);
    // However many bands the picture was encoded in, the tile must decode as one JPEG of the full
    // size.
    Decoded d = Decode(t.JPEG);
    EXPECT_EQ(d.width, c.w);
    EXPECT_EQ(d.height, c.h);
  }
}

TEST(DiffEncoder, SamePicturesGiveNoTilesAndForceGivesFullFrame) {
  DiffEncoder enc;
  auto pixels = testing::NoisePicture(200, 120);
  ASSERT_TRUE(enc.EncodeBGRA(pixels, 200, 120, false, kFull).ok());
  auto again = enc.EncodeBGRA(pixels, 200, 120, false, kFull);
  ASSERT_TRUE(again.ok());
  // The frame reports its size even when there is nothing to send.
  EXPECT_EQ(again->Width, 200);
  EXPECT_EQ(again->Height, 120);
  EXPECT_TRUE(again->Tiles.empty());

  // The picture is still the same, so only force can be the cause of this tile.
  auto forced = enc.EncodeBGRA(pixels, 200, 120, true, kFull);
  ASSERT_TRUE(forced.ok());
  ASSERT_EQ(forced->Tiles.size(), 1u);
  EXPECT_TRUE(forced->Tiles[0].FullFrame);
  EXPECT_TRUE(forced->Tiles[0].LastTile);
}

TEST(DiffEncoder, OneChangedPixelGivesTheTileOfItsCell) {
  // Source 1920x1080; at scale 1 cells are 240x180, at 0.85 the output cells
  // are 204x153 and their source areas start at xs[204c].low.
  struct Case {
    double scale;
    int x, y;
    uint8_t cell;
    uint16_t X, Y, W, H;
  };
  // The expected cell is row x 8 + column: pixel (250, 200) lies in column 250 / 240 = 1 and row
  // 200 / 180 = 1, hence cell 9. The scaled cases use pixels well inside a cell, because one near
  // an edge may be sampled by two cells and give two tiles.
  const Case cases[] = {
      {1.0, 0, 0, 0, 0, 0, 240, 180},
      {1.0, 1919, 1079, 47, 1680, 900, 240, 180},
      {1.0, 250, 200, 9, 240, 180, 240, 180},
      {0.85, 100, 100, 0, 0, 0, 204, 153},
      {0.85, 1000, 700, 28, 816, 459, 204, 153},  // output ~(850, 595): column 4, row 3
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "scale " << c.scale << " pixel " << c.x << "," << c.y);
    // A new encoder per case keeps the pixel poked in one case from counting as a change in the
    // next.
    DiffEncoder enc;
    auto pixels = testing::GradientPicture(1920, 1080);
    const auto preset = MakePreset(c.scale, 80);
    ASSERT_TRUE(enc.EncodeBGRA(pixels, 1920, 1080, false, preset).ok());
    Poke(pixels, 1920, c.x, c.y, 0x80);
    auto frame = enc.EncodeBGRA(pixels, 1920, 1080, false, preset);
    ASSERT_TRUE(frame.ok());
    ASSERT_EQ(frame->Tiles.size(), 1u);
    const EncodedTile& t = frame->Tiles[0];
    EXPECT_EQ(t.TileIdx, c.cell);
    EXPECT_EQ(t.X, c.X);
    EXPECT_EQ(t.Y, c.Y);
    EXPECT_EQ(t.W, c.W);
    EXPECT_EQ(t.H, c.H);
    EXPECT_FALSE(t.FullFrame);
    EXPECT_TRUE(t.LastTile);
    Decoded d = Decode(t.JPEG);
    EXPECT_EQ(d.width, c.W);
    EXPECT_EQ(d.height, c.H);
  }
}

TEST(DiffEncoder, SixtyPercentRule) {
  // Cells of a 160x120 picture are 20x20; change the first n of them.
  for (int n : {1, 28, 29, 48}) {
    SCOPED_TRACE(::testing::Message() << n << " changed cells");
    DiffEncoder enc;
    auto pixels = testing::NoisePicture(160, 120);
    ASSERT_TRUE(enc.EncodeBGRA(pixels, 160, 120, false, kFull).ok());
    // Each poke lands inside its own cell: cell 9 is column 1, row 1, so the pixel is (23, 25). At
    // scale 1 no other cell reads it.
    for (int cell = 0; cell < n; ++cell) Poke(pixels, 160, cell % 8 * 20 + 3, cell / 8 * 20 + 5, 1);
    auto frame = enc.EncodeBGRA(pixels, 160, 120, false, kFull);
    ASSERT_TRUE(frame.ok());
    if (n * 100 > 48 * 60) {
      ASSERT_EQ(frame->Tiles.size(), 1u);
      EXPECT_TRUE(frame->Tiles[0].FullFrame);
      continue;
    }
    // The first n cells were changed, so in increasing cell order tile i must be cell i, and only
    // the last one may carry LastTile.
    ASSERT_EQ(frame->Tiles.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const EncodedTile& t = frame->Tiles[static_cast<size_t>(i)];
      EXPECT_EQ(t.TileIdx, i);
      EXPECT_EQ(t.X, i % 8 * 20);
      EXPECT_EQ(t.Y, i / 8 * 20);
      EXPECT_FALSE(t.FullFrame);
      EXPECT_EQ(t.LastTile, i == n - 1);
    }
  }
}

TEST(DiffEncoder, TinyPicturesCountOnlyNonEmptyCells) {
  // A 1x1 picture has one non-empty cell (47), a 4x3 one has twelve.
  DiffEncoder one;
  std::vector<uint8_t> pixel = {1, 2, 3, 0};
  ASSERT_TRUE(one.EncodeBGRA(pixel, 1, 1, false, kFull).ok());
  pixel[0] = 9;
  auto frame = one.EncodeBGRA(pixel, 1, 1, false, kFull);
  ASSERT_TRUE(frame.ok());
  ASSERT_EQ(frame->Tiles.size(), 1u);
  // The only cell changed: 100 % of the non-empty cells, so a full frame.
  EXPECT_TRUE(frame->Tiles[0].FullFrame);

  DiffEncoder small;
  auto pixels = testing::NoisePicture(4, 3);
  ASSERT_TRUE(small.EncodeBGRA(pixels, 4, 3, false, kFull).ok());
  // With 4 columns of pixels, cell column 7 spans 4 x 7 / 8 = 3 to 4, and with 3 rows, cell row 5
  // spans 2 to 3. One changed cell of twelve gives 100 against 720, so it stays a tile.
  Poke(pixels, 4, 3, 2, 1);  // bottom-right pixel: cell row 5, column 7
  frame = small.EncodeBGRA(pixels, 4, 3, false, kFull);
  ASSERT_TRUE(frame.ok());
  ASSERT_EQ(frame->Tiles.size(), 1u);
  EXPECT_EQ(frame->Tiles[0].TileIdx, 47);
  EXPECT_EQ(frame->Tiles[0].X, 3);
  EXPECT_EQ(frame->Tiles[0].Y, 2);
  EXPECT_EQ(frame->Tiles[0].W, 1);
  EXPECT_EQ(frame->Tiles[0].H, 1);
}

TEST(DiffEncoder, SizeOrScaleChangeGivesFullFrame) {
  DiffEncoder enc;
  auto a = testing::NoisePicture(160, 120);
  ASSERT_TRUE(enc.EncodeBGRA(a, 160, 120, false, kFull).ok());

  // The source pixels are unchanged, so the new scale alone must cause the full frame.
  auto scaled = enc.EncodeBGRA(a, 160, 120, false, MakePreset(0.5, 90));
  ASSERT_TRUE(scaled.ok());
  EXPECT_EQ(scaled->Width, 80);
  ASSERT_EQ(scaled->Tiles.size(), 1u);
  EXPECT_TRUE(scaled->Tiles[0].FullFrame);

  // Another source size that happens to give the same output size.
  auto b = testing::NoisePicture(161, 121);
  // 161 and 121 at scale 0.5 truncate to 80 and 60, the size of the pass before, so only the
  // comparison of source sizes can notice the change.
  auto resized = enc.EncodeBGRA(b, 161, 121, false, MakePreset(0.5, 90));
  ASSERT_TRUE(resized.ok());
  EXPECT_EQ(resized->Width, 80);
  ASSERT_EQ(resized->Tiles.size(), 1u);
  EXPECT_TRUE(resized->Tiles[0].FullFrame);

  // Without Reset, the same picture at the same sizes would give no tiles.
  enc.Reset();
  auto fresh = enc.EncodeBGRA(b, 161, 121, false, MakePreset(0.5, 90));
  ASSERT_TRUE(fresh.ok());
  ASSERT_EQ(fresh->Tiles.size(), 1u);
  EXPECT_TRUE(fresh->Tiles[0].FullFrame);
}

TEST(DiffEncoder, InvalidInputFailsWithoutChangingState) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    int w, h;
    size_t bytes;
    protocol::Preset preset;
    const char* error;
  };
  // Each row breaks one rule, except the last, which breaks two to pin down that dimensions are
  // checked before quality.
  const Case cases[] = {
      {"zero width", 0, 10, 400, kFull, "invalid capture dimensions"},
      {"zero height", 10, 0, 400, kFull, "invalid capture dimensions"},
      {"width above 65535", 65536, 1, 65536 * 4, kFull, "invalid capture dimensions"},
      {"one byte short", 10, 10, 399, kFull, "invalid capture dimensions"},
      {"scale 0", 10, 10, 400, MakePreset(0, 80), "invalid capture dimensions"},
      {"scale 1.5", 10, 10, 400, MakePreset(1.5, 80), "invalid capture dimensions"},
      {"scale NaN", 10, 10, 400, MakePreset(nan, 80), "invalid capture dimensions"},
      {"negative scale", 10, 10, 400, MakePreset(-0.5, 80), "invalid capture dimensions"},
      {"quality 0", 10, 10, 400, MakePreset(1, 0), "invalid JPEG quality"},
      {"quality 101", 10, 10, 400, MakePreset(1, 101), "invalid JPEG quality"},
      {"bad size before bad quality", 0, 10, 400, MakePreset(1, 0), "invalid capture dimensions"},
  };
  auto good = testing::NoisePicture(20, 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiffEncoder enc;
    ASSERT_TRUE(enc.EncodeBGRA(good, 20, 20, false, kFull).ok());
    std::vector<uint8_t> pixels(c.bytes, 7);
    auto frame = enc.EncodeBGRA(pixels, c.w, c.h, false, c.preset);
    ASSERT_FALSE(frame.ok());
    EXPECT_EQ(frame.error().Message(), c.error);
    // No tiles here means that the hashes, the sizes and the initialized flag all survived the
    // rejected call; losing one of them would bring a full frame or changed cells.
    auto after = enc.EncodeBGRA(good, 20, 20, false, kFull);
    ASSERT_TRUE(after.ok());
    EXPECT_TRUE(after->Tiles.empty()) << "the failed pass must leave the previous picture";
  }
}

// Mean absolute difference between a decoded tile and the canvas area it
// covers, and the largest difference.
void CompareWithCanvas(const EncodedTile& t, const RGBAPicture& canvas, double* mean, int* worst) {
  // The results go out through pointers because the ASSERT macros need a function that returns
  // void.
  Decoded d = Decode(t.JPEG);
  ASSERT_EQ(d.width, t.W);
  ASSERT_EQ(d.height, t.H);
  ASSERT_FALSE(d.rgb.empty());
  double sum = 0;
  *worst = 0;
  for (int y = 0; y < t.H; ++y) {
    for (int x = 0; x < t.W; ++x) {
      for (int c = 0; c < 3; ++c) {
        // The canvas has 4 bytes per pixel and covers the whole picture, so the tile's offset is
        // added; the decoded tile has 3 bytes per pixel and starts at its own corner. Both begin
        // with red, so channel c matches directly.
        int want = canvas.Pix[(static_cast<size_t>(t.Y + y) * static_cast<size_t>(canvas.Width) +
                               static_cast<size_t>(t.X + x)) *
                                  4 +
                              static_cast<size_t>(c)];
        int got = d.rgb[(static_cast<size_t>(y) * t.W + static_cast<size_t>(x)) * 3 +
                        static_cast<size_t>(c)];
        sum += std::abs(want - got);
        *worst = std::max(*worst, std::abs(want - got));
      }
    }
  }
  *mean = sum / (3.0 * t.W * t.H);
}

TEST(DiffEncoder, TilesDecodeToTheSourcePicture) {
  // A smooth picture survives JPEG closely; compare the decoded tiles with
  // the source itself (scale 1) and with the canvas (scaled).
  const int w = 320, h = 240;
  auto pixels = testing::GradientPicture(w, h);
  DiffEncoder enc;
  auto frame = enc.EncodeBGRA(pixels, w, h, false, MakePreset(1.0, 90));
  ASSERT_TRUE(frame.ok());
  Decoded d = Decode(frame->Tiles[0].JPEG);
  ASSERT_EQ(d.width, w);
  double sum = 0;
  for (size_t i = 0; i < static_cast<size_t>(w * h); ++i) {
    // The source holds blue first and the decoded picture red first, so bytes 0 and 2 are compared
    // crosswise.
    sum += std::abs(d.rgb[i * 3 + 0] - pixels[i * 4 + 2]) +
           std::abs(d.rgb[i * 3 + 1] - pixels[i * 4 + 1]) +
           std::abs(d.rgb[i * 3 + 2] - pixels[i * 4 + 0]);
  }
  EXPECT_LT(sum / (3.0 * w * h), 2.0);

  // Change one cell at scale 0.75: the tile decodes to the canvas, and the
  // canvas equals a fresh full rendering of the new picture, so the cells
  // that were not re-rendered kept the right content.
  DiffEncoder scaled;
  const auto preset = MakePreset(0.75, 90);
  ASSERT_TRUE(scaled.EncodeBGRA(pixels, w, h, false, preset).ok());
  // At scale 0.75 the cells are 30 x 30 output pixels. The block covers roughly x 97 to 112 and y
  // 75 to 82 there, which is inside column 3, row 2.
  for (int y = 100; y < 110; ++y)
    for (int x = 130; x < 150; ++x) Poke(pixels, w, x, y, 0x40);
  auto update = scaled.EncodeBGRA(pixels, w, h, false, preset);
  ASSERT_TRUE(update.ok());
  ASSERT_FALSE(update->Tiles.empty());
  // The block is smaller than a cell in both directions, so it can touch four cells at most, where
  // four corners meet.
  EXPECT_LE(update->Tiles.size(), 4u);
  for (const EncodedTile& t : update->Tiles) {
    EXPECT_FALSE(t.FullFrame);
    double mean = 0;
    int worst = 0;
    CompareWithCanvas(t, scaled.Canvas(), &mean, &worst);
    // JPEG is lossy, so the tile is held to a small mean difference and not to equality.
    EXPECT_LT(mean, 4.0) << "tile " << int(t.TileIdx);
  }
  DiffEncoder reference;
  ASSERT_TRUE(reference.EncodeBGRA(pixels, w, h, false, preset).ok());
  EXPECT_EQ(scaled.Canvas().Width, 240);
  EXPECT_EQ(scaled.Canvas().Height, 180);
  // One canvas was updated in parts and the other rendered whole. Equal bytes show that no cell
  // left out of the update had sampled an altered pixel, so the source rectangles used for hashing
  // are wide enough.
  EXPECT_TRUE(scaled.Canvas().Pix == reference.Canvas().Pix);
}

// Tiles are encoded on several cores and full frames in bands; what comes
// out must not depend on that: each delta tile is the JPEG one encoder
// writes for its cell, and a full frame decodes to exactly the pixels of one
// JPEG of the whole picture.
TEST(DiffEncoder, TilesAreWhatOneEncoderWouldWrite) {
  const int w = 1920, h = 1080;
  auto pixels = testing::GradientPicture(w, h);
  auto noise = testing::NoisePicture(w, h, 5);
  // The XOR alters only the low three bits, so a byte moves by 7 at most and the gradient gains
  // fine detail.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] ^= noise[i] & 0x07;
  const auto preset = MakePreset(1.0, 84);
  DiffEncoder enc;
  auto full = enc.EncodeBGRA(pixels, w, h, false, preset);
  ASSERT_TRUE(full.ok());
  ASSERT_EQ(full->Tiles.size(), 1u);

  JPEGEncoder one;
  JPEGBuffer buf;
  // Encode returns an error that tests false on success. The quality and byte order must match
  // what the encoder uses for an unscaled pass, or the comparisons below mean nothing.
  ASSERT_FALSE(one.Encode(pixels.data(), size_t{w} * 4, w, h, 84, buf, PixelOrder::BGRX));
  Decoded whole = Decode(std::vector<uint8_t>(buf.data.get(), buf.data.get() + buf.size));
  Decoded banded = Decode(full->Tiles[0].JPEG);
  ASSERT_EQ(banded.width, w);
  ASSERT_FALSE(banded.rgb.empty());
  // Compared after decoding, since bands joined into one JPEG need not have the same bytes as a
  // picture encoded in one go.
  EXPECT_TRUE(banded.rgb == whole.rgb);

  // Change 12 cells (a column and a row of the grid).
  for (int y = 0; y < h; y += 3) Poke(pixels, w, 1000, y, 0x55);
  // Neither 1000 nor 500 is a multiple of 3, so the two strokes never poke the same pixel, which
  // would restore it. The 13 cells give 1300 against 2880, well below the full-frame limit.
  for (int x = 0; x < w; x += 3) Poke(pixels, w, x, 500, 0x55);
  auto delta = enc.EncodeBGRA(pixels, w, h, false, preset);
  ASSERT_TRUE(delta.ok());
  ASSERT_EQ(delta->Tiles.size(), 13u);  // column 4 in 6 rows, row 2 in 8 columns, one shared
  for (const EncodedTile& t : delta->Tiles) {
    // The reference encoder reads the cell in place: it starts at the cell's first pixel and steps
    // by the stride of the whole picture, as an unscaled pass does.
    const uint8_t* origin = pixels.data() + (size_t{t.Y} * w + t.X) * 4;
    ASSERT_FALSE(one.Encode(origin, size_t{w} * 4, t.W, t.H, 84, buf, PixelOrder::BGRX));
    // A delta tile is one piece with no joining, so here even the bytes have to agree, whichever
    // worker encoded it.
    EXPECT_TRUE(t.JPEG == std::vector<uint8_t>(buf.data.get(), buf.data.get() + buf.size))
        << "tile " << int(t.TileIdx);
  }
}

}  // namespace
}  // namespace velto::capture
