// A host session with the real desktop capturer and injector on a private X
// server, and a controller session, in one process over loopback: what the
// user of each side sees.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "internal/base/json.h"
#include "internal/capture/capturer.h"
#include "internal/input/injector.h"
#include "internal/rtc/controller/controller_session.h"
#include "internal/rtc/filetransfer/sha256.h"
#include "internal/rtc/filetransfer/testing/temp_dir.h"
#include "internal/rtc/host/peer_manager.h"
#include "internal/rtc/transport/api.h"
#include "internal/testutil/http_test_server.h"
#include "internal/testutil/xvfb.h"

// Xlib last: its macros (None, Bool, Status, ...) clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace velto::rtc {
namespace {

using namespace std::chrono_literals;
// The upper bound of one wait, not a delay: the waits below return as soon as their condition
// holds, so the full time passes only when something failed. Waits on file transfers take four
// times this, 120 s.
constexpr auto kPatience = 30s;
constexpr int kScreenW = 1280;
constexpr int kScreenH = 720;
const char* const kPIN = "246810";

// What the controller's callbacks saw, with waits on it.
struct Observed {
  // Guards the fields below. The session's callbacks write them while the test body waits in
  // WaitUntil.
  std::mutex mu;
  std::condition_variable changed;
  int frames = 0;
  int lastFrameW = 0;
  std::optional<protocol::HelloMessage> hello;
  std::optional<TelemetrySample> telemetry;
  bool connected = false;

  template <class Pred>
  bool WaitUntil(Pred pred) {
    // pred runs with mu held, so it may read the fields directly but must not lock mu itself. The
    // result is pred's last value: false means kPatience ran out.
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kPatience, [&] { return pred(); });
  }
};

// The callbacks keep a reference to seen, so it has to outlive the session they are given to. The
// tests declare it before the session for that reason.
ControllerCallbacks Watch(Observed& seen) {
  ControllerCallbacks callbacks;
  // Makes the change under the lock and notifies after releasing it, so a woken waiter can take mu
  // at once. Each callback holds its own copy of this lambda, since the local one ends with Watch.
  auto update = [&seen](auto&& change) {
    {
      std::lock_guard lock(seen.mu);
      change();
    }
    seen.changed.notify_all();
  };
  callbacks.OnHello = [&seen, update](const protocol::HelloMessage& h) {
    update([&] { seen.hello = h; });
  };
  callbacks.OnFrame = [&seen, update](int w, int) {
    update([&] {
      ++seen.frames;
      seen.lastFrameW = w;
    });
  };
  callbacks.OnTelemetry = [&seen, update](const TelemetrySample& s) {
    update([&] { seen.telemetry = s; });
  };
  callbacks.OnStateChange = [&seen, update](PeerConnectionState s) {
    update([&] { seen.connected = s == PeerConnectionState::Connected; });
  };
  return callbacks;
}

// Both ends share one loopback Api through opts_, and the offer travels over a local HTTP server
// whose handler hands it to peers_. x_ is the test's own connection to the X server, used to paint
// and to check results independently of the capturer and the injector.
class SessionEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    xvfb_ = testutil::XvfbServer::Start(kScreenW, kScreenH, {}, &why);
    // The skip returns from SetUp with the members after xvfb_ still null. TearDown runs all the
    // same and has to cope with that.
    if (!xvfb_) GTEST_SKIP() << why;
    // The capturer and injector serve the display named by DISPLAY.
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    x_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(x_, nullptr);
    DrawDesktop();

    auto api = NewLoopbackApi();
    ASSERT_TRUE(api.ok()) << api.error().Message();
    api_ = *api;
    // The lambda holds its own shared_ptr to the Api, so the Api lives as long as any copy of the
    // options. The host and the controller must get the same one to find each other over loopback.
    opts_ = {[api = api_](options& o) {
               o.api = api;
               o.configuration = Configuration{};
             },
             WithFileDestination([this] { return (hostFiles_ / "inbox").string(); })};
    auto peers = NewPeerManager(
        "123456789", [] { return capture::New(); }, [] { return input::New(); }, opts_);
    ASSERT_TRUE(peers.ok()) << peers.error().Message();
    peers_ = std::move(peers).value();

    // The host's offer endpoint, reduced to what these sessions need.
    server_ = std::make_unique<testutil::HTTPTestServer>([this](const testutil::TestRequest& r) {
      auto body = base::json::Parse(r.body);
      // A body that does not parse, is no object or has another PIN gets the same 403, before the
      // offer reaches the peer manager. The object test has to come before the lookup by key.
      if (!body.ok() || !body->is_object() || (*body)["pin"] != kPIN) {
        return testutil::Reply(403, R"({"error":"连接密码错误或已变更"})");
      }
      auto answer = peers_->AcceptOffer((*body)["sdp"].get<std::string>());
      if (!answer.ok()) {
        base::json::Value error = {{"error", answer.error().Message()}};
        // Busy gets a status of its own, 409, apart from the 500 of other failures. The first test
        // expects ErrBusy's message to come out at the refused controller.
        return testutil::Reply(answer.error().Is(ErrBusy()) ? 409 : 500, base::json::Write(error));
      }
      base::json::Value reply = {{"sdp", *answer}};
      return testutil::Reply(200, base::json::Write(reply));
    });
  }

  void TearDown() override {
    // The server goes first because its handler uses peers_. The peers close next, while the X
    // server their capturer and injector work on still runs: xvfb_ is destroyed only with the
    // fixture.
    server_.reset();
    if (peers_) {
      // An error converts to true, so EXPECT_FALSE here and on the session calls below means that
      // the call succeeded.
      EXPECT_FALSE(peers_->Close());
    }
    if (x_) XCloseDisplay(x_);
  }

  base::Result<std::unique_ptr<ControllerSession>> Connect(Observed& seen) {
    return ConnectDirect(base::Context(), server_->base(), kPIN, Watch(seen), opts_);
  }

  // rgb is 0xRRGGBB, the layout Screen takes apart again. XSync waits until the server has carried
  // out the drawing, so a capture or Screen call after Fill sees it.
  void Fill(int x, int y, int w, int h, unsigned long rgb) {
    GC gc = XCreateGC(x_, DefaultRootWindow(x_), 0, nullptr);
    XSetForeground(x_, gc, rgb);
    XFillRectangle(x_, DefaultRootWindow(x_), gc, x, y, static_cast<unsigned>(w),
                   static_cast<unsigned>(h));
    XFreeGC(x_, gc);
    XSync(x_, False);
  }

  // A desktop with large flat areas, edges and fine stripes.
  void DrawDesktop() {
    Fill(0, 0, kScreenW, kScreenH, 0x2d5f8b);
    Fill(0, 0, kScreenW, 40, 0xe8e8e8);
    Fill(100, 120, 500, 400, 0xffffff);
    // Stripes 4 high every 9 rows leave 5 white rows between them, and the remainder varies their
    // lengths: i = 5 gives y = 185 and a width of 300 + 185 % 160 = 325. All 40 stay inside the
    // white window, the last ending at row 495 of 520.
    for (int i = 0; i < 40; ++i) Fill(120, 140 + i * 9, 300 + (i * 37) % 160, 4, 0x303030);
    Fill(700, 150, 450, 300, 0x1e1e1e);
    for (int i = 0; i < 25; ++i) Fill(720, 170 + i * 11, 200 + (i * 53) % 200, 5, 0x7fd27f);
    Fill(900, 560, 200, 100, 0xd04040);
  }

  // The X screen as BGRA bytes.
  std::vector<uint8_t> Screen() {
    XImage* image =
        XGetImage(x_, DefaultRootWindow(x_), 0, 0, kScreenW, kScreenH, AllPlanes, ZPixmap);
    std::vector<uint8_t> out(static_cast<size_t>(kScreenW) * kScreenH * 4);
    for (int y = 0; y < kScreenH; ++y) {
      for (int x = 0; x < kScreenW; ++x) {
        // A pixel value of 0x2d5f8b becomes the bytes 8b, 5f, 2d, ff: blue first, as in the
        // controller's canvas, so PSNR can compare the two byte by byte.
        unsigned long p = XGetPixel(image, x, y);
        uint8_t* o = &out[(static_cast<size_t>(y) * kScreenW + x) * 4];
        o[0] = p & 0xff;
        o[1] = (p >> 8) & 0xff;
        o[2] = (p >> 16) & 0xff;
        o[3] = 255;
      }
    }
    XDestroyImage(image);
    return out;
  }

  // Peak signal-to-noise ratio in dB over the three colour channels; alpha is left out. b must
  // hold at least a.size() bytes in the same layout. An error of 8 on every channel gives mse = 64
  // and about 30.07 dB, so the tests' limit of 30 allows roughly that much loss.
  static double PSNR(const std::vector<uint8_t>& a, const uint8_t* b) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); i += 4) {
      for (int c = 0; c < 3; ++c) {
        double d = double(a[i + c]) - double(b[i + c]);
        sum += d * d;
        ++n;
      }
    }
    double mse = sum / double(n);
    // Equal pictures have no error to divide by; 99 stands for a perfect match and passes any
    // limit used here.
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
  }

  // Members are destroyed in reverse order, so the X server outlasts everything that was built on
  // it.
  std::unique_ptr<testutil::XvfbServer> xvfb_;
  Display* x_ = nullptr;
  std::shared_ptr<Api> api_;
  std::vector<Option> opts_;
  std::unique_ptr<PeerManager> peers_;
  std::unique_ptr<testutil::HTTPTestServer> server_;
  filetransfer::testing::TempDir hostFiles_;
};

TEST_F(SessionEndToEndTest, ControllerSeesAndDrivesTheHostDesktop) {
  Observed seen;
  auto connected = Connect(seen);
  ASSERT_TRUE(connected.ok()) << connected.error().Message();
  std::unique_ptr<ControllerSession> session = std::move(connected).value();

  ASSERT_TRUE(seen.WaitUntil([&] { return seen.hello.has_value() && seen.frames >= 1; }));
  EXPECT_EQ(seen.hello->DeviceID, "123456789");
  EXPECT_EQ(seen.hello->Preset, "hd");
  ASSERT_EQ(seen.hello->Monitors.size(), 1u);
  EXPECT_EQ(seen.hello->Monitors[0].Width, kScreenW);

  // The first picture is the host's screen.
  const std::vector<uint8_t> screen = Screen();
  session->ReadFrame([&](const uint8_t* bgra, int w, int h) {
    // A failed ASSERT leaves only this lambda, not the test. That is enough to keep PSNR from
    // reading past a canvas of another size.
    ASSERT_EQ(w, kScreenW);
    ASSERT_EQ(h, kScreenH);
    EXPECT_GE(PSNR(screen, bgra), 30.0);
  });

  // A change inside one grid cell arrives as a small update, and the canvas
  // follows it.
  const uint64_t bytesBefore = session->VideoBytesReceived();
  // Taken before the drawing, so the frame that carries the change cannot be counted already.
  const int framesBefore = seen.frames;
  Fill(180, 150, 60, 60, 0x00ff00);  // inside the cell at column 1, row 1
  auto canvasGreen = [&] {
    bool green = false;
    session->ReadFrame([&](const uint8_t* bgra, int w, int) {
      // Samples (210, 180), the centre of the 60x60 square at (180, 150). The limits are wide
      // because lossy tiles do not give back pure green exactly.
      const uint8_t* p = bgra + (static_cast<size_t>(180) * w + 210) * 4;
      green = p[1] > 200 && p[0] < 60 && p[2] < 60;
    });
    return green;
  };
  // A new frame alone could belong to some other update, so the wait also asks for the colour.
  ASSERT_TRUE(seen.WaitUntil([&] { return seen.frames > framesBefore && canvasGreen(); }));
  // bytesBefore covers the first full picture, which makes it the yardstick: had that taken 80000
  // bytes, the change would have to stay under 10000.
  EXPECT_LT(session->VideoBytesReceived() - bytesBefore, bytesBefore / 8)
      << "only the changed tiles travel";
  const std::vector<uint8_t> after = Screen();
  session->ReadFrame([&](const uint8_t* bgra, int, int) { EXPECT_GE(PSNR(after, bgra), 30.0); });

  // Input reaches the X server: the pointer lands where the mapping says,
  // a held key shows in the keymap.
  ASSERT_FALSE(session->SendMouseMove(0.25, 0.5));
  // The X server does not signal Observed, so this polls until the pointer is within one pixel,
  // which allows for rounding. The move to (0.25, 0.5) should end at (320, 360).
  auto pointerAt = [&](int wantX, int wantY) {
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         std::chrono::steady_clock::now() < until;) {
      Window root, child;
      int rx = -1, ry = -1, wx, wy;
      unsigned int mask;
      XQueryPointer(x_, DefaultRootWindow(x_), &root, &child, &rx, &ry, &wx, &wy, &mask);
      if (std::abs(rx - wantX) <= 1 && std::abs(ry - wantY) <= 1) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  EXPECT_TRUE(pointerAt(kScreenW / 4, kScreenH / 2));
  const KeyCode a = XKeysymToKeycode(x_, XK_a);
  auto keyDown = [&](bool want) {
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         std::chrono::steady_clock::now() < until;) {
      char keys[32];
      XQueryKeymap(x_, keys);
      // The keymap has one bit per keycode, eight to a byte: keycode 38 would be bit 6 of byte 4.
      if (((keys[a / 8] >> (a % 8)) & 1) == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_FALSE(session->SendKey("KeyA", "down", false, false, false, false));
  EXPECT_TRUE(keyDown(true));
  ASSERT_FALSE(session->SendKey("KeyA", "up", false, false, false, false));
  EXPECT_TRUE(keyDown(false));

  // Pings come back as telemetry with a round-trip time.
  ASSERT_TRUE(seen.WaitUntil([&] { return seen.telemetry.has_value(); }));
  // A loopback round trip may be close to zero, so only a negative time is wrong.
  EXPECT_GE(seen.telemetry->RTTMs, 0);
  EXPECT_EQ(seen.telemetry->Preset, "hd");
  EXPECT_EQ(seen.telemetry->LocalCandidateType, "host");

  // A lighter preset gives a smaller canvas.
  ASSERT_FALSE(session->SetQuality("fluent"));
  ASSERT_TRUE(seen.WaitUntil([&] { return seen.lastFrameW > 0 && seen.lastFrameW < kScreenW; }));
  // 1280 * 0.85 = 1088. The wait above only asks for a narrower canvas, so a wrong scale fails
  // here at once instead of timing out.
  EXPECT_EQ(seen.lastFrameW, static_cast<int>(kScreenW * 0.85));

  // A second controller is refused while the first is there.
  Observed other;
  auto refused = Connect(other);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), ErrBusy().Message());

  // Closing the controller ends the host session; the next offer is taken.
  EXPECT_FALSE(session->Close());
  session.reset();
  bool idle = false;
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       !idle && std::chrono::steady_clock::now() < until;) {
    // The host notices the end of the connection on its own time. An offer sent before Busy turns
    // false could still be refused.
    idle = !peers_->Busy();
    if (!idle) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(idle) << "the host session did not end";
  // A fresh record, so frames of the first session cannot satisfy the wait below.
  Observed next;
  auto again = Connect(next);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_TRUE(next.WaitUntil([&] { return next.frames >= 1; }));
  EXPECT_FALSE((*again)->Close());
}

namespace fs = std::filesystem;

// Every file below root (relative path -> SHA-256 of its content) and
// every folder.
std::map<std::string, std::string> Digests(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    std::string relative = fs::relative(item.path(), root).string();
    if (item.is_directory()) {
      // No hex digest can equal this marker, so a comparison of two trees also notices a missing
      // empty folder.
      out[relative] = "<dir>";
      continue;
    }
    filetransfer::Sha256 digest;
    std::ifstream in(item.path(), std::ios::binary);
    std::vector<char> buffer(1 << 20);
    // The last, short read sets the fail state but still delivers bytes, which gcount catches. For
    // 1500000 bytes the reads give 1048576, then 451424, then 0, which ends the loop.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount()) {
      digest.Update(
          {reinterpret_cast<const uint8_t*>(buffer.data()), static_cast<size_t>(in.gcount())});
    }
    out[relative] = digest.HexFinal();
  }
  return out;
}

bool HoldsTemporaryFile(const fs::path& root) {
  // A transfer that ended early may never have created its folder; that counts as nothing left
  // behind, where the iterator would throw.
  if (!fs::exists(root)) return false;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.path().filename().string().starts_with(".velto-transfer-")) return true;
  }
  return false;
}

// The fixed seed gives the same content on every run. Random data has no repeating blocks, so a
// lost or swapped piece changes the digest.
void WriteRandom(const fs::path& path, size_t size, uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<uint64_t> block(1 << 17);
  std::ofstream out(path, std::ios::binary);
  // Writes blocks of 131072 * 8 bytes = 1 MiB and cuts the last one to what is still missing.
  for (size_t written = 0; written < size;) {
    for (uint64_t& v : block) v = gen();
    size_t n = std::min(size - written, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

// The transfers the controller reported, with waits on them.
struct FileProgressLog {
  std::mutex mu;
  std::condition_variable changed;
  // Only the newest report of each transfer is kept. A state that lasts for a single report can be
  // overwritten before a waiter sees it, so wait for conditions that stay true.
  std::map<std::string, FileProgress> latest;

  void Record(const FileProgress& p) {
    {
      std::lock_guard lock(mu);
      latest[p.TransferID] = p;
    }
    changed.notify_all();
  }
  std::optional<FileProgress> WaitFor(const std::string& id,
                                      const std::function<bool(const FileProgress&)>& pred) {
    std::unique_lock lock(mu);
    // The map is looked at before waiting, so a report that came before this call counts too. pred
    // runs with mu held.
    bool seen = changed.wait_for(lock, 4 * kPatience, [&] {
      auto it = latest.find(id);
      return it != latest.end() && pred(it->second);
    });
    if (!seen) return std::nullopt;
    return latest[id];
  }
};

TEST_F(SessionEndToEndTest, FilesTravelBothWaysVerifiedAndAnEndInTheMiddleLeavesNoPart) {
  filetransfer::testing::TempDir local;
  const fs::path tree = local / "上传";
  fs::create_directories(tree / "空文件夹");
  fs::create_directories(tree / "子目录");
  // Opening and closing creates a file of zero bytes, a transfer without any content.
  std::ofstream(tree / "空.txt").close();
  std::ofstream(tree / "子目录/说明.txt") << "你好，世界";
  // 100 MiB, large enough that the cancel and the disconnect below can hit a transfer still under
  // way.
  WriteRandom(tree / "大文件.bin", 100u << 20, 7);

  Observed seen;
  FileProgressLog progress;
  ControllerCallbacks callbacks = Watch(seen);
  callbacks.OnFileProgress = [&progress](const FileProgress& p) { progress.Record(p); };
  auto connected = ConnectDirect(base::Context(), server_->base(), kPIN, callbacks, opts_);
  ASSERT_TRUE(connected.ok()) << connected.error().Message();
  std::unique_ptr<ControllerSession> session = std::move(connected).value();
  ASSERT_TRUE(seen.WaitUntil([&] { return seen.hello.has_value(); }));

  // Up to a folder the controller names, then into the host's configured
  // folder when it leaves the choice to the host.
  const fs::path hostDir = hostFiles_ / "chosen";
  // SendFiles returns when the transfer is over, so the trees can be compared straight away.
  // PullFiles below returns only an ID, and its end has to be awaited through progress.
  ASSERT_FALSE(session->SendFiles(base::Context(), {tree.string()}, hostDir.string()));
  EXPECT_EQ(Digests(hostDir / "上传"), Digests(tree));
  ASSERT_FALSE(session->SendFiles(base::Context(), {(tree / "子目录/说明.txt").string()},
                                  "__ACTIVE_EXPLORER__"));
  EXPECT_TRUE(fs::exists(hostFiles_ / "inbox/说明.txt"));

  auto listing = session->ListFiles(base::Context(), (hostDir / "上传").string());
  ASSERT_TRUE(listing.ok()) << listing.error().Message();
  std::vector<std::string> names;
  for (const FileEntry& e : *listing) names.push_back(e.Name);
  // Folders come before files, and each group is in code point order: U+5B50 before U+7A7A, then
  // U+5927 before U+7A7A.
  EXPECT_EQ(names, (std::vector<std::string>{"子目录", "空文件夹", "大文件.bin", "空.txt"}));

  // And back down.
  auto pulled =
      session->PullFiles(base::Context(), (hostDir / "上传").string(), (local / "back").string());
  ASSERT_TRUE(pulled.ok()) << pulled.error().Message();
  auto done = progress.WaitFor(*pulled, [](const FileProgress& p) { return p.Done; });
  ASSERT_TRUE(done);
  // Done marks failed and cancelled transfers as well, so the error text decides whether this one
  // succeeded.
  EXPECT_EQ(done->Error, "");
  EXPECT_EQ(done->Percent, 100);
  EXPECT_EQ(Digests(local / "back/上传"), Digests(tree));

  // A pull cancelled by the controller in the middle.
  auto canceled = session->PullFiles(base::Context(), (hostDir / "上传/大文件.bin").string(),
                                     (local / "canceled").string());
  ASSERT_TRUE(canceled.ok());
  // Cancelling only once bytes have arrived makes sure there is a partial file to clean up.
  ASSERT_TRUE(progress.WaitFor(*canceled, [](const FileProgress& p) {
    return p.Direction == "receive" && p.SentBytes > 0;
  }));
  session->CancelFile(*canceled);
  auto ended = progress.WaitFor(*canceled, [](const FileProgress& p) { return p.Done; });
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->Error, "transfer canceled");
  EXPECT_FALSE(fs::exists(local / "canceled/大文件.bin"));
  EXPECT_FALSE(HoldsTemporaryFile(local / "canceled"));

  // The connection ends in the middle of a send: the host keeps nothing of
  // the file.
  std::promise<base::Error> result;
  // SendFiles blocks until the transfer ends, so it runs on its own thread while this one watches
  // the progress and closes the session under it.
  std::thread sender([&] {
    result.set_value(session->SendFiles(base::Context(), {(tree / "大文件.bin").string()},
                                        (hostFiles_ / "cut").string()));
  });
  bool midway = false;
  for (auto until = std::chrono::steady_clock::now() + 4 * kPatience;
       !midway && std::chrono::steady_clock::now() < until;) {
    std::lock_guard lock(progress.mu);
    for (const auto& [id, p] : progress.latest) {
      // Done rules out the finished uploads from above. More than 10 MiB of 100 means the host has
      // part of the file and most is still to come.
      if (p.Direction == "send" && !p.Done && p.SentBytes > (10 << 20)) midway = true;
    }
    if (!midway) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(midway);
  // Closing makes the blocked SendFiles return with an error; without that, join would wait for
  // the whole file.
  EXPECT_FALSE(session->Close());
  sender.join();
  EXPECT_TRUE(result.get_future().get());
  bool idle = false;
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       !idle && std::chrono::steady_clock::now() < until;) {
    // The host cleans up after the controller has gone, so its folder is examined only once the
    // session there has ended.
    idle = !peers_->Busy();
    if (!idle) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(idle);
  EXPECT_FALSE(fs::exists(hostFiles_ / "cut/大文件.bin"));
  EXPECT_FALSE(HoldsTemporaryFile(hostFiles_ / "cut"));
}

}  // namespace
}  // namespace velto::rtc
