// The fast pixel loops against plain implementations of the same formulas.
#include "internal/capture/pixel_ops.h"

#include <gtest/gtest.h>

#include "internal/capture/test_pictures.h"

namespace velto::capture::detail {
namespace {

// Plain FNV-1a: the byte is xored in first, then the product wraps modulo 2^64. A span without
// rows or columns returns the offset basis untouched. The picture has no row padding, so a row is
// width * 4 bytes.
uint64_t referenceHash(const std::vector<uint8_t>& pixels, int width, const HashSpan& s) {
  uint64_t h = kFNVOffsetBasis;
  for (int y = s.y0; y < s.y1; ++y) {
    for (int x = s.x0 * 4; x < s.x1 * 4; ++x) {
      h ^= pixels[static_cast<size_t>(y) * static_cast<size_t>(width) * 4 + static_cast<size_t>(x)];
      h *= kFNVPrime;
    }
  }
  return h;
}

TEST(HashSpans, KnownValues) {
  // The published FNV-1a test vectors for "" and "foob", as spans of a
  // picture whose one pixel holds the bytes 'f', 'o', 'o', 'b'.
  std::vector<uint8_t> pixel = {'f', 'o', 'o', 'b'};
  // The first span has one row but x0 == x1, so no byte is hashed and the offset basis must come
  // back. The second covers the single pixel, four bytes.
  HashSpan spans[] = {{0, 0, 0, 1}, {0, 0, 1, 1}};
  uint64_t out[2];
  hashSpans(pixel.data(), 4, spans, 2, out);
  EXPECT_EQ(out[0], 0xcbf29ce484222325ULL);
  EXPECT_EQ(out[1], 0xdd120e790c2512afULL);
}

// Every check runs with the vector paths of this machine and with the
// portable ones.
class BothPaths : public ::testing::TestWithParam<bool> {
 protected:
  // The setting outlives a test, so it is set from the parameter before each one, and TearDown
  // turns the vector paths back on so that later tests in the same process do not inherit the
  // portable setting.
  void SetUp() override { useVectorPaths(GetParam()); }
  void TearDown() override { useVectorPaths(true); }
};
INSTANTIATE_TEST_SUITE_P(Paths, BothPaths, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Vector" : "Portable"; });

TEST_P(BothPaths, HashMatchesPlainFNV1a) {
  // Neither side divides evenly by the 8x6 grid: columns come out 41 or 42 pixels wide and rows 16
  // or 17 high, so neighbouring spans differ in size.
  const int w = 331, h = 97;
  auto pixels = testing::NoisePicture(w, h);
  struct Layout {
    const char* name;
    std::vector<HashSpan> spans;
  };
  auto grid = [&](int cols, int rows, int overlap) {
    std::vector<HashSpan> spans;
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        // A cell's end uses the same formula as the next cell's start, so with overlap 0 the
        // columns meet without gaps: [0, 41), [41, 82), [82, 124). An overlap of 1 turns the first
        // into [0, 42), and the clamp keeps the last end at 331 instead of 332.
        spans.push_back({w * c / cols, h * r / rows, std::min(w, w * (c + 1) / cols + overlap),
                         std::min(h, h * (r + 1) / rows + overlap)});
      }
    }
    return spans;
  };
  // The hand-written layouts break the regular grid: widths of 5, 4 and 91 over three rows, then
  // two bands of eight spans, 10 and 87 rows high, whose last column is 51 wide instead of 40.
  std::vector<Layout> layouts = {
      {"8x6 grid of uneven cells", grid(8, 6, 0)},
      {"overlapping cells as with scaling", grid(8, 6, 1)},
      {"partial rows of the grid", {{0, 0, 5, 3}, {5, 0, 9, 3}, {9, 0, 100, 3}}},
      {"rows of different heights",
       {{0, 0, 40, 10},
        {40, 0, 80, 10},
        {80, 0, 120, 10},
        {120, 0, 160, 10},
        {160, 0, 200, 10},
        {200, 0, 240, 10},
        {240, 0, 280, 10},
        {280, 0, 331, 10},
        {0, 10, 40, 97},
        {40, 10, 80, 97},
        {80, 10, 120, 97},
        {120, 10, 160, 97},
        {160, 10, 200, 97},
        {200, 10, 240, 97},
        {240, 10, 280, 97},
        {280, 10, 331, 97}}},
      {"one-pixel cells", grid(8, 6, 0)},
  };
  // The last layout on a tiny 8x6 corner: cells of one pixel.
  layouts.back().spans.clear();
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 8; ++c) layouts.back().spans.push_back({c, r, c + 1, r + 1});

  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    std::vector<uint64_t> out(layout.spans.size());
    hashSpans(pixels.data(), static_cast<size_t>(w) * 4, layout.spans.data(), layout.spans.size(),
              out.data());
    for (size_t i = 0; i < layout.spans.size(); ++i) {
      EXPECT_EQ(out[i], referenceHash(pixels, w, layout.spans[i])) << "span " << i;
    }
  }
}

TEST(BuildSamples, Table) {
  struct Case {
    int src, dst;
    size_t at;
    BilinearSample want;
  };
  // Entries follow p = at * (src - 1) / (dst - 1), with low the whole part and weight the fraction
  // in 1/256 units. For 1920 to 1632 at index 1, 0.17657 * 256 is about 45.2, stored as 45. With
  // dst 1 the divisor would be zero, so 1 takes its place.
  const Case cases[] = {
      {4, 3, 0, {0, 1, 0}},    // first output pixel = first source pixel
      {4, 3, 1, {1, 2, 128}},  // p = 1.5
      {4, 3, 2, {3, 3, 0}},    // last = last, high clamped
      {1, 1, 0, {0, 0, 0}},
      {5, 1, 0, {0, 1, 0}},  // one output pixel: ratio (S-1)/1, p = 0
      {1920, 1632, 1631, {1919, 1919, 0}},
      {1920, 1632, 1, {1, 2, 45}},  // p = 1919/1631 = 1.17657...
  };
  for (const Case& c : cases) {
    auto samples = buildSamples(c.src, c.dst);
    // Stops on a wrong size, because the lookup below would read past the end of a short table.
    ASSERT_EQ(samples.size(), static_cast<size_t>(c.dst));
    const BilinearSample& s = samples[c.at];
    EXPECT_EQ(s.low, c.want.low) << c.src << "->" << c.dst << " at " << c.at;
    EXPECT_EQ(s.high, c.want.high) << c.src << "->" << c.dst << " at " << c.at;
    EXPECT_EQ(s.weight, c.want.weight) << c.src << "->" << c.dst << " at " << c.at;
  }
}

// The four-term formula exactly as written, pixel by pixel.
std::vector<uint8_t> referenceScale(const std::vector<uint8_t>& src, int sw, int dw, int dh,
                                    const std::vector<BilinearSample>& xs,
                                    const std::vector<BilinearSample>& ys) {
  std::vector<uint8_t> out(static_cast<size_t>(dw) * static_cast<size_t>(dh) * 4);
  auto px = [&](int row, int col, int ch) -> uint32_t {
    return src[(static_cast<size_t>(row) * static_cast<size_t>(sw) + static_cast<size_t>(col)) * 4 +
               static_cast<size_t>(ch)];
  };
  for (int y = 0; y < dh; ++y) {
    for (int x = 0; x < dw; ++x) {
      const auto& sx = xs[static_cast<size_t>(x)];
      const auto& sy = ys[static_cast<size_t>(y)];
      uint32_t wx = static_cast<uint32_t>(sx.weight), wy = static_cast<uint32_t>(sy.weight);
      uint8_t* o =
          &out[(static_cast<size_t>(y) * static_cast<size_t>(dw) + static_cast<size_t>(x)) * 4];
      const int channel[3] = {2, 1, 0};  // red, green, blue from B, G, R
      for (int c = 0; c < 3; ++c) {
        int ch = channel[c];
        // The four weights add up to 65536, so the shift by 16 divides by their sum and 32768
        // rounds to nearest. With wx 128, wy 0 and values 10 and 11, 688128 + 32768 = 720896 gives
        // 11. The largest sum, 255 * 65536 + 32768, fits in 32 bits.
        uint32_t v = px(sy.low, sx.low, ch) * (256 - wx) * (256 - wy) +
                     px(sy.low, sx.high, ch) * wx * (256 - wy) +
                     px(sy.high, sx.low, ch) * (256 - wx) * wy +
                     px(sy.high, sx.high, ch) * wx * wy + 32768;
        o[c] = static_cast<uint8_t>(v >> 16);
      }
      // The canvas is opaque; the source's fourth byte plays no part.
      o[3] = 255;
    }
  }
  return out;
}

TEST_P(BothPaths, ScaleMatchesFourTermFormula) {
  struct Case {
    int sw, sh, dw, dh;
  };
  const Case cases[] = {
      {1920, 1080, 1632, 918}, {333, 101, 283, 85}, {50, 40, 7, 3}, {9, 9, 1, 1}, {64, 2, 64, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
    auto src = testing::NoisePicture(c.sw, c.sh, 7);
    auto xs = buildSamples(c.sw, c.dw), ys = buildSamples(c.sh, c.dh);
    auto want = referenceScale(src, c.sw, c.dw, c.dh, xs, ys);
    // Rendered in uneven pieces, as changed cells are: each piece must come
    // out exactly as in the whole picture.
    std::vector<uint8_t> got(want.size(), 0);
    const size_t stride = static_cast<size_t>(c.dw) * 4;
    // For 7x3 the cuts are 2 and 1. For 1x1 both are 0, so the first two rectangles are empty and
    // the third call renders the whole picture.
    int xcut = c.dw / 3, ycut = c.dh / 2;
    scaleBGRARegion(src.data(), static_cast<size_t>(c.sw) * 4, got.data(), stride, xs, ys, 0, 0,
                    xcut, ycut);
    scaleBGRARegion(src.data(), static_cast<size_t>(c.sw) * 4, got.data(), stride, xs, ys, xcut, 0,
                    c.dw, ycut);
    scaleBGRARegion(src.data(), static_cast<size_t>(c.sw) * 4, got.data(), stride, xs, ys, 0, ycut,
                    c.dw, c.dh);
    ASSERT_EQ(got.size(), want.size());
    // Counted rather than checked byte by byte, so that a broken loop gives one failure per case
    // instead of up to 5992704 for the 1632x918 picture.
    size_t mismatches = 0;
    for (size_t i = 0; i < got.size(); ++i) mismatches += got[i] != want[i];
    EXPECT_EQ(mismatches, 0u);
  }
}

}  // namespace
}  // namespace velto::capture::detail
