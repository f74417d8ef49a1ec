/*
 * Checks that pictures encoded band by band and joined decode like one encoded whole, that cutting
 * the joined JPEG gives bands matching it plane by plane, and that both directions refuse other
 * input. Picture makes repeatable pixels, Encode and the two decoders wrap TurboJPEG, and Banded
 * runs BandRows, Encode and JoinBands in turn. A decoder reports failure as an empty vector, so
 * the tests assert that results are not empty before comparing them; two empty vectors would
 * otherwise count as equal.
 */
#include "internal/protocol/jpeg_bands.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace velto::protocol {
namespace {

TEST(JPEGBands, BandRows) {
  using Bands = std::vector<std::pair<int, int>>;
  struct Case {
    int width, height;
    Bands want;
  };
  // 1920x1080 has 68 MCU rows and rounds to 8 bands, (1080 + 64) / 128, so a band takes 9 MCU rows
  // or 144 pixel rows and the last keeps the remaining 72. At 800x130 the same rounding gives one
  // band, since (130 + 64) / 128 is 1.
  const Case cases[] = {
      {1920,
       1080,
       {{0, 144},
        {144, 288},
        {288, 432},
        {432, 576},
        {576, 720},
        {720, 864},
        {864, 1008},
        {1008, 1080}}},
      {1632,
       918,  // "fluent" of 1080p
       {{0, 144}, {144, 288}, {288, 432}, {432, 576}, {576, 720}, {720, 864}, {864, 918}}},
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
  // 65,535 columns make 4,096 MCU columns, so at most 15 MCU rows fit one restart interval. The
  // 300 rows fall into bands of 10 and 9 MCU rows, the larger holding 40,960 MCUs.
  Bands wide = BandRows(65535, 300);
  ASSERT_FALSE(wide.empty());
  for (auto [first, end] : wide) {
    const int mcus = (end - first + 15) / 16 * ((65535 + 15) / 16);
    EXPECT_LE(mcus, 65535) << first;
  }
  EXPECT_EQ(wide.back().second, 300);
}

// width x height BGRX pixels: gradients under fine noise, so that every
// block and its DC prediction count.
std::vector<uint8_t> Picture(int width, int height) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  // The xorshift steps below need a nonzero seed, since zero would stay zero; a fixed one gives
  // the same pixels on every run.
  uint32_t noise = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      noise ^= noise << 13;
      noise ^= noise >> 17;
      noise ^= noise << 5;
      uint8_t* p = &pixels[(static_cast<size_t>(y) * static_cast<size_t>(width) + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / width ^ (noise & 15));
      p[1] = static_cast<uint8_t>(y * 255 / height ^ (noise >> 8 & 15));
      p[2] = static_cast<uint8_t>((x + y) / 8 ^ (noise >> 16 & 15));
    }
  }
  return pixels;
}

std::vector<uint8_t> Encode(const uint8_t* pixels, int width, int rows, int quality,
                            int subsampling = TJSAMP_420) {
  tjhandle h = tjInitCompress();
  // A null buffer with no flags lets TurboJPEG allocate the output, which must go back through
  // tjFree once it is copied.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(h, pixels, width, width * 4, rows, TJPF_BGRX, &out, &size, subsampling,
                        quality, 0),
            0);
  std::vector<uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(h);
  return jpeg;
}

// The picture of a width x height 4:2:0 JPEG as Y, Cb and Cr planes, one
// after the other.
std::vector<uint8_t> DecodePlanes(const std::vector<uint8_t>& jpeg, int width, int height) {
  // 4:2:0 chroma has half the columns and rows, rounded up. Decoding to planes leaves out chroma
  // upsampling, which near a band's edge would use rows that a band cut out alone does not have.
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  std::vector<uint8_t> planes(static_cast<size_t>(width) * height +
                              2 * static_cast<size_t>(cw) * ch);
  unsigned char* dst[3] = {
      planes.data(), planes.data() + static_cast<size_t>(width) * height,
      planes.data() + static_cast<size_t>(width) * height + static_cast<size_t>(cw) * ch};
  int strides[3] = {width, cw, cw};
  tjhandle h = tjInitDecompress();
  bool ok =
      tjDecompressToYUVPlanes(h, jpeg.data(), jpeg.size(), dst, width, strides, height, 0) == 0;
  tjDestroy(h);
  if (!ok) planes.clear();
  return planes;
}

// The bands of a width x height picture, encoded one by one and joined.
std::vector<uint8_t> Banded(const std::vector<uint8_t>& pixels, int width, int height,
                            int quality) {
  std::vector<std::vector<uint8_t>> bands;
  for (auto [first, end] : BandRows(width, height)) {
    bands.push_back(Encode(pixels.data() + static_cast<size_t>(first) * width * 4, width,
                           end - first, quality));
  }
  std::vector<uint8_t> joined;
  // The spans only view the vectors in bands, which must stay unchanged until JoinBands returns.
  // An Error tests true when set, and a refused join leaves joined empty.
  EXPECT_FALSE(JoinBands(std::vector<std::span<const uint8_t>>(bands.begin(), bands.end()), width,
                         height, joined));
  return joined;
}

std::vector<uint8_t> DecodeRGB(const std::vector<uint8_t>& jpeg, int width, int height) {
  tjhandle h = tjInitDecompress();
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  int w = 0, ht = 0, sub = 0, space = 0;
  // The header is checked first because rgb is sized for the expected picture, while a height of 0
  // makes tjDecompress2 write as many rows as the JPEG has.
  bool ok =
      tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &w, &ht, &sub, &space) == 0 && w == width &&
      ht == height &&
      tjDecompress2(h, jpeg.data(), jpeg.size(), rgb.data(), width, 0, height, TJPF_RGB, 0) == 0;
  tjDestroy(h);
  if (!ok) rgb.clear();
  return rgb;
}

// Separate encoding restarts the DC prediction at each band, which changes the coded bits but not
// the coefficients, so the comparison can be exact rather than within a tolerance.
TEST(JPEGBands, JoinedBandsDecodeToExactlyTheOneShotPicture) {
  const int w = 1920, h = 1080, quality = 84;
  auto pixels = Picture(w, h);
  ASSERT_EQ(BandRows(w, h).size(), 8u);
  const std::vector<uint8_t> joined = Banded(pixels, w, h, quality);

  const std::vector<uint8_t> whole = DecodeRGB(Encode(pixels.data(), w, h, quality), w, h);
  const std::vector<uint8_t> fromBands = DecodeRGB(joined, w, h);
  ASSERT_FALSE(whole.empty());
  ASSERT_FALSE(fromBands.empty()) << "the joined JPEG decodes";
  EXPECT_TRUE(whole == fromBands);

  // A restart interval of one band (9 MCU rows of 120) and the markers
  // RST0 ... RST6 between the bands.
  const uint8_t dri[] = {0xFF, 0xDD, 0x00, 0x04, 0x04, 0x38};
  EXPECT_NE(std::search(joined.begin(), joined.end(), std::begin(dri), std::end(dri)),
            joined.end());
  std::vector<int> restarts;
  for (size_t i = 0; i + 1 < joined.size(); ++i) {
    // Entropy-coded data follows a 0xFF byte with 0x00, so within the scan this pair can only be a
    // real marker; 8 bands have 7 of them.
    if (joined[i] == 0xFF && joined[i + 1] >= 0xD0 && joined[i + 1] <= 0xD7) {
      restarts.push_back(joined[i + 1] - 0xD0);
    }
  }
  EXPECT_EQ(restarts, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(JPEGBands, RefusesWhatItDoesNotRecognise) {
  const int w = 64, h = 64;
  auto pixels = Picture(w, h);
  std::vector<uint8_t> top = Encode(pixels.data(), w, 32, 80);
  std::vector<uint8_t> bottom = Encode(pixels.data() + 32 * w * 4, w, 32, 80);
  std::vector<uint8_t> truncated(bottom.begin(), bottom.end() - 10);
  std::vector<uint8_t> notJPEG = {1, 2, 3, 4, 5};
  // The first band's height gives the restart interval, and 24 rows leave a remainder of 8 after
  // one MCU row.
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
    // A byte already in out shows that a refused join clears it.
    std::vector<uint8_t> out = {9};
    base::Error err =
        JoinBands(std::vector<std::span<const uint8_t>>(c.bands.begin(), c.bands.end()), w, h, out);
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.Message(), "JPEG band is malformed") << c.what;
    EXPECT_TRUE(out.empty()) << c.what;
  }
}

TEST(JPEGBands, SplitBandsDecodeToThePlanesOfTheWhole) {
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{1632, 918}, std::pair{1000, 700}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const auto pixels = Picture(w, h);
    const std::vector<uint8_t> joined = Banded(pixels, w, h, 80);
    // The limit of 8 is inclusive: 1920x1080 gives exactly 8 bands, the other two sizes 7 and 5.
    const auto bands = SplitBands(joined, 8);
    ASSERT_TRUE(bands.has_value());
    const auto rows = BandRows(w, h);
    ASSERT_EQ(bands->size(), rows.size());

    const std::vector<uint8_t> whole = DecodePlanes(joined, w, h);
    ASSERT_FALSE(whole.empty());
    const int cw = (w + 1) / 2;
    const size_t chromaAt = static_cast<size_t>(w) * h;
    const size_t chromaSize = static_cast<size_t>(cw) * ((h + 1) / 2);
    for (size_t i = 0; i < bands->size(); ++i) {
      const JPEGBand& band = (*bands)[i];
      EXPECT_EQ(band.FirstRow, rows[i].first);
      EXPECT_EQ(band.FirstRow + band.Rows, rows[i].second);
      const std::vector<uint8_t> part = DecodePlanes(band.JPEG, w, band.Rows);
      ASSERT_FALSE(part.empty()) << "band " << i << " decodes";
      // Its luma rows and its chroma rows are those of the whole.
      const size_t lumaBytes = static_cast<size_t>(w) * band.Rows;
      EXPECT_TRUE(std::equal(part.begin(), part.begin() + static_cast<ptrdiff_t>(lumaBytes),
                             whole.begin() + static_cast<ptrdiff_t>(band.FirstRow) * w))
          << "luma of band " << i;
      const size_t partChroma = static_cast<size_t>(cw) * ((band.Rows + 1) / 2);
      for (int c = 0; c < 2; ++c) {
        auto from = part.begin() + static_cast<ptrdiff_t>(lumaBytes + c * partChroma);
        // FirstRow is a multiple of 16, so halving it is exact: the second 1080p band starts at
        // luma row 144 and chroma row 72.
        auto in =
            whole.begin() + static_cast<ptrdiff_t>(chromaAt + c * chromaSize +
                                                   static_cast<size_t>(band.FirstRow / 2) * cw);
        EXPECT_TRUE(std::equal(from, from + static_cast<ptrdiff_t>(partChroma), in))
            << "chroma " << c << " of band " << i;
      }
    }
  }
}

TEST(JPEGBands, SplitLeavesOtherJPEGsWhole) {
  const int w = 640, h = 600;
  const auto pixels = Picture(w, h);
  const std::vector<uint8_t> joined = Banded(pixels, w, h, 80);  // 5 bands
  // The unchanged JPEG must split first, so that the refusals of its altered copies come from the
  // change alone.
  ASSERT_TRUE(SplitBands(joined, 8).has_value());

  auto renumbered = joined;  // RST0 becomes RST1
  for (size_t i = 0; i + 1 < renumbered.size(); ++i) {
    if (renumbered[i] == 0xFF && renumbered[i + 1] == 0xD0) renumbered[i + 1] = 0xD1;
  }
  auto badInterval = joined;  // an interval that is not whole MCU rows
  for (size_t i = 0; i + 5 < badInterval.size(); ++i) {
    // The low byte of the interval lies 5 bytes after the marker's start. 8 MCU rows of 40 MCUs
    // make 320, and 321 no longer divides by 40.
    if (badInterval[i] == 0xFF && badInterval[i + 1] == 0xDD) ++badInterval[i + 5];
  }
  struct Case {
    const char* what;
    std::vector<uint8_t> jpeg;
    size_t maxBands;
  };
  // Plain encoder output has no DRI segment, so its interval stays 0 and is refused; the 4:4:4 one
  // already fails on its luma sampling factors. With a limit of 1, the first restart marker ends
  // the split.
  const Case cases[] = {
      {"no restart markers", Encode(pixels.data(), w, h, 80), 8},
      {"4:4:4", Encode(pixels.data(), w, h, 80, TJSAMP_444), 8},
      {"more bands than allowed", joined, 1},
      {"restart markers out of order", renumbered, 8},
      {"an interval of part of a row", badInterval, 8},
      {"truncated", std::vector<uint8_t>(joined.begin(), joined.end() - 100), 8},
      {"empty", {}, 8},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(SplitBands(c.jpeg, c.maxBands).has_value()) << c.what;
  }
}

}  // namespace
}  // namespace velto::protocol
