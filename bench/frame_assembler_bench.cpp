// The controller's cost per frame: joining the chunks of a 1920x1080 frame,
// decoding its JPEGs and bringing them into the canvas, for a full frame
// (one JPEG of the whole picture, as the host encodes it in bands) and for
// one changed cell.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "internal/capture/diff_encoder.h"
#include "internal/capture/test_pictures.h"
#include "internal/protocol/video.h"
#include "internal/rtc/controller/frame_assembler.h"

namespace velto::rtc {
namespace {

constexpr int kW = 1920, kH = 1080;

// A picture with detail everywhere (smooth gradients under fine noise), like
// a busy desktop.
std::vector<uint8_t> Picture() {
  auto pixels = capture::testing::GradientPicture(kW, kH);
  auto noise = capture::testing::NoisePicture(kW, kH, 9);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] ^= noise[i] & 0x1f;
  return pixels;
}

// The chunks of every tile of one encoder pass, as frame frameID.
std::vector<std::vector<uint8_t>> Messages(const capture::EncodedFrame& frame, uint32_t frameID) {
  std::vector<std::vector<uint8_t>> out;
  for (const capture::EncodedTile& tile : frame.Tiles) {
    protocol::Header h;
    h.Flags = static_cast<uint8_t>((tile.FullFrame ? protocol::kFlagFullFrame : 0) |
                                   (tile.LastTile ? protocol::kFlagLastTile : 0));
    h.TileIdx = tile.TileIdx;
    h.FrameID = frameID;
    h.CanvasW = frame.Width;
    h.CanvasH = frame.Height;
    h.X = tile.X;
    h.Y = tile.Y;
    h.W = tile.W;
    h.H = tile.H;
    for (auto& m : protocol::ChunkTile(tile.JPEG, h)) out.push_back(std::move(m));
  }
  return out;
}

void BM_AssembleFrame(benchmark::State& state) {
  const bool full = state.range(0) == 0;
  const protocol::Preset hd{"hd", 1.0, 84, 30, "hd"};
  auto pixels = Picture();
  capture::DiffEncoder encoder;
  auto first = encoder.EncodeBGRA(pixels, kW, kH, true, hd);
  if (!first.ok()) state.SkipWithError("encode");
  capture::EncodedFrame frame = *first;
  if (!full) {
    pixels[(static_cast<size_t>(500) * kW + 600) * 4] ^= 0xff;
    auto delta = encoder.EncodeBGRA(pixels, kW, kH, false, hd);
    if (!delta.ok() || delta->Tiles.size() != 1) state.SkipWithError("delta");
    frame = *delta;
  }
  FrameAssembler assembler;
  uint32_t frameID = 1;
  for (const auto& m : Messages(*first, frameID)) (void)assembler.receiveVideo(m);
  for (auto _ : state) {
    state.PauseTiming();
    auto messages = Messages(frame, ++frameID);
    state.ResumeTiming();
    for (const auto& m : messages) {
      if (assembler.receiveVideo(m)) state.SkipWithError("rejected");
    }
  }
  state.SetLabel(full ? "full frame" : "one cell");
}
BENCHMARK(BM_AssembleFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velto::rtc
