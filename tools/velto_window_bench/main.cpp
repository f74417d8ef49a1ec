// Measures the remote window end to end in one process: a host with the real
// X11 capturer on a private 1920x1080 X server, the remote window (GTK) on a
// second private X server, loopback between them. It reports the delay from
// a drawing on the host's screen to the changed pixels in the window's X
// window (p50, p95, max) and how much of it comes after the session's
// picture has changed (before, in and after the window's paint cycle), what
// painting costs (whole paints, and scaling the changed parts of a 1080p
// picture into place), and the UI thread's CPU share while the host's
// screen changes all the time.
//
//   velto_window_bench [-changes N] [-preset hd] [-stream-seconds S]
#include <gtk/gtk.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/capture/capturer.h"
#include "internal/input/injector.h"
#include "internal/rtc/host/peer_manager.h"
#include "internal/rtc/transport/api.h"
#include "internal/testutil/http_test_server.h"
#include "internal/testutil/xvfb.h"
#include "internal/winui/gtk/remote_window_gtk.h"
#include "internal/winui/gtk/ui.h"

// Xlib last: its macros clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace {

using namespace velto;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
const char* const kPIN = "135790";
// The probe: a block of the host's screen that changes colour.
constexpr int kProbeX = 1100, kProbeY = 300, kProbeW = 600, kProbeH = 400;

// The numbers stay text here; Run converts them and raises anything below 1, or not a number, to
// 1.
struct Options {
  std::string changes = "100";
  std::string preset = "hd";
  std::string streamSeconds = "10";
};

// Owns one X connection, opened by name so that it does not depend on DISPLAY, which Run changes.
// Check ok() before drawing or reading, as the other methods use the connection unchecked.
class Screen {
 public:
  explicit Screen(const std::string& name) : x_(XOpenDisplay(name.c_str())) {}
  ~Screen() {
    if (x_) XCloseDisplay(x_);
  }
  bool ok() const { return x_ != nullptr; }
  // Draws straight on the root window. XSync waits until the server has handled the request, so
  // the new colour is on the screen when this returns.
  void Fill(int x, int y, int w, int h, unsigned long rgb) {
    GC gc = XCreateGC(x_, DefaultRootWindow(x_), 0, nullptr);
    XSetForeground(x_, gc, rgb);
    XFillRectangle(x_, DefaultRootWindow(x_), gc, x, y, static_cast<unsigned>(w),
                   static_cast<unsigned>(h));
    XFreeGC(x_, gc);
    XSync(x_, False);
  }
  // One pixel of a window as 0xRRGGBB, or -1.
  long Pixel(Window window, int x, int y) {
    XImage* image = XGetImage(x_, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return -1;
    // The mask keeps 24 bits, so a pixel that was read is never negative and cannot be mistaken
    // for the -1 of a failed read.
    const long p = static_cast<long>(XGetPixel(image, 0, 0) & 0xFFFFFF);
    XDestroyImage(image);
    return p;
  }

 private:
  Display* x_;
};

// Compares red, green and blue separately and allows each to be off by up to 40, so a picture need
// not arrive bit for bit. Neighbouring timed changes differ by at least 80 per channel (0x90
// against 0xE0), so the previous colour does not pass for the next. A failed read matches nothing.
bool Close(long got, unsigned long want) {
  if (got < 0) return false;
  for (int shift : {0, 8, 16}) {
    const int a = static_cast<int>((got >> shift) & 0xFF);
    const int b = static_cast<int>((want >> shift) & 0xFF);
    if (std::abs(a - b) > 40) return false;
  }
  return true;
}

// Picks the nearest rank rather than interpolating: for 100 values and p = 0.95, 0.95 * 99 + 0.5 =
// 94.55 gives index 94, the 95th smallest. p = 1 gives the maximum. With no values the result is
// 0, so a printed 0.0 can also mean that nothing was recorded. The vector is a copy, so sorting
// leaves the caller's order alone.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// Counts the calling thread's CPU time only, so it has to run through OnUI to measure the UI
// thread. Only the difference between two readings is of use.
double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs fn on the UI thread and waits for it.
template <class Fn>
auto OnUI(Fn fn) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Needs a result type that can be default constructed and assigned, so fn cannot return void; a
  // caller with nothing to return gives back 0.
  decltype(fn()) result{};
  winui::gtk::Post([&] {
    result = fn();
    // The posted function uses this call's locals by reference. Notifying with the lock held stops
    // the waiter from returning, and destroying cv, before notify_all is done.
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  return result;
}

// When the window's frame clock last started and finished a paint cycle
// (steady clock, nanoseconds), written on the UI thread.
std::atomic<std::int64_t> paintBegan{0};
// Atomic because the measuring thread reads both while the UI thread writes them. They are two
// separate values, so a reader can catch the start of one cycle with the end of the one before and
// has to check their order.
std::atomic<std::int64_t> paintEnded{0};

// Turns a time point into a plain integer that fits the atomics above; the measuring loop rebuilds
// the time point from it.
std::int64_t Nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Needs a realized widget, which has no GDK window before that. Each call connects another pair of
// handlers, so it should run once per window. The handlers are plain function pointers without
// captures, hence the global timestamps.
void WatchPaintCycles(GtkWidget* window) {
  GdkFrameClock* clock = gdk_window_get_frame_clock(gtk_widget_get_window(window));
  g_signal_connect(clock, "before-paint",
                   G_CALLBACK(+[](GdkFrameClock*, gpointer) { paintBegan = Nanos(Clock::now()); }),
                   nullptr);
  g_signal_connect(clock, "after-paint",
                   G_CALLBACK(+[](GdkFrameClock*, gpointer) { paintEnded = Nanos(Clock::now()); }),
                   nullptr);
}

// Carries what the UI thread knows about the window over to the measuring thread by value. The xid
// lets a separate X connection read the drawing area's pixels, and fit is the picture's rectangle
// inside it.
struct Placement {
  bool ready = false;
  unsigned long xid = 0;
  velto::winui::Rect fit;
};

int Run(const Options& options) {
  const int changes = std::max(1, std::atoi(options.changes.c_str()));
  const int streamSeconds = std::max(1, std::atoi(options.streamSeconds.c_str()));
  std::string why;
  auto hostX = testutil::XvfbServer::Start(kWidth, kHeight, {}, &why);
  auto uiX = testutil::XvfbServer::Start(1400, 900, {}, &why);
  if (!hostX || !uiX) {
    std::fprintf(stderr, "no X server: %s\n", why.c_str());
    return 1;
  }
  // GTK opens the display that DISPLAY names during Init, so it must name the window's server
  // until Init has returned and the host's server only after that.
  setenv("DISPLAY", uiX->display().c_str(), 1);
  if (!winui::gtk::Init()) {
    std::fprintf(stderr, "GTK cannot open the display\n");
    return 1;
  }
  // The capturer opens the display DISPLAY names when the session starts.
  setenv("DISPLAY", hostX->display().c_str(), 1);
  Screen host(hostX->display());
  // The measuring thread has its own connections, one for drawing on the host and one for reading
  // the window, while host is used only on this thread for the starting picture.
  Screen animator(hostX->display());
  Screen ui(uiX->display());
  if (!host.ok() || !animator.ok() || !ui.ok()) return 1;
  host.Fill(0, 0, kWidth, kHeight, 0x2d5f8b);
  host.Fill(kProbeX, kProbeY, kProbeW, kProbeH, 0x202020);

  auto api = rtc::NewLoopbackApi();
  if (!api.ok()) return 1;
  // The same options go to the host's peers and to the window, so both ends meet on one loopback
  // API.
  std::vector<rtc::Option> opts = {[api = *api](rtc::options& o) {
    o.api = api;
    o.configuration = rtc::Configuration{};
  }};
  const std::string hostDisplay = hostX->display();
  auto peers = rtc::NewPeerManager(
      "123456789", [] { return capture::New(); }, [hostDisplay] { return input::New(hostDisplay); },
      opts);
  if (!peers.ok()) return 1;
  testutil::HTTPTestServer endpoint([&](const testutil::TestRequest& r) {
    auto body = base::json::Parse(r.body);
    // The order matters: the body must have parsed and be an object before it is indexed by key. A
    // bad body and a wrong PIN get the same 403.
    if (!body.ok() || !body->is_object() || (*body)["pin"] != kPIN) {
      return testutil::Reply(403, "{}");
    }
    auto answer = (*peers)->AcceptOffer((*body)["sdp"].get<std::string>());
    if (!answer.ok()) return testutil::Reply(500, "{}");
    return testutil::Reply(200, base::json::Write(base::json::Value{{"sdp", *answer}}));
  });

  winui::gtk::GtkRemoteWindow* window = nullptr;
  std::thread measurer;
  winui::gtk::RemoteWindowOptions windowOptions;
  windowOptions.rtcOptions = opts;
  // Measuring needs its own thread: the UI thread has to keep painting meanwhile, and OnUI blocks
  // its caller until the UI thread has served it. window is set before the thread starts, so the
  // thread sees it.
  windowOptions.opened = [&](winui::gtk::GtkRemoteWindow& w) {
    window = &w;
    measurer = std::thread([&] {
      // Wait for the first picture, then switch to the preset asked for.
      Placement at;
      const auto giveUp = Clock::now() + 60s;
      while (!at.ready && Clock::now() < giveUp) {
        std::this_thread::sleep_for(50ms);
        at = OnUI([&] {
          Placement p;
          auto& tabs = window->Model().Tabs();
          // Ready means that a tab has a frame of known width, a picture has been scaled at least
          // once, and the drawing area has an X window to read from.
          if (tabs.empty() || tabs[0]->frameW == 0 || window->Stats().stretches == 0 ||
              !gtk_widget_get_realized(window->DrawingArea())) {
            return p;
          }
          p.ready = true;
          // Reached only on the poll that ends the loop, so the handlers are connected once.
          WatchPaintCycles(window->Widget());
          p.xid = GDK_WINDOW_XID(gtk_widget_get_window(window->DrawingArea()));
          p.fit = window->Model().PictureFit();
          return p;
        });
      }
      if (!at.ready) {
        std::fprintf(stderr, "no picture in the window\n");
        winui::gtk::Post([&] { window->Close(); });
        return;
      }
      OnUI([&] {
        window->Model().Activate(options.preset);
        return 0;
      });
      std::this_thread::sleep_for(1500ms);
      // Read again after the pause, since the picture may be placed differently under the chosen
      // preset.
      at = OnUI([&] {
        Placement p = {true, GDK_WINDOW_XID(gtk_widget_get_window(window->DrawingArea())),
                       window->Model().PictureFit()};
        return p;
      });
      // Maps the probe's centre, (1400, 500) on the host, into the window. With a 960x540 fit at
      // (20, 30) it lands on (720, 280). Multiplying before dividing matters: in integers 1400 /
      // 1920 alone would be 0.
      const int px = at.fit.x + (kProbeX + kProbeW / 2) * at.fit.w / kWidth;
      const int py = at.fit.y + (kProbeY + kProbeH / 2) * at.fit.h / kHeight;

      // The session's picture, read where the window reads it, to tell the
      // window's share of the delay from the session's.
      std::shared_ptr<winui::RemoteSession> session = OnUI([&] {
        // The tab list is read on the UI thread; the shared pointer then keeps the session alive
        // while this thread reads its frames directly.
        auto& tabs = window->Model().Tabs();
        return tabs.empty() ? nullptr : tabs[0]->session;
      });
      if (!session) return;
      // The probe spans several tiles, and the window is told of a frame
      // once its last tile is in: the change counts as in the session's
      // picture when the probe's centre and its four corners show it.
      auto inSessionPicture = [&](unsigned long color) {
        // Stays false when there is no picture or it has another size, because the points below
        // are host coordinates and hold only at full size.
        bool all = false;
        session->ReadFrameWithSeq([&](const std::uint8_t* bgra, int w, int h, std::uint64_t) {
          if (!bgra || w != kWidth || h != kHeight) return;
          // The corners are taken two pixels inside the probe, x 1102 and 1697, y 302 and 697,
          // away from edges that may blend with the background.
          const int points[5][2] = {{kProbeX + kProbeW / 2, kProbeY + kProbeH / 2},
                                    {kProbeX + 2, kProbeY + 2},
                                    {kProbeX + kProbeW - 3, kProbeY + 2},
                                    {kProbeX + 2, kProbeY + kProbeH - 3},
                                    {kProbeX + kProbeW - 3, kProbeY + kProbeH - 3}};
          all = true;
          for (const auto& [x, y] : points) {
            // Four bytes per pixel in the order blue, green, red, so p[2] goes to the top to form
            // the 0xRRGGBB that Close expects.
            const std::uint8_t* p = bgra + (static_cast<size_t>(y) * w + x) * 4;
            all = all && Close((long{p[2]} << 16) | (long{p[1]} << 8) | p[0], color);
          }
        });
        return all;
      };

      // The lists can differ in length: delays holds every change seen in the window, the next two
      // only those also caught in the session's picture, the last three only those that fit one
      // paint cycle.
      std::vector<double> delays, canvasDelays, windowShares, toPaint, painting, afterPaint;
      int missed = 0;
      for (int i = 0; i < changes; ++i) {
        const unsigned long color = (i % 2) ? 0xE0E0E0 : 0x303030 + (i % 7) * 0x101010;
        const auto start = Clock::now();
        animator.Fill(kProbeX, kProbeY, kProbeW, kProbeH, color);
        std::optional<Clock::time_point> inCanvas, inWindow;
        // The session's picture is checked before the window in each round, so inCanvas, when set,
        // is never later than inWindow. If the window shows the colour first, inCanvas stays empty
        // and only the total delay counts. After 3 s the change is given up as missed.
        while (Clock::now() - start < 3s && !inWindow) {
          if (!inCanvas && inSessionPicture(color)) inCanvas = Clock::now();
          if (Close(ui.Pixel(at.xid, px, py), color)) inWindow = Clock::now();
          std::this_thread::sleep_for(100us);
        }
        auto ms = [](Clock::duration d) {
          return std::chrono::duration<double, std::milli>(d).count();
        };
        if (inWindow) {
          delays.push_back(ms(*inWindow - start));
          if (inCanvas) {
            canvasDelays.push_back(ms(*inCanvas - start));
            windowShares.push_back(ms(*inWindow - *inCanvas));
            const Clock::time_point began{std::chrono::nanoseconds(paintBegan.load())};
            const Clock::time_point ended{std::chrono::nanoseconds(paintEnded.load())};
            // Only the latest cycle is stored, so it is used only if it lies wholly between the
            // two sightings. With the picture at 10 ms, a cycle from 12 to 15 and the window at
            // 16, the shares are 2, 3 and 1 ms.
            if (began >= *inCanvas && ended >= began && ended <= *inWindow) {
              toPaint.push_back(ms(began - *inCanvas));
              painting.push_back(ms(ended - began));
              afterPaint.push_back(ms(*inWindow - ended));
            }
          }
        } else {
          ++missed;
        }
        // Pauses of 80 to 149 ms in uneven steps (80, 117, 84, 121) keep the changes from falling
        // at one fixed point of the paint cycle.
        std::this_thread::sleep_for(std::chrono::milliseconds(80 + (i * 37) % 70));
      }
      const auto before = OnUI([&] { return window->Stats(); });

      // Streaming: the whole probe and a band change 60 times a second.
      const double cpuStart = OnUI([] { return ThreadCPUSeconds(); });
      const auto wallStart = Clock::now();
      int frame = 0;
      while (Clock::now() - wallStart < std::chrono::seconds(streamSeconds)) {
        // The band moves down 16 rows a frame and wraps at the bottom: frame 67 starts at row
        // 1072, frame 68 at row 8. The probe is filled after it and so stays whole where they
        // overlap.
        animator.Fill(0, (frame * 16) % kHeight, kWidth, 120, 0x102030 + (frame % 50) * 0x020202);
        animator.Fill(kProbeX, kProbeY, kProbeW, kProbeH, (frame % 2) ? 0xC0C0C0 : 0x404040);
        ++frame;
        std::this_thread::sleep_for(16ms);
      }
      const double cpu = OnUI([] { return ThreadCPUSeconds(); }) - cpuStart;
      const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
      const auto after = OnUI([&] { return window->Stats(); });

      std::printf("preset %s, host %dx%d, picture in the window %dx%d\n", options.preset.c_str(),
                  kWidth, kHeight, at.fit.w, at.fit.h);
      std::printf(
          "host screen -> window pixels: p50 %.1f ms, p95 %.1f ms, max %.1f ms (%zu seen, "
          "%d missed)\n",
          Percentile(delays, 0.5), Percentile(delays, 0.95), Percentile(delays, 1.0), delays.size(),
          missed);
      std::printf(
          "  of which the session's picture: p50 %.1f ms, p95 %.1f ms; the window after it: p50 "
          "%.1f ms, p95 %.1f ms\n",
          Percentile(canvasDelays, 0.5), Percentile(canvasDelays, 0.95),
          Percentile(windowShares, 0.5), Percentile(windowShares, 0.95));
      std::printf(
          "  the window's share: to its paint p50 %.1f ms, the paint cycle p50 %.1f ms, after it "
          "p50 %.1f ms (of %zu changes drawn in one cycle)\n",
          Percentile(toPaint, 0.5), Percentile(painting, 0.5), Percentile(afterPaint, 0.5),
          toPaint.size());
      // Differences of two snapshots leave out the work done during the timed changes. The means
      // below fall back to 0 when nothing was counted, which avoids dividing by zero.
      const auto paints = after.paints - before.paints;
      const auto stretches = after.stretches - before.stretches;
      std::printf("while streaming %.1f s: %llu paints (%.1f/s), mean %.2f ms, max %.2f ms\n", wall,
                  static_cast<unsigned long long>(paints), paints / wall,
                  paints ? (after.paintMsTotal - before.paintMsTotal) / paints : 0.0,
                  after.paintMsMax);
      std::printf(
          "  scaling what changed in the 1920x1080 picture into place: %llu, mean %.2f ms, "
          "max %.2f ms\n",
          static_cast<unsigned long long>(stretches),
          stretches ? (after.stretchMsTotal - before.stretchMsTotal) / stretches : 0.0,
          after.stretchMsMax);
      // CPU seconds over wall seconds: 1.5 s of CPU in 10 s prints as 15%.
      std::printf("  UI thread CPU: %.1f%% of one core\n", 100 * cpu / wall);
      // Posted because the window belongs to the UI thread, which must stay free to leave its loop
      // while this thread finishes.
      winui::gtk::Post([&] { window->Close(); });
    });
  };
  // This thread is the UI thread for as long as the call runs. The address is the local endpoint
  // above, which expects the same PIN.
  const int status = winui::gtk::RunRemoteWindow(endpoint.base(), kPIN, windowOptions, &why);
  // Not joinable if the window never opened. Otherwise the join must come before Run returns, as
  // the thread uses Run's locals by reference and destroying a joinable std::thread ends the
  // process.
  if (measurer.joinable()) measurer.join();
  (void)(*peers)->Close();
  if (status != 0) std::fprintf(stderr, "window: %s\n", why.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  namespace flags = velto::base::flags;
  static const std::vector<flags::Flag<Options>> all = {
      flags::Text("changes", "number of timed changes of the host's screen", "100",
                  &Options::changes),
      flags::Text("preset", "quality preset", "hd", &Options::preset),
      flags::Text("stream-seconds", "seconds of continuous change for the CPU figure", "10",
                  &Options::streamSeconds),
  };
  Options options;
  const flags::Outcome outcome = flags::Parse(std::vector<std::string>(argv + 1, argv + argc), all,
                                              flags::Positional::IsAnError, options);
  // Help and errors both print the usage to stderr, but help exits with 0 and an error with 2,
  // distinct from the 1 that Run returns when its setup fails.
  if (outcome.kind != flags::Outcome::Kind::Run) {
    if (outcome.kind == flags::Outcome::Kind::Error) {
      std::fprintf(stderr, "%s\n", outcome.error.c_str());
    }
    std::fprintf(stderr, "%s", flags::Usage("velto_window_bench", all).c_str());
    return outcome.kind == flags::Outcome::Kind::Help ? 0 : 2;
  }
  return Run(options);
}
