/*
 * Writes a small picture, reads it back with libpng as an independent decoder, and expects
 * identical bytes; then checks two refusals.
 */
#include "tools/velto_probe/png_writer.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <vector>

namespace velto::probe {
namespace {

TEST(PNGWriterTest, ReadsBackWithLibpng) {
  const int w = 5, h = 3;
  std::vector<uint8_t> bgra(w * h * 4);
  // 37 is odd, so all 60 bytes differ modulo 256 (11, 48, 85, 122, ...) and any swapped channel or
  // shifted row shows.
  for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<uint8_t>(i * 37 + 11);
  std::string path = (std::filesystem::temp_directory_path() / "velto_probe_test.png").string();
  ASSERT_FALSE(WritePNG(path, bgra.data(), w, h));

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str())) << image.message;
  EXPECT_EQ(image.width, static_cast<unsigned>(w));
  EXPECT_EQ(image.height, static_cast<unsigned>(h));
  // Set before PNG_IMAGE_SIZE, which depends on it; BGRA lets the result be compared directly with
  // the input.
  image.format = PNG_FORMAT_BGRA;
  std::vector<uint8_t> back(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, back.data(), 0, nullptr)) << image.message;
  EXPECT_EQ(back, bgra);
  std::remove(path.c_str());

  EXPECT_EQ(WritePNG(path, bgra.data(), 0, h).Message(), "no picture to write");
  EXPECT_TRUE(WritePNG("/nonexistent-dir/x.png", bgra.data(), w, h));
}

}  // namespace
}  // namespace velto::probe
