/*
 * Checks how a picture is cut into horizontal bands and how the JPEGs of those bands are joined
 * into one. Each band is compressed on its own, and the joined result is decoded and compared
 * pixel for pixel with the same picture encoded in a single call. Further cases pin the band edges
 * and the inputs that joining must refuse.
 */
#include "internal/capture/jpeg_bands.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <utility>
#include <vector>

#include "internal/capture/jpeg_encoder.h"
#include "internal/capture/test_pictures.h"

namespace velto::capture {
namespace {

TEST(JPEGBands, BandRows) {
  using Bands = std::vector<std::pair<int, int>>;
  struct Case {
    int width, height;
    Bands want;
  };
  // Edges fall on 16-row MCU boundaries, except the last, which is the picture's height. 1080 rows
  // make 68 MCU rows (67.5 rounded up), so four bands get 17 each: 17 x 16 = 272, and the last
  // holds the remaining 264 pixel rows.
  const Case cases[] = {
      {1920, 1080, {{0, 272}, {272, 544}, {544, 816}, {816, 1080}}},
      {1632, 918, {{0, 240}, {240, 480}, {480, 720}, {720, 918}}},  // "fluent" of 1080p
      {64, 48, {{0, 48}}},
      {1, 1, {{0, 1}}},
      {800, 130, {{0, 130}}},
      // Eight bands at most; none longer than the largest restart interval
      // even for a picture as wide as the tile header allows.
      {8192,
       4608,
       {{0, 576},
        {576, 1152},
        {1152, 1728},
        {1728, 2304},
        {2304, 2880},
        {2880, 3456},
        {3456, 4032},
        {4032, 4608}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BandRows(c.width, c.height), c.want) << c.width << "x" << c.height;
  }
  // At this width an MCU row has 4096 MCUs, so 15 rows (61,440) fit a 16-bit restart interval and
  // 16 (65,536) do not. The picture's 19 MCU rows therefore need more than one band.
  Bands wide = BandRows(65535, 300);
  ASSERT_FALSE(wide.empty());
  for (auto [first, end] : wide) {
    const int mcus = (end - first + 15) / 16 * ((65535 + 15) / 16);
    EXPECT_LE(mcus, 65535) << first;
  }
  EXPECT_EQ(wide.back().second, 300);
}

// Rows are tightly packed, 4 bytes a pixel. A failed encode is recorded and gives an empty vector,
// because buf.size stays 0.
std::vector<uint8_t> Encode(const uint8_t* pixels, int width, int rows, int quality) {
  JPEGEncoder encoder;
  JPEGBuffer buf;
  EXPECT_FALSE(encoder.Encode(pixels, static_cast<size_t>(width) * 4, width, rows, quality, buf,
                              PixelOrder::BGRX));
  return std::vector<uint8_t>(buf.data.get(), buf.data.get() + buf.size);
}

// Returns an empty vector on any failure. The header's size is compared before decompressing
// because rgb is allocated for the expected width and height.
std::vector<uint8_t> DecodeRGB(const std::vector<uint8_t>& jpeg, int width, int height) {
  tjhandle h = tjInitDecompress();
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  int w = 0, ht = 0, sub = 0, space = 0;
  bool ok =
      tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &w, &ht, &sub, &space) == 0 && w == width &&
      ht == height &&
      tjDecompress2(h, jpeg.data(), jpeg.size(), rgb.data(), width, 0, height, TJPF_RGB, 0) == 0;
  tjDestroy(h);
  if (!ok) rgb.clear();
  return rgb;
}

TEST(JPEGBands, JoinedBandsDecodeToExactlyTheOneShotPicture) {
  const int w = 1920, h = 1080, quality = 84;
  // Noise over a gradient, so that every block and its DC predictions count.
  auto pixels = testing::GradientPicture(w, h);
  auto noise = testing::NoisePicture(w, h, 3);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] ^= noise[i] & 0x0f;

  const auto rows = BandRows(w, h);
  ASSERT_EQ(rows.size(), 4u);
  std::vector<std::vector<uint8_t>> bands;
  for (auto [first, end] : rows) {
    bands.push_back(
        Encode(pixels.data() + static_cast<size_t>(first) * w * 4, w, end - first, quality));
  }
  std::vector<uint8_t> joined;
  ASSERT_FALSE(
      JoinBands(std::vector<std::span<const uint8_t>>(bands.begin(), bands.end()), w, h, joined));

  // Bands start on MCU boundaries and use the same quality, so each block is compressed from the
  // same pixels either way and the comparison can be exact.
  const std::vector<uint8_t> whole = DecodeRGB(Encode(pixels.data(), w, h, quality), w, h);
  const std::vector<uint8_t> fromBands = DecodeRGB(joined, w, h);
  ASSERT_FALSE(whole.empty());
  ASSERT_FALSE(fromBands.empty()) << "the joined JPEG decodes";
  EXPECT_TRUE(whole == fromBands);

  // A restart interval of one band (17 MCU rows of 120) and the markers
  // RST0, RST1, RST2 between the bands.
  const uint8_t dri[] = {0xFF, 0xDD, 0x00, 0x04, 0x07, 0xF8};
  // 17 x 120 = 2040 MCUs, which is 0x07F8, the last two bytes of the segment.
  EXPECT_NE(std::search(joined.begin(), joined.end(), std::begin(dri), std::end(dri)),
            joined.end());
  std::vector<int> restarts;
  // Entropy-coded data follows a literal 0xFF with 0x00, so this pair does not arise there by
  // chance.
  for (size_t i = 0; i + 1 < joined.size(); ++i) {
    if (joined[i] == 0xFF && joined[i + 1] >= 0xD0 && joined[i + 1] <= 0xD7) {
      restarts.push_back(joined[i + 1] - 0xD0);
    }
  }
  // Four bands have three joins, and no restart marker follows the last band.
  EXPECT_EQ(restarts, (std::vector<int>{0, 1, 2}));
}

TEST(JPEGBands, RefusesWhatItDoesNotRecognise) {
  const int w = 64, h = 64;
  auto pixels = testing::GradientPicture(w, h);
  std::vector<uint8_t> top = Encode(pixels.data(), w, 32, 80);
  std::vector<uint8_t> bottom = Encode(pixels.data() + 32 * w * 4, w, 32, 80);
  std::vector<uint8_t> truncated(bottom.begin(), bottom.end() - 10);
  std::vector<uint8_t> notJPEG = {1, 2, 3, 4, 5};
  // 24 rows are one and a half MCU rows, which only a last band may have.
  std::vector<uint8_t> oddTop = Encode(pixels.data(), w, 24, 80);  // not whole MCU rows
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> bands;
  };
  const Case cases[] = {
      {"no bands", {}},
      {"a truncated band", {top, truncated}},
      {"not a JPEG", {top, notJPEG}},
      {"a first band that is not whole MCU rows", {oddTop, bottom}},
  };
  for (const Case& c : cases) {
    // Starts non-empty so that the check below proves a failed join clears it.
    std::vector<uint8_t> out = {9};
    base::Error err =
        JoinBands(std::vector<std::span<const uint8_t>>(c.bands.begin(), c.bands.end()), w, h, out);
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.Message(), "JPEG band is malformed") << c.what;
    EXPECT_TRUE(out.empty()) << c.what;
  }
}

}  // namespace
}  // namespace velto::capture
