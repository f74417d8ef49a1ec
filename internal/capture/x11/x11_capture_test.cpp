// The capturer on a real X server (Xvfb): what an X client draws is what
// comes out, and XRandR monitors are captured separately.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "internal/capture/capturer.h"
#include "internal/capture/screen_capturer.h"
#include "internal/capture/x11/damage_watch.h"
#include "internal/capture/x11/x11_screen_source.h"

// Last: Xlib defines macros (None, Bool, Status) that collide with C++ names.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include "internal/testutil/x11/test_display.h"

namespace velto::capture {
namespace {

const protocol::Preset kSharp{"sharp", 1.0, 95, 30, "sharp"};

struct RGB {
  int r, g, b;
};

struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  RGB At(int x, int y) const {
    const uint8_t* p =
        &rgb[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3];
    return {p[0], p[1], p[2]};
  }
};

Decoded Decode(const std::vector<uint8_t>& jpeg) {
  Decoded out;
  tjhandle h = tjInitDecompress();
  int sub = 0, space = 0;
  if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &out.width, &out.height, &sub, &space) ==
      0) {
    out.rgb.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 3);
    tjDecompress2(h, jpeg.data(), jpeg.size(), out.rgb.data(), out.width, 0, out.height, TJPF_RGB,
                  0);
  }
  tjDestroy(h);
  return out;
}

::testing::AssertionResult Near(RGB got, unsigned long want) {
  RGB w{static_cast<int>(want >> 16 & 0xff), static_cast<int>(want >> 8 & 0xff),
        static_cast<int>(want & 0xff)};
  if (std::abs(got.r - w.r) <= 12 && std::abs(got.g - w.g) <= 12 && std::abs(got.b - w.b) <= 12) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got (" << got.r << "," << got.g << "," << got.b
                                       << "), want (" << w.r << "," << w.g << "," << w.b << ")";
}

std::unique_ptr<ScreenCapturer> StartOn(const std::string& display) {
  auto source = x11::OpenScreenSource(display);
  EXPECT_TRUE(source.ok()) << source.error().Message();
  if (!source.ok()) return nullptr;
  auto capturer = ScreenCapturer::Start(std::move(source).value());
  EXPECT_TRUE(capturer.ok()) << capturer.error().Message();
  return capturer.ok() ? std::move(capturer).value() : nullptr;
}

// With MIT-SHM the picture comes through shared memory; without it (a
// display on another machine) through the connection.
class X11CaptureTransport : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(X11Capture, X11CaptureTransport, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "SharedMemory" : "Socket"; });

TEST_P(X11CaptureTransport, ReturnsWhatAClientDrew) {
  std::string why;
  std::vector<std::string> args;
  if (!GetParam()) args = {"-extension", "MIT-SHM"};
  auto x = testutil::TestDisplay::Start(800, 600, &why, args);
  if (!x) GTEST_SKIP() << why;
  x->Fill(0, 0, 800, 600, 0x000000);
  x->Fill(100, 50, 200, 100, 0xff0000);
  x->Fill(500, 300, 150, 150, 0x00c000);
  x->Fill(20, 500, 60, 60, 0x3050f0);

  auto capturer = StartOn(x->name());
  ASSERT_TRUE(capturer);
  auto monitors = capturer->Monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].Width, 800);
  EXPECT_EQ(monitors[0].Height, 600);
  // Xvfb marks no monitor as primary; a host always has one.
  EXPECT_TRUE(monitors[0].Primary);

  auto frame = capturer->CaptureAndDiff(0, kSharp, false);
  ASSERT_TRUE(frame.ok()) << frame.error().Message();
  ASSERT_EQ(frame->Tiles.size(), 1u);
  Decoded full = Decode(frame->Tiles[0].JPEG);
  ASSERT_EQ(full.width, 800);
  ASSERT_EQ(full.height, 600);
  EXPECT_TRUE(Near(full.At(200, 100), 0xff0000));
  EXPECT_TRUE(Near(full.At(102, 52), 0xff0000));
  EXPECT_TRUE(Near(full.At(575, 375), 0x00c000));
  EXPECT_TRUE(Near(full.At(50, 530), 0x3050f0));
  EXPECT_TRUE(Near(full.At(400, 200), 0x000000));
  EXPECT_TRUE(Near(full.At(96, 46), 0x000000));

  // Nothing drawn: nothing sent. Then a square inside cell (row 3,
  // column 3), which covers (300, 300)-(400, 400): that tile alone.
  auto same = capturer->CaptureAndDiff(0, kSharp, false);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->Tiles.empty());
  x->Fill(320, 320, 40, 40, 0xffffff);
  auto changed = capturer->CaptureAndDiff(0, kSharp, false);
  ASSERT_TRUE(changed.ok());
  ASSERT_EQ(changed->Tiles.size(), 1u);
  const EncodedTile& tile = changed->Tiles[0];
  EXPECT_EQ(tile.TileIdx, 27);
  EXPECT_EQ(tile.X, 300);
  EXPECT_EQ(tile.Y, 300);
  Decoded part = Decode(tile.JPEG);
  ASSERT_EQ(part.width, 100);
  EXPECT_TRUE(Near(part.At(40, 40), 0xffffff));
  EXPECT_TRUE(Near(part.At(5, 5), 0x000000));
  EXPECT_FALSE(capturer->Close());
}

// Counts change reports and lets a test wait for the next one.
class ChangeCounter {
 public:
  ChangeCallback Callback() {
    return [this] {
      std::lock_guard lock(mu_);
      ++count_;
      cv_.notify_all();
    };
  }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  bool WaitBeyond(int seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return count_ > seen; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

TEST(X11Capture, DamageReportsChangesThatTouchTheWatchedArea) {
  std::string why;
  auto x = testutil::TestDisplay::Start(800, 600, &why);
  if (!x) GTEST_SKIP() << why;
  ChangeCounter changes;
  auto watch = x11::WatchDamage(x->name(), changes.Callback());
  ASSERT_TRUE(watch) << "Xvfb has the DAMAGE extension";
  watch->SetArea(base::Rect{0, 0, 400, 300});
  // The server reports the whole screen as damaged to a new watcher.
  ASSERT_TRUE(changes.WaitBeyond(0, std::chrono::seconds(10)));
  const int initial = changes.Count();

  // Outside the area: no report. (A report would come within a few
  // milliseconds; the wait only has to outlast that.)
  x->Fill(500, 400, 50, 50, 0xff0000);
  EXPECT_FALSE(changes.WaitBeyond(initial, std::chrono::milliseconds(300)));

  // Straddling its edge, then inside it: reported each time.
  x->Fill(390, 290, 20, 20, 0x00ff00);
  ASSERT_TRUE(changes.WaitBeyond(initial, std::chrono::seconds(10)));
  const int seen = changes.Count();
  x->Fill(10, 10, 5, 5, 0x0000ff);
  ASSERT_TRUE(changes.WaitBeyond(seen, std::chrono::seconds(10)));

  // A window of another client, mapped and drawn into, damages the screen
  // under it as well.
  Display* client = x->display();
  const int beforeMap = changes.Count();
  Window window =
      XCreateSimpleWindow(client, DefaultRootWindow(client), 50, 50, 100, 100, 0, 0, 0xffffff);
  XMapWindow(client, window);
  XSync(client, False);
  ASSERT_TRUE(changes.WaitBeyond(beforeMap, std::chrono::seconds(10)));
  const int beforeDraw = changes.Count();
  GC gc = XCreateGC(client, window, 0, nullptr);
  XSetForeground(client, gc, 0x123456);
  XFillRectangle(client, window, gc, 10, 10, 30, 30);
  XFreeGC(client, gc);
  XSync(client, False);
  EXPECT_TRUE(changes.WaitBeyond(beforeDraw, std::chrono::seconds(10)));

  // A burst of drawing, reported while more arrives, does not leave a
  // report stuck behind it: the next drawing is still reported.
  for (int i = 0; i < 200; ++i) x->Fill(i % 300, 20, 10, 10, static_cast<unsigned long>(i) << 8);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int afterBurst = changes.Count();
  x->Fill(200, 200, 10, 10, 0xabcdef);
  EXPECT_TRUE(changes.WaitBeyond(afterBurst, std::chrono::seconds(10)));

  // Once the watch is gone nothing more is reported.
  watch.reset();
  const int afterReset = changes.Count();
  x->Fill(0, 0, 800, 600, 0x000000);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(changes.Count(), afterReset);
}

TEST(X11Capture, NoDamageWatchWithoutADisplay) {
  EXPECT_FALSE(x11::WatchDamage(":987654", [] {}));
}

TEST(X11Capture, NewNeedsADisplay) {
  auto withDisplay = [](const std::string& display) {
    testutil::ScopedDisplayVariable variable(display);
    return New();
  };
  auto missing = withDisplay(":987654");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open X display: cannot open \":987654\"");

  std::string why;
  auto x = testutil::TestDisplay::Start(320, 240, &why);  // outlives the capturer below
  if (!x) GTEST_SKIP() << why;
  auto capturer = withDisplay(x->name());
  ASSERT_TRUE(capturer.ok()) << capturer.error().Message();
  EXPECT_EQ((*capturer)->Monitors().size(), 1u);
  EXPECT_FALSE((*capturer)->Close());
}

// Splits the screen into two RandR monitors, the right one primary.
bool SplitScreen(Display* display, std::string* why) {
  Window root = DefaultRootWindow(display);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
  if (!resources || resources->noutput < 1) {
    if (resources) XRRFreeScreenResources(resources);
    *why = "the X server has no RandR output";
    return false;
  }
  RROutput output = resources->outputs[0];
  XRRFreeScreenResources(resources);

  XRRMonitorInfo* right = XRRAllocateMonitor(display, 1);
  right->name = XInternAtom(display, "RIGHT", False);
  right->x = 1920;
  right->y = 0;
  right->width = 1920;
  right->height = 1080;
  right->mwidth = 508;
  right->mheight = 286;
  right->primary = True;
  right->outputs[0] = output;
  XRRSetMonitor(display, root, right);
  XRRFreeMonitors(right);

  XRRMonitorInfo* left = XRRAllocateMonitor(display, 0);
  left->name = XInternAtom(display, "LEFT", False);
  left->width = 1920;
  left->height = 1080;
  left->mwidth = 508;
  left->mheight = 286;
  XRRSetMonitor(display, root, left);
  XRRFreeMonitors(left);
  XSync(display, False);
  return true;
}

TEST(X11Capture, TwoMonitors) {
  std::string why;
  auto x = testutil::TestDisplay::Start(3840, 1080, &why);
  if (!x) GTEST_SKIP() << why;
  ASSERT_TRUE(SplitScreen(x->display(), &why)) << why;
  x->Fill(0, 0, 1920, 1080, 0xd02020);     // left: red
  x->Fill(1920, 0, 1920, 1080, 0x2020d0);  // right: blue
  x->Fill(1920 + 100, 100, 50, 50, 0xffffff);

  auto capturer = StartOn(x->name());
  ASSERT_TRUE(capturer);
  auto monitors = capturer->Monitors();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0].Name, "RIGHT");
  EXPECT_TRUE(monitors[0].Primary);
  EXPECT_EQ(monitors[0].Left, 1920);
  EXPECT_EQ(monitors[1].Name, "LEFT");
  EXPECT_FALSE(monitors[1].Primary);
  EXPECT_EQ(monitors[1].Bounds(), (base::Rect{0, 0, 1920, 1080}));

  struct Step {
    int index;
    unsigned long color;
  };
  for (Step step : {Step{0, 0x2020d0}, Step{1, 0xd02020}, Step{0, 0x2020d0}}) {
    SCOPED_TRACE(::testing::Message() << "monitor " << step.index);
    auto frame = capturer->CaptureAndDiff(step.index, kSharp, false);
    ASSERT_TRUE(frame.ok()) << frame.error().Message();
    EXPECT_EQ(frame->Width, 1920);
    EXPECT_EQ(frame->Height, 1080);
    ASSERT_EQ(frame->Tiles.size(), 1u);  // every switch is a full frame
    EXPECT_TRUE(frame->Tiles[0].FullFrame);
    Decoded d = Decode(frame->Tiles[0].JPEG);
    ASSERT_EQ(d.width, 1920);
    EXPECT_TRUE(Near(d.At(1000, 600), step.color));
    // The white square sits at (100, 100) of the right monitor only.
    EXPECT_TRUE(Near(d.At(125, 125), step.index == 0 ? 0xffffff : step.color));
  }
  EXPECT_FALSE(capturer->Close());
}

}  // namespace
}  // namespace velto::capture
