/*
 * Builds the complete PNG in memory and writes it in one go: rows are reordered from BGRA to RGBA,
 * compressed, then wrapped in chunks after the signature. Failures before fopen therefore leave
 * the path untouched.
 */
#include "tools/velto_probe/png_writer.h"

#include <zlib.h>

#include <cstdio>
#include <vector>

namespace velto::probe {

namespace {

// Most significant byte first, as PNG requires: 640 (0x280) becomes 00 00 02 80.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// length, type, data, CRC of type and data
void chunk(std::vector<uint8_t>& out, const char type[5], const std::vector<uint8_t>& data) {
  // The length counts the data alone. Taking start after it keeps it out of the CRC; for the empty
  // IEND the CRC covers just the four type bytes.
  put32(out, static_cast<uint32_t>(data.size()));
  size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
  put32(out, static_cast<uint32_t>(crc));
}

}  // namespace

base::Error WritePNG(const std::string& path, const uint8_t* bgra, int width, int height) {
  if (width <= 0 || height <= 0 || !bgra) return base::MakeError("no picture to write");
  // Each row: filter type 0, then RGBA.
  std::vector<uint8_t> raw;
  // A 5 x 3 picture takes 3 * (1 + 20) = 63 bytes. Widening to size_t before multiplying keeps
  // large pictures from overflowing int.
  raw.reserve(static_cast<size_t>(height) * (1 + static_cast<size_t>(width) * 4));
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);
    const uint8_t* row = bgra + static_cast<size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      raw.push_back(row[x * 4 + 2]);
      raw.push_back(row[x * 4 + 1]);
      raw.push_back(row[x * 4]);
      raw.push_back(row[x * 4 + 3]);
    }
  }
  // packedSize goes in as the worst-case capacity and comes back as the real length, to which the
  // buffer is then cut.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> packed(packedSize);
  if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 6) !=
      Z_OK) {
    return base::MakeError("compressing the picture failed");
  }
  packed.resize(packedSize);

  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<uint8_t> header;
  put32(header, static_cast<uint32_t>(width));
  put32(header, static_cast<uint32_t>(height));
  header.insert(header.end(),
                {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter set, no interlace
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", {});

  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return base::MakeError("cannot create " + base::Quote(path));
  bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
  // fclose stands first so that the file is closed even after a short write; it also reports
  // buffered data that could not be flushed.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return base::MakeError("cannot write " + base::Quote(path));
  return {};
}

}  // namespace velto::probe
