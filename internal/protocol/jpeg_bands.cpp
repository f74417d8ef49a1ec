#include "internal/protocol/jpeg_bands.h"

#include <algorithm>

namespace velto::protocol {

namespace {

constexpr int kMaxBands = 8;
constexpr int kTargetBandRows = 128;
constexpr int kMaxRestartInterval = 65535;

base::Error malformed() { return base::MakeError("JPEG band is malformed"); }

// Where the markers of one band lie.
struct BandLayout {
  size_t sofHeight = 0;  // offset of SOF0's height field
  size_t sos = 0;        // offset of the SOS marker
  size_t data = 0;       // first byte of the entropy-coded data
  size_t end = 0;        // offset of the closing EOI
};

bool parseBand(std::span<const uint8_t> jpeg, BandLayout& layout) {
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return false;
  if (jpeg[jpeg.size() - 2] != 0xFF || jpeg[jpeg.size() - 1] != 0xD9) return false;
  size_t at = 2;
  while (at + 4 <= jpeg.size()) {
    if (jpeg[at] != 0xFF) return false;
    const uint8_t marker = jpeg[at + 1];
    const size_t length = size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
    if (length < 2 || at + 2 + length > jpeg.size()) return false;
    if (marker == 0xC0) {
      if (length < 8) return false;
      layout.sofHeight = at + 5;
    } else if (marker == 0xDD || (marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 &&
                                  marker != 0xC8 && marker != 0xCC)) {
      return false;  // restart markers already, or not baseline
    } else if (marker == 0xDA) {
      if (layout.sofHeight == 0) return false;
      layout.sos = at;
      layout.data = at + 2 + length;
      layout.end = jpeg.size() - 2;
      return layout.data <= layout.end;
    }
    at += 2 + length;
  }
  return false;
}

}  // namespace

std::vector<std::pair<int, int>> BandRows(int width, int height) {
  const int mcuRows = (height + kMCURows - 1) / kMCURows;
  const int mcuColumns = (width + kMCURows - 1) / kMCURows;
  int bands = std::clamp((height + kTargetBandRows / 2) / kTargetBandRows, 1, kMaxBands);
  bands = std::min(bands, mcuRows);
  int rowsPerBand = (mcuRows + bands - 1) / bands;  // in MCU rows
  // Fewer rows per band where a band would exceed the restart interval
  // (pictures far wider than any monitor); the band count then grows.
  rowsPerBand = std::max(1, std::min(rowsPerBand, kMaxRestartInterval / std::max(mcuColumns, 1)));
  std::vector<std::pair<int, int>> out;
  for (int first = 0; first < height; first += rowsPerBand * kMCURows) {
    out.emplace_back(first, std::min(height, first + rowsPerBand * kMCURows));
  }
  return out;
}

base::Error JoinBands(const std::vector<std::span<const uint8_t>>& bands, int width, int height,
                      std::vector<uint8_t>& out) {
  out.clear();
  if (bands.empty() || height < 1 || height > 65535 || width < 1) return malformed();
  std::vector<BandLayout> layouts(bands.size());
  size_t total = 0;
  for (size_t i = 0; i < bands.size(); ++i) {
    if (!parseBand(bands[i], layouts[i])) return malformed();
    total += layouts[i].end - layouts[i].data + 2;
  }
  const std::span<const uint8_t> first = bands[0];
  const BandLayout& head = layouts[0];
  const int bandRows = first[head.sofHeight] << 8 | first[head.sofHeight + 1];
  if (bands.size() > 1 && bandRows % kMCURows != 0) return malformed();
  const int interval = bandRows / kMCURows * ((width + kMCURows - 1) / kMCURows);
  if (bands.size() > 1 && (interval < 1 || interval > kMaxRestartInterval)) return malformed();

  out.reserve(head.data + 6 + total + 2);
  // The first band's headers, with the whole picture's height, and before
  // its scan the restart interval.
  out.insert(out.end(), first.begin(), first.begin() + static_cast<ptrdiff_t>(head.sos));
  out[head.sofHeight] = static_cast<uint8_t>(height >> 8);
  out[head.sofHeight + 1] = static_cast<uint8_t>(height);
  if (bands.size() > 1) {
    const uint8_t dri[] = {0xFF,
                           0xDD,
                           0x00,
                           0x04,
                           static_cast<uint8_t>(interval >> 8),
                           static_cast<uint8_t>(interval)};
    out.insert(out.end(), std::begin(dri), std::end(dri));
  }
  out.insert(out.end(), first.begin() + static_cast<ptrdiff_t>(head.sos),
             first.begin() + static_cast<ptrdiff_t>(head.data));
  // Each band's data is byte-aligned and padded with one bits, as an encoder
  // leaves it before a restart marker; its first blocks are coded against
  // zero, as after one.
  for (size_t i = 0; i < bands.size(); ++i) {
    if (i > 0) {
      out.push_back(0xFF);
      out.push_back(static_cast<uint8_t>(0xD0 + (i - 1) % 8));
    }
    out.insert(out.end(), bands[i].begin() + static_cast<ptrdiff_t>(layouts[i].data),
               bands[i].begin() + static_cast<ptrdiff_t>(layouts[i].end));
  }
  out.push_back(0xFF);
  out.push_back(0xD9);
  return base::Error();
}

std::optional<std::vector<JPEGBand>> SplitBands(std::span<const uint8_t> jpeg, size_t maxBands) {
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return std::nullopt;
  if (jpeg[jpeg.size() - 2] != 0xFF || jpeg[jpeg.size() - 1] != 0xD9) return std::nullopt;
  // The headers: everything up to the scan's data but the restart interval,
  // which the bands do not need.
  std::vector<uint8_t> head(jpeg.begin(), jpeg.begin() + 2);
  size_t heightAt = 0, data = 0;
  int width = 0, height = 0, interval = 0;
  bool subsampled420 = false;
  for (size_t at = 2; data == 0;) {
    if (at + 4 > jpeg.size() || jpeg[at] != 0xFF) return std::nullopt;
    const uint8_t marker = jpeg[at + 1];
    const size_t length = size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
    if (length < 2 || at + 2 + length > jpeg.size()) return std::nullopt;
    const uint8_t* segment = jpeg.data() + at + 4;  // after the length
    if (marker == 0xC0) {
      // Precision, height, width, 3 components: Y sampled 2x2, Cb and Cr 1x1.
      if (length != 17 || segment[5] != 3 || segment[7] != 0x22 || segment[10] != 0x11 ||
          segment[13] != 0x11) {
        return std::nullopt;
      }
      height = segment[1] << 8 | segment[2];
      width = segment[3] << 8 | segment[4];
      heightAt = head.size() + 5;
      subsampled420 = true;
    } else if ((marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                marker != 0xCC) ||
               marker == 0xD8 || marker == 0xD9 || (marker >= 0xD0 && marker <= 0xD7)) {
      return std::nullopt;  // not baseline, or a marker out of place
    } else if (marker == 0xDD) {
      if (length != 4) return std::nullopt;
      interval = segment[0] << 8 | segment[1];
      at += 2 + length;
      continue;
    } else if (marker == 0xDA) {
      if (!subsampled420) return std::nullopt;
      data = at + 2 + length;
    }
    head.insert(head.end(), jpeg.begin() + static_cast<ptrdiff_t>(at),
                jpeg.begin() + static_cast<ptrdiff_t>(at + 2 + length));
    at += 2 + length;
  }
  const int mcuColumns = (width + kMCURows - 1) / kMCURows;
  if (width < 1 || height < 1 || interval < 1 || interval % mcuColumns != 0) return std::nullopt;
  const int bandRows = interval / mcuColumns * kMCURows;

  // The intervals, between restart markers that count up from RST0.
  std::vector<std::pair<size_t, size_t>> segments;
  const size_t end = jpeg.size() - 2;
  size_t start = data;
  for (size_t at = data; at < end; ++at) {
    if (jpeg[at] != 0xFF) continue;
    if (at + 1 >= end) return std::nullopt;
    const uint8_t next = jpeg[at + 1];
    if (next == 0x00) {
      ++at;
      continue;
    }
    if (next != 0xD0 + segments.size() % 8) return std::nullopt;
    segments.emplace_back(start, at);
    if (segments.size() >= maxBands) return std::nullopt;
    start = at + 2;
    ++at;
  }
  segments.emplace_back(start, end);
  if (segments.size() < 2 ||
      segments.size() != static_cast<size_t>((height + bandRows - 1) / bandRows)) {
    return std::nullopt;
  }

  std::vector<JPEGBand> bands(segments.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    JPEGBand& band = bands[i];
    band.FirstRow = static_cast<int>(i) * bandRows;
    band.Rows = std::min(bandRows, height - band.FirstRow);
    band.JPEG.reserve(head.size() + segments[i].second - segments[i].first + 2);
    band.JPEG = head;
    band.JPEG[heightAt] = static_cast<uint8_t>(band.Rows >> 8);
    band.JPEG[heightAt + 1] = static_cast<uint8_t>(band.Rows);
    band.JPEG.insert(band.JPEG.end(), jpeg.begin() + static_cast<ptrdiff_t>(segments[i].first),
                     jpeg.begin() + static_cast<ptrdiff_t>(segments[i].second));
    band.JPEG.push_back(0xFF);
    band.JPEG.push_back(0xD9);
  }
  return bands;
}

}  // namespace velto::protocol
