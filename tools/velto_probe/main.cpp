// velto_probe: a command-line controller. Connects to a host's local API,
// receives its screen for a while, prints telemetry and optionally the
// received frame and byte rates, and saves the last picture as PNG.
//
//   velto_probe -target <addr:port> -pin <PIN> [-seconds N] [-png out.png]
//               [-preset hd] [-measure]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/rtc/controller_session.h"
#include "tools/velto_probe/png_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Flags {
  std::string target;
  std::string pin;
  int seconds = 10;
  std::string png;
  std::string preset;
  bool measure = false;
};

void usage() {
  std::fprintf(stderr,
               "usage: velto_probe -target <addr:port> -pin <PIN> [-seconds N] [-png out.png] "
               "[-preset name] [-measure]\n");
}

bool parseFlags(int argc, char** argv, Flags& flags) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name.rfind("--", 0) == 0) name.erase(0, 1);
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string text;
    if (name == "-target") {
      if (!value(flags.target)) return false;
    } else if (name == "-pin") {
      if (!value(flags.pin)) return false;
    } else if (name == "-png") {
      if (!value(flags.png)) return false;
    } else if (name == "-preset") {
      if (!value(flags.preset)) return false;
    } else if (name == "-seconds") {
      if (!value(text)) return false;
      char* end = nullptr;
      long n = std::strtol(text.c_str(), &end, 10);
      if (*end != '\0' || n <= 0 || n > 86400) return false;
      flags.seconds = static_cast<int>(n);
    } else if (name == "-measure") {
      flags.measure = true;
    } else {
      return false;
    }
  }
  return !flags.target.empty() && !flags.pin.empty();
}

int fail(const std::string& text) {
  std::fprintf(stderr, "velto_probe: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velto;
  Flags flags;
  if (!parseFlags(argc, argv, flags)) {
    usage();
    return 2;
  }
  std::string address = flags.target;
  if (address.find("://") == std::string::npos) address = "http://" + address;

  std::atomic<uint64_t> frames{0};
  base::DoneSignal helloSeen;
  std::mutex printMu;
  rtc::ControllerCallbacks callbacks;
  callbacks.OnHello = [&](const protocol::HelloMessage& hello) {
    {
      std::lock_guard lock(printMu);
      std::printf("hello device=%s monitors=%zu active=%d preset=%s\n", hello.DeviceID.c_str(),
                  hello.Monitors.size(), hello.ActiveMonitor, hello.Preset.c_str());
      std::fflush(stdout);
    }
    helloSeen.Close();
  };
  callbacks.OnFrame = [&](int, int) { frames.fetch_add(1, std::memory_order_relaxed); };
  callbacks.OnTelemetry = [&](const rtc::TelemetrySample& s) {
    std::lock_guard lock(printMu);
    std::printf("telemetry rtt_ms=%.2f host_fps=%.1f dropped=%.3f kbps=%.0f buffered=%llu preset=%s "
                "candidates=%s/%s relay=%s\n",
                s.RTTMs, s.HostFPS, s.DroppedRatio, s.BitrateKbps,
                static_cast<unsigned long long>(s.BufferedBytes), s.Preset.c_str(),
                s.LocalCandidateType.c_str(), s.RemoteCandidateType.c_str(), s.Relay ? "yes" : "no");
    std::fflush(stdout);
  };
  callbacks.OnStatus = [&](const std::string& text) {
    std::lock_guard lock(printMu);
    std::printf("status %s\n", text.c_str());
  };
  callbacks.OnError = [&](const base::Error& err) {
    std::lock_guard lock(printMu);
    std::fprintf(stderr, "velto_probe: %s\n", err.Message().c_str());
  };

  Clock::time_point start = Clock::now();
  auto connected = rtc::ConnectDirect(base::Context(), address, flags.pin, callbacks);
  if (!connected.ok()) return fail(connected.error().Message());
  std::unique_ptr<rtc::ControllerSession> session = std::move(connected).value();
  auto answered = Clock::now();

  Clock::time_point end = start + std::chrono::seconds(flags.seconds);
  if (!flags.preset.empty()) {
    // The preset travels on the control channel, which is open once the host greets.
    if (helloSeen.WaitUntil(end)) {
      if (base::Error err = session->SetQuality(flags.preset)) return fail(err.Message());
    }
  }

  Clock::time_point window = Clock::now();
  uint64_t windowFrames = frames.load(), windowBytes = session->VideoBytesReceived();
  Clock::time_point firstFrame{};
  bool ended = false;
  while (Clock::now() < end) {
    Clock::time_point next = std::min(end, window + std::chrono::seconds(1));
    if (session->Done().WaitUntil(next)) {
      ended = true;
      break;
    }
    if (firstFrame == Clock::time_point{} && frames.load() > 0) firstFrame = Clock::now();
    if (flags.measure) {
      double span = std::chrono::duration<double>(Clock::now() - window).count();
      uint64_t f = frames.load(), b = session->VideoBytesReceived();
      std::lock_guard lock(printMu);
      std::printf("measure fps=%.1f bytes_per_sec=%.0f\n", (f - windowFrames) / span,
                  (b - windowBytes) / span);
      std::fflush(stdout);
      windowFrames = f;
      windowBytes = b;
    }
    window = Clock::now();
  }

  double total = std::chrono::duration<double>(Clock::now() - answered).count();
  uint64_t frameCount = frames.load(), bytes = session->VideoBytesReceived();
  if (flags.measure) {
    std::printf("total frames=%llu bytes=%llu seconds=%.2f fps=%.1f bytes_per_sec=%.0f connect_ms=%.0f\n",
                static_cast<unsigned long long>(frameCount), static_cast<unsigned long long>(bytes),
                total, frameCount / total, bytes / total,
                std::chrono::duration<double, std::milli>(answered - start).count());
  }

  base::Error pngErr;
  bool havePicture = false;
  if (!flags.png.empty()) {
    session->ReadFrame([&](const uint8_t* bgra, int w, int h) {
      if (w == 0 || h == 0) return;
      havePicture = true;
      pngErr = probe::WritePNG(flags.png, bgra, w, h);
    });
  }
  session->Close();
  if (ended && frameCount == 0) return fail("the connection closed before any frame arrived");
  if (frameCount == 0) return fail("no frame received");
  if (!flags.png.empty() && !havePicture) return fail("no picture to save");
  if (pngErr) return fail(pngErr.Message());
  if (ended) return fail("the connection closed");
  return 0;
}
