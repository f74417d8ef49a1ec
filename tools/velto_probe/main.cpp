// velto_probe: a command-line controller. Connects to a host's local API,
// or by device ID through a rendezvous server, receives its screen for a
// while, prints telemetry and optionally the received frame and byte rates,
// and saves the last picture as PNG. It also finds a host on the LAN by
// device ID, shows the person at a host how to connect to it, and checks a
// session against the host's own X display.
//
//   velto_probe -target <addr:port> -pin <PIN> [-seconds N] [-png out.png]
//               [-preset hd] [-measure] [-compare-display :N] [-move-to X,Y]
//   velto_probe -id <deviceId> -signal-server <ws(s)://...> -pin <PIN> [...]
//   velto_probe -find <deviceId> [-find-ms N] [-target auto -pin <PIN> ...]
//   velto_probe -show-host <host:port> [-show-host-format text|kv]
//   velto_probe -target <addr:port> -pin <PIN> -send PATH... -to REMOTE_DIR
//   velto_probe -target <addr:port> -pin <PIN> -pull REMOTE_PATH -to LOCAL_DIR
//   velto_probe -target <addr:port> -pin <PIN> -ls REMOTE_DIR ("" for the roots)
//
// A file transfer prints a progress line twice a second and a last one when
// it ends; the probe exits with 1 if it failed.
// A refused PIN is reported as "PIN rejected: " and the host's words.
// SIGINT and SIGTERM end a session early and cleanly; the checks then judge
// what was seen so far.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/discovery/account/relay_client.h"
#include "internal/discovery/lan/lan_discovery.h"
#include "internal/protocol/device_id.h"
#include "internal/rtc/controller/controller_session.h"
#include "internal/rtc/transport/configuration.h"
#include "tools/velto_probe/display_picture.h"
#include "tools/velto_probe/host_state.h"
#include "tools/velto_probe/png_writer.h"
#include "tools/velto_probe/stop_signals.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace velto;

// Below this the received picture is not the host's screen but a damaged,
// shifted or stale copy of it.
constexpr double kMinPSNR = 30.0;
// How often a session checks its own state (stop request, comparison).
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr auto kCompareInterval = std::chrono::milliseconds(250);

std::atomic<bool> stopRequested{false};

extern "C" void requestStop(int) { stopRequested.store(true); }

struct Flags {
  std::string target;
  std::string id;            // a device ID reached through signalServer
  std::string signalServer;  // ws:// or wss:// address of a rendezvous server
  std::string pin;
  int seconds = 10;
  std::string png;
  std::string preset;
  bool measure = false;
  std::string find;
  int findMs = 160;
  std::string showHost;
  std::string showHostFormat = "text";
  std::string compareDisplay;
  bool moveTo = false;
  int moveX = 0;
  int moveY = 0;
  std::vector<std::string> send;
  std::string pull;
  bool list = false;
  std::string listPath;
  bool toGiven = false;
  std::string to;

  bool fileOperation() const { return !send.empty() || !pull.empty() || list; }
};

void usage() {
  std::fprintf(
      stderr,
      "usage: velto_probe -target <addr:port> -pin <PIN> [-seconds N] [-png out.png]\n"
      "                   [-preset name] [-measure] [-compare-display DISPLAY]\n"
      "                   [-move-to X,Y]\n"
      "       velto_probe -id <deviceId> -signal-server <ws(s)://host:port/ws> -pin <PIN>\n"
      "                   [the options of a session above]\n"
      "       velto_probe -find <deviceId> [-find-ms N] [-target auto -pin <PIN> ...]\n"
      "       velto_probe -show-host <host:port> [-show-host-format text|kv]\n"
      "       velto_probe -target <addr:port> -pin <PIN> -send PATH... -to REMOTE_DIR\n"
      "       velto_probe -target <addr:port> -pin <PIN> -pull REMOTE_PATH -to LOCAL_DIR\n"
      "       velto_probe -target <addr:port> -pin <PIN> -ls REMOTE_DIR\n");
}

bool parseInt(const std::string& text, long min, long max, int& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  long n = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || n < min || n > max) return false;
  out = static_cast<int>(n);
  return true;
}

bool parsePoint(const std::string& text, int& x, int& y) {
  size_t comma = text.find(',');
  if (comma == std::string::npos) return false;
  return parseInt(text.substr(0, comma), 0, 1 << 20, x) &&
         parseInt(text.substr(comma + 1), 0, 1 << 20, y);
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
    } else if (name == "-id") {
      if (!value(flags.id) || flags.id.empty()) return false;
    } else if (name == "-signal-server") {
      if (!value(flags.signalServer) || flags.signalServer.empty()) return false;
    } else if (name == "-pin") {
      if (!value(flags.pin)) return false;
    } else if (name == "-png") {
      if (!value(flags.png)) return false;
    } else if (name == "-preset") {
      if (!value(flags.preset)) return false;
    } else if (name == "-seconds") {
      if (!value(text) || !parseInt(text, 1, 86400, flags.seconds)) return false;
    } else if (name == "-measure") {
      flags.measure = true;
    } else if (name == "-find") {
      if (!value(flags.find) || flags.find.empty()) return false;
    } else if (name == "-find-ms") {
      if (!value(text) || !parseInt(text, 1, 60000, flags.findMs)) return false;
    } else if (name == "-show-host") {
      if (!value(flags.showHost) || flags.showHost.empty()) return false;
    } else if (name == "-show-host-format") {
      if (!value(flags.showHostFormat)) return false;
      if (flags.showHostFormat != "text" && flags.showHostFormat != "kv") return false;
    } else if (name == "-compare-display") {
      if (!value(flags.compareDisplay) || flags.compareDisplay.empty()) return false;
    } else if (name == "-move-to") {
      if (!value(text) || !parsePoint(text, flags.moveX, flags.moveY)) return false;
      flags.moveTo = true;
    } else if (name == "-send") {
      while (i + 1 < argc && argv[i + 1][0] != '-') flags.send.push_back(argv[++i]);
      if (flags.send.empty()) return false;
    } else if (name == "-pull") {
      if (!value(flags.pull) || flags.pull.empty()) return false;
    } else if (name == "-ls") {
      if (!value(flags.listPath)) return false;
      flags.list = true;
    } else if (name == "-to") {
      if (!value(flags.to) || flags.to.empty()) return false;
      flags.toGiven = true;
    } else {
      return false;
    }
  }
  int operations = !flags.send.empty() + !flags.pull.empty() + flags.list;
  if (operations > 1) return false;
  if ((!flags.send.empty() || !flags.pull.empty()) != flags.toGiven) return false;
  if (!flags.id.empty() || !flags.signalServer.empty()) {
    return !flags.id.empty() && !flags.signalServer.empty() && !flags.pin.empty() &&
           flags.target.empty() && flags.find.empty() && flags.showHost.empty();
  }
  if (!flags.showHost.empty()) return flags.target.empty() && flags.find.empty();
  if (!flags.find.empty() && flags.target.empty()) return true;
  if (flags.target == "auto" && flags.find.empty()) return false;
  if (!flags.find.empty() && flags.target != "auto") return false;
  return !flags.target.empty() && !flags.pin.empty();
}

int fail(const std::string& text) {
  std::fprintf(stderr, "velto_probe: %s\n", text.c_str());
  return 1;
}

int showHost(const Flags& flags) {
  base::Result<probe::HostState> state = probe::FetchHostState(base::Context(), flags.showHost);
  if (!state.ok()) return fail(state.error().Message());
  std::string text = flags.showHostFormat == "kv" ? probe::FormatHostStateKeyValues(*state)
                                                  : probe::FormatHostStateText(*state);
  std::fputs(text.c_str(), stdout);
  return 0;
}

// The found host's "address:port", or nothing after printing why.
std::optional<std::string> findHost(const Flags& flags) {
  if (!protocol::IsDeviceID(flags.find)) {
    fail("device ID must be nine digits");
    return std::nullopt;
  }
  Clock::time_point start = Clock::now();
  std::optional<discovery::LANHost> host =
      discovery::FindLANHost(base::Context(), flags.find, std::chrono::milliseconds(flags.findMs));
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (!host) {
    fail("device " + flags.find + " not found on the LAN within " + std::to_string(flags.findMs) +
         " ms");
    return std::nullopt;
  }
  std::printf("found device=%s address=%s port=%lld ms=%lld\n", host->deviceId.c_str(),
              host->address.c_str(), static_cast<long long>(host->port),
              static_cast<long long>(elapsed.count()));
  std::fflush(stdout);
  return host->address + ":" + std::to_string(host->port);
}

// The monitor the host shows, as its greeting describes it: the active one,
// which is monitor 0 unless the host says otherwise. Pointer positions are
// fractions of its picture.
std::optional<protocol::MonitorInfo> shownMonitor(const protocol::HelloMessage& hello) {
  if (hello.Monitors.empty()) return std::nullopt;
  size_t index = hello.ActiveMonitor >= 0 ? static_cast<size_t>(hello.ActiveMonitor) : 0;
  if (index >= hello.Monitors.size()) index = 0;
  return hello.Monitors[index];
}

// Compares the received picture with the root window of the host's display
// until one frame matches; the first frames may still be partial or of
// another size. The hello names no monitor positions, so this is meant for
// hosts with one monitor, whose picture is the whole root window.
class PictureCheck {
 public:
  explicit PictureCheck(std::unique_ptr<probe::DisplayPicture> display)
      : display(std::move(display)) {}

  bool passed() const { return ok; }

  // One attempt; true once a frame has matched.
  bool attempt(const rtc::ControllerSession& session) {
    if (ok) return true;
    probe::Picture received;
    session.ReadFrame([&](const uint8_t* bgra, int w, int h) {
      received.width = w;
      received.height = h;
      received.bgra.assign(bgra, bgra + static_cast<size_t>(w) * h * 4);
    });
    if (received.width != display->Width() || received.height != display->Height()) {
      problem = "the picture is " + size(received.width, received.height) + ", the display " +
                size(display->Width(), display->Height());
      return false;
    }
    base::Result<probe::Picture> screen = display->Grab(0, 0, display->Width(), display->Height());
    if (!screen.ok()) {
      problem = screen.error().Message();
      return false;
    }
    // Any two pictures of one colour match, a black one included; that
    // proves nothing about the way between host and controller.
    if (uniform(*screen)) {
      problem =
          "the display shows a single colour, which cannot tell a right picture from a "
          "wrong one";
      return false;
    }
    double psnr = probe::PSNR(screen->bgra.data(), received.bgra.data(),
                              static_cast<size_t>(received.width) * received.height);
    best = std::max(best, psnr);
    if (psnr < kMinPSNR) {
      problem = "the picture differs from the display";
      return false;
    }
    ok = true;
    return true;
  }

  // Why no frame matched, or empty.
  std::string failure() const {
    if (ok) return "";
    if (best >= 0) std::printf("picture psnr=%.1f\n", best);
    std::string text = problem.empty() ? "no picture to compare" : problem;
    if (best >= 0) text += " (best psnr " + std::to_string(best) + " dB)";
    return text;
  }

  double bestPSNR() const { return best; }

 private:
  static bool uniform(const probe::Picture& picture) {
    const std::vector<uint8_t>& p = picture.bgra;
    for (size_t i = 4; i < p.size(); i += 4) {
      if (std::memcmp(&p[i], &p[0], 3) != 0) return false;
    }
    return true;
  }

  static std::string size(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

  std::unique_ptr<probe::DisplayPicture> display;
  bool ok = false;
  double best = -1;
  std::string problem;
};

// A move to host pixel (x, y) of the shown monitor and a left click there.
base::Error moveAndClick(rtc::ControllerSession& session, const protocol::MonitorInfo& monitor,
                         int x, int y) {
  if (x >= monitor.Width || y >= monitor.Height) {
    return base::Error::New("point " + std::to_string(x) + "," + std::to_string(y) +
                            " lies outside the monitor of " + std::to_string(monitor.Width) + "x" +
                            std::to_string(monitor.Height));
  }
  // The host maps 0 to the first pixel and 1 to the last one.
  double fx = monitor.Width > 1 ? x / (monitor.Width - 1.0) : 0;
  double fy = monitor.Height > 1 ? y / (monitor.Height - 1.0) : 0;
  if (base::Error err = session.SendMouseMove(fx, fy)) return err;
  for (std::string_view action : {protocol::kActionDown, protocol::kActionUp}) {
    if (base::Error err = session.SendMouseButton(protocol::kButtonLeft, action, true, fx, fy)) {
      return err;
    }
  }
  return base::Error();
}

// Transfers as the probe reports them: a line per transfer twice a second
// while it runs, and its end.
class ProgressPrinter {
 public:
  void record(const rtc::FileProgress& p) {
    std::lock_guard lock(mu);
    Clock::time_point now = Clock::now();
    if (p.Done) {
      print(p);
      final = p;
      ended.notify_all();
      return;
    }
    if (now < nextLine) return;
    nextLine = now + std::chrono::milliseconds(500);
    print(p);
  }

  // The end of the transfer with this ID.
  rtc::FileProgress wait(const std::string& id) {
    std::unique_lock lock(mu);
    ended.wait(lock, [&] { return final && final->TransferID == id; });
    return *final;
  }

  // The end the send reported itself.
  std::optional<rtc::FileProgress> last() {
    std::lock_guard lock(mu);
    return final;
  }

 private:
  static void print(const rtc::FileProgress& p) {
    std::printf("progress %s name=%s bytes=%lld/%lld percent=%d done=%s%s%s\n", p.Direction.c_str(),
                p.Name.c_str(), static_cast<long long>(p.SentBytes),
                static_cast<long long>(p.TotalBytes), p.Percent, p.Done ? "yes" : "no",
                p.Error.empty() ? "" : " error=", p.Error.c_str());
    std::fflush(stdout);
  }

  std::mutex mu;
  std::condition_variable ended;
  Clock::time_point nextLine{};
  std::optional<rtc::FileProgress> final;
};

int runFileOperation(rtc::ControllerSession& session, const Flags& flags,
                     ProgressPrinter& progress) {
  if (flags.list) {
    auto entries = session.ListFiles(base::Context(), flags.listPath);
    if (!entries.ok()) return fail(entries.error().Message());
    for (const rtc::FileEntry& e : *entries) {
      std::printf("entry %s size=%lld modtime=%lld path=%s\n", e.IsDir ? "dir " : "file",
                  static_cast<long long>(e.Size), static_cast<long long>(e.ModTime),
                  e.Path.c_str());
    }
    std::printf("listed entries=%zu\n", entries->size());
    return 0;
  }
  Clock::time_point start = Clock::now();
  rtc::FileProgress end;
  if (!flags.send.empty()) {
    base::Error err = session.SendFiles(base::Context(), flags.send, flags.to);
    std::optional<rtc::FileProgress> last = progress.last();
    if (last) end = *last;
    if (err) return fail(err.Message());
  } else {
    auto id = session.PullFiles(base::Context(), flags.pull, flags.to);
    if (!id.ok()) return fail(id.error().Message());
    end = progress.wait(*id);
    if (!end.Error.empty()) return fail(end.Error);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("transferred bytes=%lld seconds=%.2f mib_per_sec=%.1f\n",
              static_cast<long long>(end.TotalBytes), seconds,
              static_cast<double>(end.TotalBytes) / (1 << 20) / seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (!parseFlags(argc, argv, flags)) {
    usage();
    return 2;
  }
  if (!flags.showHost.empty()) return showHost(flags);

  std::string address = flags.target;
  if (!flags.id.empty() && !protocol::IsDeviceID(flags.id)) {
    return fail("device ID must be nine digits");
  }
  if (!flags.find.empty()) {
    std::optional<std::string> found = findHost(flags);
    if (!found) return 1;
    if (flags.target.empty()) return 0;
    address = *found;
  }
  if (flags.id.empty() && address.find("://") == std::string::npos) address = "http://" + address;

  std::optional<PictureCheck> pictureCheck;
  if (!flags.compareDisplay.empty()) {
    auto display = probe::DisplayPicture::Open(flags.compareDisplay);
    if (!display.ok()) return fail(display.error().Message());
    pictureCheck.emplace(std::move(display).value());
  }

  probe::OnStopSignals(requestStop);

  std::atomic<uint64_t> frames{0};
  base::DoneSignal helloSeen;
  std::mutex printMu;
  protocol::HelloMessage greeting;  // guarded by printMu
  rtc::ControllerCallbacks callbacks;
  callbacks.OnHello = [&](const protocol::HelloMessage& hello) {
    {
      std::lock_guard lock(printMu);
      greeting = hello;
      std::printf("hello device=%s monitors=%zu active=%d preset=%s\n", hello.DeviceID.c_str(),
                  hello.Monitors.size(), hello.ActiveMonitor, hello.Preset.c_str());
      std::fflush(stdout);
    }
    helloSeen.Close();
  };
  callbacks.OnFrame = [&](int, int) { frames.fetch_add(1, std::memory_order_relaxed); };
  callbacks.OnTelemetry = [&](const rtc::TelemetrySample& s) {
    std::lock_guard lock(printMu);
    std::printf(
        "telemetry rtt_ms=%.2f host_fps=%.1f dropped=%.3f kbps=%.0f buffered=%llu preset=%s "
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
  ProgressPrinter progress;
  callbacks.OnFileProgress = [&](const rtc::FileProgress& p) { progress.record(p); };
  auto shown = [&]() -> std::optional<protocol::MonitorInfo> {
    std::lock_guard lock(printMu);
    return shownMonitor(greeting);
  };

  Clock::time_point start = Clock::now();
  if (!flags.id.empty()) {
    // Relay through the rendezvous server's TURN, as the program does.
    auto issued = discovery::FetchRelayCredential(base::Context(), discovery::HTTPClient(),
                                                  flags.signalServer);
    rtc::SetICESettings(rtc::SettingsForRendezvous(
        rtc::BuildICESettings(), discovery::RendezvousHostOf(flags.signalServer),
        issued.ok() ? issued->username : "", issued.ok() ? issued->credential : ""));
  }
  auto connected =
      flags.id.empty()
          ? rtc::ConnectDirect(base::Context(), address, flags.pin, callbacks)
          : rtc::ConnectSignal(base::Context(), flags.signalServer, flags.id, flags.pin, callbacks);
  if (!connected.ok()) {
    if (rtc::IsPINRejected(connected.error())) {
      return fail("PIN rejected: " + connected.error().Message());
    }
    return fail(connected.error().Message());
  }
  std::unique_ptr<rtc::ControllerSession> session = std::move(connected).value();
  auto answered = Clock::now();

  if (flags.fileOperation()) {
    // The channels are open once the host greets.
    if (!helloSeen.WaitFor(std::chrono::seconds(30))) return fail("the host did not greet");
    int status = runFileOperation(*session, flags, progress);
    session->Close();
    return status;
  }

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
  Clock::time_point nextCompare{};
  bool ended = false;
  bool moved = false;
  base::Error sessionErr;
  while (Clock::now() < end && !stopRequested.load()) {
    Clock::time_point next =
        std::min({end, window + std::chrono::seconds(1), Clock::now() + kTick});
    if (session->Done().WaitUntil(next)) {
      ended = true;
      break;
    }
    Clock::time_point now = Clock::now();
    if (firstFrame == Clock::time_point{} && frames.load() > 0) firstFrame = now;

    if (flags.moveTo && !moved && helloSeen.IsClosed()) {
      moved = true;
      std::optional<protocol::MonitorInfo> monitor = shown();
      sessionErr = monitor ? moveAndClick(*session, *monitor, flags.moveX, flags.moveY)
                           : base::Error::New("the host named no monitor");
      if (sessionErr) break;
      std::lock_guard lock(printMu);
      std::printf("moved x=%d y=%d\n", flags.moveX, flags.moveY);
      std::fflush(stdout);
    }
    if (pictureCheck && !pictureCheck->passed() && frames.load() > 0 && now >= nextCompare) {
      nextCompare = now + kCompareInterval;
      if (pictureCheck->attempt(*session)) {
        std::lock_guard lock(printMu);
        std::printf("picture psnr=%.1f\n", pictureCheck->bestPSNR());
        std::fflush(stdout);
      }
    }

    if (now >= window + std::chrono::seconds(1)) {
      if (flags.measure) {
        double span = std::chrono::duration<double>(now - window).count();
        uint64_t f = frames.load(), b = session->VideoBytesReceived();
        std::lock_guard lock(printMu);
        std::printf("measure fps=%.1f bytes_per_sec=%.0f\n", (f - windowFrames) / span,
                    (b - windowBytes) / span);
        std::fflush(stdout);
        windowFrames = f;
        windowBytes = b;
      }
      window = now;
    }
  }

  double total = std::chrono::duration<double>(Clock::now() - answered).count();
  uint64_t frameCount = frames.load(), bytes = session->VideoBytesReceived();
  if (flags.measure) {
    std::printf(
        "total frames=%llu bytes=%llu seconds=%.2f fps=%.1f bytes_per_sec=%.0f connect_ms=%.0f\n",
        static_cast<unsigned long long>(frameCount), static_cast<unsigned long long>(bytes), total,
        frameCount / total, bytes / total,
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
  if (sessionErr) return fail(sessionErr.Message());
  if (ended && frameCount == 0) return fail("the connection closed before any frame arrived");
  if (frameCount == 0) return fail("no frame received");
  if (!flags.png.empty() && !havePicture) return fail("no picture to save");
  if (pngErr) return fail(pngErr.Message());
  if (flags.moveTo && !moved) return fail("the host never greeted, so nothing was moved");
  if (pictureCheck && !pictureCheck->passed()) return fail(pictureCheck->failure());
  if (ended) return fail("the connection closed");
  return 0;
}
