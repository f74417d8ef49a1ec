// Measures a whole remote session in one process: a host with the real X11
// capturer on a private 1920x1080 X server, a controller over loopback, and a
// screen that changes all the time. For each quality preset it reports the
// frames per second the controller receives, the video bytes per second, the
// delay from a drawing on the host's screen to the changed pixels in the
// controller's canvas (p50, p95, max), the longest gap between frames, and
// the process's peak memory (host and controller together). Per preset it
// also shows where the delay goes, stage by stage (means and maxima), and
// the process's CPU time while the screen changes; at the end, the CPU time
// while the screen is still and the picture's PSNR against the screen.
//
//   velto_session_bench [-changes N] [-presets fluent,sd,hd,ultra]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/capture/capturer.h"
#include "internal/input/injector.h"
#include "internal/rtc/controller/controller_session.h"
#include "internal/rtc/host/peer_manager.h"
#include "internal/rtc/transport/api.h"
#include "internal/rtc/transport/pipeline_timing.h"
#include "internal/testutil/http_test_server.h"
#include "internal/testutil/xvfb.h"

// Xlib last: its macros clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace velto;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr unsigned long kProbeBackground = 0x202020;
const char* const kPIN = "135790";

// Frame arrivals as the controller reports them.
struct FrameLog {
  std::mutex mu;
  std::condition_variable arrived;
  uint64_t frames = 0;
  int width = 0;
  Clock::time_point last{};
  Clock::duration longestGap{};

  void OnFrame(int w) {
    {
      std::lock_guard lock(mu);
      auto now = Clock::now();
      if (last != Clock::time_point{}) longestGap = std::max(longestGap, now - last);
      last = now;
      ++frames;
      width = w;
    }
    arrived.notify_all();
  }
};

class Screen {
 public:
  explicit Screen(const std::string& name) : x_(XOpenDisplay(name.c_str())) {}
  ~Screen() {
    if (x_) XCloseDisplay(x_);
  }
  bool ok() const { return x_ != nullptr; }
  // The screen as BGRA rows, or nothing.
  std::vector<uint8_t> Read(int w, int h) {
    std::lock_guard lock(mu_);
    XImage* image = XGetImage(x_, DefaultRootWindow(x_), 0, 0, static_cast<unsigned>(w),
                              static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (!image) return {};
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
    for (int row = 0; row < h; ++row) {
      std::memcpy(out.data() + static_cast<size_t>(row) * w * 4,
                  image->data + static_cast<size_t>(row) * image->bytes_per_line,
                  static_cast<size_t>(w) * 4);
    }
    XDestroyImage(image);
    return out;
  }
  void Fill(int x, int y, int w, int h, unsigned long rgb) {
    std::lock_guard lock(mu_);
    GC gc = XCreateGC(x_, DefaultRootWindow(x_), 0, nullptr);
    XSetForeground(x_, gc, rgb);
    XFillRectangle(x_, DefaultRootWindow(x_), gc, x, y, static_cast<unsigned>(w),
                   static_cast<unsigned>(h));
    XFreeGC(x_, gc);
    XSync(x_, False);
  }

 private:
  std::mutex mu_;
  Display* x_;
};

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// CPU seconds the whole process has used (all threads, user and system).
double ProcessCPUSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// PSNR of the colour channels of two BGRA pictures of the same size.
double PSNR(const std::vector<uint8_t>& a, const uint8_t* b, size_t pixels) {
  double squared = 0;
  for (size_t i = 0; i < pixels; ++i) {
    for (int c = 0; c < 3; ++c) {
      const double d = static_cast<double>(a[i * 4 + c]) - b[i * 4 + c];
      squared += d * d;
    }
  }
  const double mse = squared / static_cast<double>(pixels * 3);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

long PeakMemoryKB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

int Run(int changes, const std::vector<std::string>& presets) {
  std::string why;
  auto xvfb = testutil::XvfbServer::Start(kWidth, kHeight, {}, &why);
  if (!xvfb) {
    std::fprintf(stderr, "no X server: %s\n", why.c_str());
    return 1;
  }
  setenv("DISPLAY", xvfb->display().c_str(), 1);
  Screen screen(xvfb->display());
  Screen animatorScreen(xvfb->display());
  if (!screen.ok() || !animatorScreen.ok()) {
    std::fprintf(stderr, "cannot open the X display\n");
    return 1;
  }
  screen.Fill(0, 0, kWidth, kHeight, 0x2d5f8b);
  screen.Fill(1000, 0, kWidth - 1000, kHeight, kProbeBackground);

  auto api = rtc::NewLoopbackApi();
  if (!api.ok()) {
    std::fprintf(stderr, "%s\n", api.error().Message().c_str());
    return 1;
  }
  std::vector<rtc::Option> opts = {[api = *api](rtc::options& o) {
    o.api = api;
    o.configuration = rtc::Configuration{};
  }};
  auto peers = rtc::NewPeerManager(
      "123456789", [] { return capture::New(); }, [] { return input::New(); }, opts);
  if (!peers.ok()) {
    std::fprintf(stderr, "%s\n", peers.error().Message().c_str());
    return 1;
  }
  testutil::HTTPTestServer endpoint([&](const testutil::TestRequest& r) {
    auto body = base::json::Parse(r.body);
    if (!body.ok() || !body->is_object() || (*body)["pin"] != kPIN) {
      return testutil::Reply(403, "{}");
    }
    auto answer = (*peers)->AcceptOffer((*body)["sdp"].get<std::string>());
    if (!answer.ok()) return testutil::Reply(500, "{}");
    return testutil::Reply(200, base::json::Write(base::json::Value{{"sdp", *answer}}));
  });

  FrameLog log;
  rtc::ControllerCallbacks callbacks;
  callbacks.OnFrame = [&log](int w, int) { log.OnFrame(w); };
  auto session = rtc::ConnectDirect(base::Context(), endpoint.base(), kPIN, callbacks, opts);
  if (!session.ok()) {
    std::fprintf(stderr, "connect: %s\n", session.error().Message().c_str());
    return 1;
  }

  {
    std::unique_lock lock(log.mu);
    if (!log.arrived.wait_for(lock, 30s, [&] { return log.frames > 0; })) {
      std::fprintf(stderr, "no picture arrived\n");
      return 1;
    }
  }

  // The left part of the screen changes all the time, like a video or a
  // scrolling page.
  std::atomic<bool> animating = true;
  std::atomic<bool> paused = false;
  std::thread animator([&] {
    for (int step = 0; animating; ++step) {
      if (paused) {
        std::this_thread::sleep_for(16ms);
        continue;
      }
      for (int band = 0; band < 12; ++band) {
        unsigned long shade = static_cast<unsigned long>((band * 20 + step * 7) % 256);
        animatorScreen.Fill(0, band * 90, 1000, 90, shade << 16 | (255 - shade) << 8 | 0x40);
      }
      std::this_thread::sleep_for(16ms);
    }
  });

  const unsigned long palette[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00, 0xff00ff, 0x00ffff};
  std::mt19937 random(7);
  // The stage figures are printed below; the periodic log lines of the same
  // figures would only interleave with them.
  rtc::pipeline::SetEnabled(true);
  if (std::FILE* nowhere = std::fopen("/dev/null", "w")) base::SetLogOutput(nowhere);
  std::printf("%-7s %-5s %8s %10s %9s %9s %9s %10s %7s %8s\n", "preset", "", "fps", "KiB/s",
              "p50 ms", "p95 ms", "max ms", "stall ms", "missed", "cpu %");
  std::fflush(stdout);
  for (const std::string& preset : presets) {
    auto wanted = protocol::FindPreset(preset);
    if (!wanted) {
      std::fprintf(stderr, "unknown preset %s\n", preset.c_str());
      continue;
    }
    const int canvasW = static_cast<int>(kWidth * wanted->Scale);
    if (base::Error err = (*session)->SetQuality(preset)) {
      std::fprintf(stderr, "set quality %s: %s\n", preset.c_str(), err.Message().c_str());
      continue;
    }
    {
      std::unique_lock lock(log.mu);
      if (!log.arrived.wait_for(lock, 10s, [&] { return log.width == canvasW; })) {
        std::fprintf(stderr, "the picture never took the size of %s\n", preset.c_str());
        continue;
      }
    }
    // Busy: the animation runs, as with a video or a scrolling page beside
    // the change being timed; quiet: only the timed change, as when typing
    // or clicking.
    for (const bool busy : {true, false}) {
      paused = !busy;
      std::this_thread::sleep_for(500ms);

      uint64_t framesBefore, bytesBefore = (*session)->VideoBytesReceived();
      {
        std::lock_guard lock(log.mu);
        framesBefore = log.frames;
        log.longestGap = {};
        log.last = Clock::now();
      }
      rtc::pipeline::Take();
      const double cpuBefore = ProcessCPUSeconds();
      const auto started = Clock::now();
      std::vector<double> delays;
      int missed = 0;
      int px = 1100, py = 100;
      for (int i = 0; i < changes; ++i) {
        screen.Fill(px, py, 64, 64, kProbeBackground);
        px = 1050 + static_cast<int>(random() % 800);
        py = 20 + static_cast<int>(random() % 980);
        const unsigned long color = palette[i % 6];
        screen.Fill(px, py, 64, 64, color);
        const auto drawn = Clock::now();
        bool seen = false;
        auto matches = [&] {
          bool hit = false;
          (*session)->ReadFrame([&](const uint8_t* bgra, int w, int h) {
            if (w != canvasW || h <= 0) return;
            const int cx = (px + 32) * w / kWidth, cy = (py + 32) * h / kHeight;
            const uint8_t* p = bgra + (static_cast<size_t>(cy) * w + cx) * 4;
            hit = std::abs(p[2] - int(color >> 16 & 0xff)) < 48 &&
                  std::abs(p[1] - int(color >> 8 & 0xff)) < 48 &&
                  std::abs(p[0] - int(color & 0xff)) < 48;
          });
          return hit;
        };
        {
          std::unique_lock lock(log.mu);
          seen = log.arrived.wait_until(lock, drawn + 3s, [&] {
            lock.unlock();
            bool hit = matches();
            lock.lock();
            return hit;
          });
        }
        if (seen) {
          delays.push_back(std::chrono::duration<double, std::milli>(Clock::now() - drawn).count());
        } else {
          ++missed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 40));
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
      const double cpuPercent = (ProcessCPUSeconds() - cpuBefore) / seconds * 100;
      const rtc::pipeline::Summary stages = rtc::pipeline::Take();
      uint64_t frames;
      double stallMs;
      {
        std::lock_guard lock(log.mu);
        frames = log.frames - framesBefore;
        stallMs = std::chrono::duration<double, std::milli>(log.longestGap).count();
      }
      const double kibPerSecond =
          static_cast<double>((*session)->VideoBytesReceived() - bytesBefore) / 1024.0 / seconds;
      std::printf("%-7s %-5s %8.1f %10.0f %9.1f %9.1f %9.1f %10.0f %7d %8.1f\n", preset.c_str(),
                  busy ? "busy" : "quiet", static_cast<double>(frames) / seconds, kibPerSecond,
                  Percentile(delays, 0.5), Percentile(delays, 0.95), Percentile(delays, 1.0),
                  stallMs, missed, cpuPercent);
      std::printf("              stages (ms, mean/max): %s\n",
                  rtc::pipeline::Format(stages).c_str());
      std::fflush(stdout);
    }
  }
  animating = false;
  animator.join();

  // A still screen with a controller connected: what does it cost, and how
  // close is the controller's picture to the screen?
  std::this_thread::sleep_for(2s);
  rtc::pipeline::Take();
  const double cpuStill = ProcessCPUSeconds();
  const auto stillStarted = Clock::now();
  std::this_thread::sleep_for(10s);
  const double stillSeconds = std::chrono::duration<double>(Clock::now() - stillStarted).count();
  const rtc::pipeline::Summary stillStages = rtc::pipeline::Take();
  std::printf(
      "still screen: process CPU %.2f %% of one core (host and controller), %llu captures\n",
      (ProcessCPUSeconds() - cpuStill) / stillSeconds * 100,
      static_cast<unsigned long long>(
          stillStages[static_cast<size_t>(rtc::pipeline::Stage::Grab)].count));
  const std::vector<uint8_t> shown = screen.Read(kWidth, kHeight);
  (*session)->ReadFrame([&](const uint8_t* bgra, int w, int h) {
    if (shown.empty() || w != kWidth || h != kHeight) {
      std::printf("picture PSNR: not measured (the last preset is scaled)\n");
      return;
    }
    std::printf("picture PSNR against the screen: %.1f dB\n",
                PSNR(shown, bgra, static_cast<size_t>(w) * h));
  });
  std::printf("peak memory of the process (host and controller): %ld MiB\n", PeakMemoryKB() / 1024);
  (*session)->Close();
  (*peers)->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int changes = 200;
  std::vector<std::string> presets = {"fluent", "sd", "hd", "ultra"};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "-changes") {
      changes = std::atoi(argv[i + 1]);
    } else if (flag == "-presets") {
      presets.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string name; std::getline(list, name, ',');) presets.push_back(name);
    } else {
      std::fprintf(stderr, "usage: %s [-changes N] [-presets fluent,sd,hd,ultra]\n", argv[0]);
      return 2;
    }
  }
  return Run(changes, presets);
}
