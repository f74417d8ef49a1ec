// Screen capture costs on a realistic 1920x1080 desktop: the diff encoder's
// passes (nothing changed, one cell changed, a full frame) and the bare
// TurboJPEG encode they compare with. The desktop's screen grabs are
// measured beside them (capture_x11_bench.cpp on X11).
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "internal/capture/diff_encoder.h"
#include "internal/protocol/presets.h"

namespace velto::capture {
namespace {

constexpr int kW = 1920, kH = 1080;

// A deterministic desktop: a browser window (tab strip, address bar, a page
// of text with headings, a gradient banner and a photo), a terminal with
// coloured text beside it, and a task bar.
class DesktopPainter {
 public:
  DesktopPainter() : pixels_(static_cast<size_t>(kW) * kH * 4, 0) {}

  std::vector<uint8_t> Paint() {
    Fill(0, 0, kW, kH, 0x2b5f8a);      // wallpaper
    Fill(0, 0, 1300, 1040, 0xffffff);  // browser page
    Fill(0, 0, 1300, 40, 0xdee1e6);    // tab strip
    for (int t = 0; t < 5; ++t) {
      Fill(8 + t * 210, 6, 200, 34, t == 0 ? 0xffffff : 0xe8eaed);
      Text(20 + t * 210, 16, 22, 1, 0x3c4043, 0xffffff);
    }
    Fill(0, 40, 1300, 44, 0xffffff);
    Fill(90, 46, 1100, 32, 0xf1f3f4);  // address bar
    Text(110, 54, 60, 1, 0x202124, 0xf1f3f4);
    Gradient(40, 100, 1220, 180);        // banner
    Text(80, 160, 30, 3, 0xffffff, -1);  // banner heading, large
    Photo(860, 300, 400, 300);
    for (int line = 0; line < 38; ++line) {  // body text with headings
      int y = 300 + line * 19;
      bool heading = line % 9 == 0;
      Text(40, y, heading ? 40 : 100, heading ? 2 : 1, heading ? 0x1a0dab : 0x202124, 0xffffff);
      if (heading) ++line;
    }
    Fill(1320, 0, 600, 1040, 0x1e1e1e);  // terminal
    Fill(1320, 0, 600, 24, 0x333333);
    uint32_t colours[] = {0xd4d4d4, 0x6a9955, 0x569cd6, 0xce9178, 0xdcdcaa};
    for (int line = 0; line < 62; ++line) {
      Text(1328, 30 + line * 16, 40 + static_cast<int>(Next() % 45), 1, colours[Next() % 5],
           0x1e1e1e);
    }
    Fill(0, 1040, kW, 40, 0x202020);  // task bar
    for (int i = 0; i < 8; ++i) Fill(10 + i * 48, 1046, 36, 28, 0x3a6ea5 + i * 0x101010);
    return pixels_;
  }

 private:
  uint32_t Next() {
    seed_ ^= seed_ << 13;
    seed_ ^= seed_ >> 17;
    seed_ ^= seed_ << 5;
    return seed_;
  }
  void Set(int x, int y, uint32_t rgb) {
    if (x < 0 || y < 0 || x >= kW || y >= kH) return;
    uint8_t* p = &pixels_[(static_cast<size_t>(y) * kW + static_cast<size_t>(x)) * 4];
    p[0] = rgb & 0xff;
    p[1] = rgb >> 8 & 0xff;
    p[2] = rgb >> 16 & 0xff;
    p[3] = 0;
  }
  uint32_t Get(int x, int y) const {
    const uint8_t* p = &pixels_[(static_cast<size_t>(y) * kW + static_cast<size_t>(x)) * 4];
    return static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
  }
  void Fill(int x, int y, int w, int h, uint32_t rgb) {
    for (int j = y; j < y + h; ++j)
      for (int i = x; i < x + w; ++i) Set(i, j, rgb);
  }
  static uint32_t Mix(uint32_t a, uint32_t b, int t) {  // t of 255 towards b
    uint32_t out = 0;
    for (int s = 0; s < 24; s += 8) {
      int ca = a >> s & 0xff, cb = b >> s & 0xff;
      out |= static_cast<uint32_t>(ca + (cb - ca) * t / 255) << s;
    }
    return out;
  }
  // Glyph-like marks: 7x12 cells of random strokes with anti-aliased edges;
  // words separated by spaces. background < 0 blends with what is there.
  void Text(int x, int y, int chars, int size, uint32_t ink, int64_t background) {
    for (int c = 0; c < chars; ++c) {
      if (Next() % 6 == 0) continue;  // a space
      uint32_t shape = Next();
      for (int gy = 0; gy < 12; ++gy) {
        for (int gx = 0; gx < 7; ++gx) {
          bool stroke = (gx == 1 && (shape & 1)) || (gx == 5 && (shape & 2)) ||
                        (gy == 2 && (shape & 4)) || (gy == 6 && (shape & 8)) ||
                        (gy == 10 && (shape & 16)) || (gx == gy / 2 && (shape & 32));
          bool edge = !stroke && ((gx == 2 && (shape & 1)) || (gy == 7 && (shape & 8)));
          if (!stroke && !edge) continue;
          for (int sy = 0; sy < size; ++sy) {
            for (int sx = 0; sx < size; ++sx) {
              int px = x + (c * 8 + gx) * size + sx, py = y + gy * size + sy;
              if (px >= kW || py >= kH) continue;
              uint32_t base = background < 0 ? Get(px, py) : static_cast<uint32_t>(background);
              Set(px, py, Mix(base, ink, stroke ? 255 : 90));
            }
          }
        }
      }
    }
  }
  void Gradient(int x, int y, int w, int h) {
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i)
        Set(x + i, y + j, Mix(Mix(0x4285f4, 0x9b51e0, i * 255 / w), 0x0b1e3f, j * 160 / h));
  }
  // Smooth shapes plus sensor-like noise.
  void Photo(int x, int y, int w, int h) {
    for (int j = 0; j < h; ++j) {
      for (int i = 0; i < w; ++i) {
        double fx = i / static_cast<double>(w), fy = j / static_cast<double>(h);
        double sky = 0.5 + 0.5 * std::sin(fx * 6.0 + fy * 2.0);
        double hill = fy > 0.55 + 0.1 * std::sin(fx * 9.0) ? 1.0 : 0.0;
        int n = static_cast<int>(Next() % 25) - 12;
        auto clamp = [](double v) { return static_cast<uint32_t>(std::clamp(v, 0.0, 255.0)); };
        uint32_t r = clamp(hill ? 60 + 40 * fx + n : 120 + 80 * sky + n);
        uint32_t g = clamp(hill ? 110 + 50 * fy + n : 160 + 60 * sky + n);
        uint32_t b = clamp(hill ? 50 + n : 200 + 50 * sky + n);
        Set(x + i, y + j, r << 16 | g << 8 | b);
      }
    }
  }

  std::vector<uint8_t> pixels_;
  uint32_t seed_ = 12345;
};

const std::vector<uint8_t>& Desktop() {
  static const std::vector<uint8_t> pixels = DesktopPainter().Paint();
  return pixels;
}

protocol::Preset PresetFor(int which) {
  // The "hd" and "fluent" rows of the preset table.
  return which == 0 ? protocol::Preset{"hd", 1.0, 84, 30, "高清"}
                    : protocol::Preset{"fluent", 0.85, 72, 12, "极速"};
}

void SetLabel(benchmark::State& state) {
  state.SetLabel(PresetFor(static_cast<int>(state.range(0))).Name);
}

void BM_UnchangedFrame(benchmark::State& state) {
  const auto preset = PresetFor(static_cast<int>(state.range(0)));
  DiffEncoder encoder;
  auto& pixels = Desktop();
  if (!encoder.EncodeBGRA(pixels, kW, kH, false, preset).ok()) state.SkipWithError("first pass");
  for (auto _ : state) {
    auto frame = encoder.EncodeBGRA(pixels, kW, kH, false, preset);
    if (!frame.ok() || !frame->Tiles.empty()) state.SkipWithError("unexpected tiles");
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pixels.size()));
  SetLabel(state);
}
BENCHMARK(BM_UnchangedFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_OneChangedCell(benchmark::State& state) {
  const auto preset = PresetFor(static_cast<int>(state.range(0)));
  DiffEncoder encoder;
  auto pixels = Desktop();
  if (!encoder.EncodeBGRA(pixels, kW, kH, false, preset).ok()) state.SkipWithError("first pass");
  uint8_t* blink = &pixels[(static_cast<size_t>(500) * kW + 600) * 4];  // inside the page text
  for (auto _ : state) {
    *blink ^= 0xff;  // a caret blinking
    auto frame = encoder.EncodeBGRA(pixels, kW, kH, false, preset);
    if (!frame.ok() || frame->Tiles.size() != 1) state.SkipWithError("expected one tile");
    benchmark::DoNotOptimize(frame);
  }
  SetLabel(state);
}
BENCHMARK(BM_OneChangedCell)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_FullFrame(benchmark::State& state) {
  const auto preset = PresetFor(static_cast<int>(state.range(0)));
  DiffEncoder encoder;
  auto& pixels = Desktop();
  size_t bytes = 0;
  for (auto _ : state) {
    auto frame = encoder.EncodeBGRA(pixels, kW, kH, true, preset);
    if (!frame.ok() || frame->Tiles.size() != 1) state.SkipWithError("expected a full frame");
    bytes = frame->Tiles[0].JPEG.size();
  }
  state.counters["jpeg_KB"] = static_cast<double>(bytes) / 1024;
  SetLabel(state);
}
// Wall time: a keyframe hashes on a second core while it is encoded.
BENCHMARK(BM_FullFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// TurboJPEG alone on the same picture at the same size and quality: the 48
// grid tiles (range(1) = 1) or one whole picture (range(1) = 0), straight
// from BGRX rows into a preallocated buffer. For "fluent" the input is the
// already scaled picture.
void BM_BareEncode(benchmark::State& state) {
  const auto preset = PresetFor(static_cast<int>(state.range(0)));
  const bool tiles = state.range(1) != 0;
  std::vector<uint8_t> picture = Desktop();
  int w = kW, h = kH;
  if (preset.Scale != 1.0) {
    DiffEncoder encoder;  // borrow its scaler; the canvas is RGBX, so swap back to BGRX below
    (void)encoder.EncodeBGRA(picture, kW, kH, true, preset);
    w = encoder.Canvas().Width;
    h = encoder.Canvas().Height;
    picture = encoder.Canvas().Pix;
  }
  const int format = preset.Scale != 1.0 ? TJPF_RGBX : TJPF_BGRX;
  tjhandle handle = tjInitCompress();
  std::vector<uint8_t> out(tjBufSize(w, h, TJSAMP_420));
  const size_t pitch = static_cast<size_t>(w) * 4;
  size_t total = 0;
  for (auto _ : state) {
    total = 0;
    const int cols = tiles ? 8 : 1, rows = tiles ? 6 : 1;
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        int x0 = w * c / cols, x1 = w * (c + 1) / cols, y0 = h * r / rows, y1 = h * (r + 1) / rows;
        unsigned char* dst = out.data();
        unsigned long size = out.size();
        tjCompress2(handle,
                    picture.data() + static_cast<size_t>(y0) * pitch + static_cast<size_t>(x0) * 4,
                    x1 - x0, static_cast<int>(pitch), y1 - y0, format, &dst, &size, TJSAMP_420,
                    preset.JPEGQuality, TJFLAG_NOREALLOC);
        total += size;
      }
    }
  }
  tjDestroy(handle);
  state.counters["jpeg_KB"] = static_cast<double>(total) / 1024;
  state.SetLabel(preset.Name + (tiles ? " 48 tiles" : " whole picture"));
}
BENCHMARK(BM_BareEncode)
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velto::capture
