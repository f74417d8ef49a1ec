// The X11 screen's part of the capture costs: its grabs under Xvfb.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/capture/x11/x11_screen_source.h"
#include "internal/testutil/xvfb.h"

namespace velto::capture {
namespace {

constexpr int kW = 1920, kH = 1080;

// One MIT-SHM grab of a whole 1920x1080 screen on Xvfb.
void BM_XShmGrab(benchmark::State& state) {
  std::string why;
  auto server = testutil::XvfbServer::Start(kW, kH, {}, &why);
  if (!server) {
    state.SkipWithError(why.c_str());
    for (auto _ : state) {
    }
    return;
  }
  auto source = x11::OpenScreenSource(server->display());
  if (!source.ok()) {
    state.SkipWithError(source.error().Message().c_str());
    for (auto _ : state) {
    }
    return;
  }
  auto monitors = (*source)->EnumerateMonitors();
  if (!monitors.ok() || monitors->empty() || (*source)->Prepare(monitors->front())) {
    state.SkipWithError("cannot prepare the grab");
    for (auto _ : state) {
    }
    return;
  }
  for (auto _ : state) {
    auto pixels = (*source)->Grab();
    if (!pixels.ok()) state.SkipWithError(pixels.error().Message().c_str());
    benchmark::DoNotOptimize(pixels);
  }
  (void)(*source)->Release();
  source->reset();  // before the server goes away
}
BENCHMARK(BM_XShmGrab)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velto::capture
