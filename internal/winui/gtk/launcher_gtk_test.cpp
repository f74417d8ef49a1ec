// The launcher window on a private X server: its layout in both themes,
// sampled where the window's areas must be.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/velto/velto_local_state.h"
#include "cmd/velto/velto_process.h"
#include "internal/discovery/config/config.h"
#include "internal/net/http/transfer.h"
#include "internal/testutil/xdotool.h"
#include "internal/testutil/xvfb.h"
#include "internal/winui/gtk/launcher_gtk.h"
#include "internal/winui/gtk/test_window_pixels.h"
#include "internal/winui/gtk/ui.h"

// Xlib last: its macros clash with other headers.
#include <gdk/gdkx.h>

#include "internal/testutil/x11/test_display.h"

namespace velto::winui::gtk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::Near;
using testing::Pixel;
using testing::Shot;
using testing::SpinUntil;
using testing::UIDisplay;

// Six digits and the terminator take 7 of the 8 bytes while the channels stay within 0 to 255;
// {45, 95, 139} gives "2D5F8B".
std::string Hex(Pixel p) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X%02X%02X", p.r, p.g, p.b);
  return text;
}

// Gives each test a scratch home and a configuration loaded from it. A skip in SetUp leaves home_
// empty, and gtest still calls TearDown, which is why the path is tested there before anything is
// removed.
class LauncherWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!UIDisplay()) GTEST_SKIP() << "no X server for the UI";
    // The process ID keeps test programs running side by side apart; remove_all clears what an
    // earlier process with the same ID may have left.
    home_ = fs::temp_directory_path() / ("velto-launcher-" + std::to_string(getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    // The environment must point into the scratch folder before LoadConfig runs, or the test could
    // pick up the user's own settings.
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "xdg").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    auto loaded = discovery::LoadConfig("");
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    config_ = *loaded;
  }
  void TearDown() override {
    if (!home_.empty()) fs::remove_all(home_);
  }

  fs::path home_;
  std::shared_ptr<discovery::Config> config_;
};

// The window's areas where the layout puts them, in both themes: the
// sidebar and its divider, the ID card, the primary connect button, the
// active tab, and the edit boxes' backdrops.
TEST_F(LauncherWindowTest, AreasSitWhereTheLayoutPutsThemInBothThemes) {
  LauncherServices services;
  // Work posted by the launcher runs in a later turn of the main loop, so its effects show only
  // while something such as SpinUntil turns that loop.
  services.post = [](std::function<void()> fn) { PostLater(std::move(fn)); };
  services.lanIPs = [] { return std::vector<std::string>{"192.168.7.20"}; };
  LauncherOptions options;
  options.Config = config_;
  GtkLauncher launcher(services, options, base::Context());
  GtkWidget* window = launcher.Widget();
  const int dpi = WindowDpi(window);
  // Sample points and edit rectangles are in layout units; px turns them into pixels of this
  // window's DPI before a screenshot is read.
  auto px = [dpi](int units) { return Scale(units, dpi); };

  // Both themes run on the same window, so the light round also proves that a theme change
  // repaints areas already drawn dark.
  for (const Theme* theme : {&kDarkTheme, &kLightTheme}) {
    launcher.Model().setTheme(std::string(theme->name));
    struct Sample {
      const char* what;
      int x, y;
      Color color;
    };
    // The wait below takes the connect button's colour from samples[4], so that entry must keep
    // its place when samples are added or moved.
    const Sample samples[] = {
        {"sidebar", 8, 300, theme->sidebar},
        {"divider", 255, 300, theme->border},
        {"page", 270, 300, theme->background},
        {"ID card", 30, 188, theme->card},
        {"connect button", 290, 250, theme->name == "light" ? theme->selection : theme->accent},
        {"active tab", 295, 32, theme->selection},
        {"other tab", 740, 32, theme->card},
        {"recent header gap", 760, 296, theme->background},
    };
    // Painting happens in later loop turns, so a single early shot could still show the previous
    // theme. The width is checked before any point is read. The entry is sampled too because it is
    // a GTK widget with its own styling, apart from the painted area.
    ASSERT_TRUE(SpinUntil([&] {
      Shot shot(window);
      return shot.ok() && shot.width() >= px(kLauncherWidth) &&
             Near(shot.at(px(8), px(300)), theme->sidebar) &&
             Near(shot.at(px(290), px(250)), samples[4].color) &&
             Near(shot.at(px(kTargetEditRect.x + 200), px(kTargetEditRect.y + 12)), theme->input,
                  2);
    })) << "the window never showed the "
        << theme->name << " theme";
    Shot shot(window);
    shot.Keep(std::string("launcher-") + std::string(theme->name) + ".png");
    for (const Sample& s : samples) {
      // EXPECT rather than ASSERT lets one run report every area that is off, each with the colour
      // found there.
      EXPECT_TRUE(Near(shot.at(px(s.x), px(s.y)), s.color, 2))
          << theme->name << " " << s.what << ": " << Hex(shot.at(px(s.x), px(s.y)));
    }
    // The target entry fills its backdrop with the input colour.
    EXPECT_TRUE(
        Near(shot.at(px(kTargetEditRect.x + 200), px(kTargetEditRect.y + 12)), theme->input, 2))
        << Hex(shot.at(px(kTargetEditRect.x + 200), px(kTargetEditRect.y + 12)));
  }
  launcher.CloseWindow();
  // No loop turn lies between the two calls: CloseWindow must have destroyed the window by the
  // time it returns.
  EXPECT_TRUE(launcher.Destroyed());
}

// ---- The program as a person meets it ----

using app::testing::FreePort;
using app::testing::LocalState;
using app::testing::VeltoProcess;
using testutil::ClickAt;
using testutil::Keys;
using testutil::WaitForWindow;
using testutil::XDoTool;
using Json = nlohmann::json;

// Anchored at both ends so that a remote window, whose title goes on with " · " and a nine-digit
// ID, is not taken for the launcher.
constexpr const char* kLauncherTitle = "^Velto 2\\.0$";
constexpr const char* kConnectedTitle = "^Velto · [0-9]{9} · ";
// Fills the host's whole screen, so finding this colour in a remote tab shows that the host's
// picture arrived.
constexpr Color kHostScreen = 0x2D5F8B;

// xdotool types into whatever has the focus, so --sync waits for the focus to arrive first, and a
// failed focus sends no keys. The text goes in as one bare word, as the callers' ID and PIN are.
bool Type(const std::string& display, const std::string& window, const std::string& text) {
  return XDoTool(display, "windowfocus --sync " + window) &&
         XDoTool(display, "type --delay 40 " + text);
}

// A window of another program on another X server, as its pixels stand.
class ForeignShot {
 public:
  // Any failure leaves pixbuf_ null, and callers test for that and try again. The window ID is
  // parsed with stoul, which throws on an empty string, so callers first assert that the window
  // was found.
  ForeignShot(const std::string& display, const std::string& window) {
    display_ = gdk_display_open(display.c_str());
    if (!display_) return;
    GdkWindow* w = gdk_x11_window_foreign_new_for_display(display_, std::stoul(window));
    if (!w) return;
    pixbuf_ =
        gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
    // The pixbuf holds its own copy of the pixels, so the wrapper for the foreign window can go at
    // once.
    g_object_unref(w);
  }
  ~ForeignShot() {
    if (pixbuf_) g_object_unref(pixbuf_);
    if (display_) gdk_display_close(display_);
  }
  // Borrowed: the picture is freed with this object, so it must not be used after the shot leaves
  // its scope.
  GdkPixbuf* pixbuf() const { return pixbuf_; }

 private:
  GdkDisplay* display_ = nullptr;
  GdkPixbuf* pixbuf_ = nullptr;
};

// Rows may be padded, so the row offset comes from the rowstride, not from width times channels.
// With 3 channels and a rowstride of 1952, pixel (2, 1) starts at byte 1952 + 6 = 1958. x and y
// must lie inside the picture.
Pixel PixelOf(GdkPixbuf* pixbuf, int x, int y) {
  const guchar* p = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
                    x * gdk_pixbuf_get_n_channels(pixbuf);
  return {p[0], p[1], p[2]};
}

// The share of pixels in r (pixels) that differ between two pictures by more
// than a little.
double Differing(GdkPixbuf* a, GdkPixbuf* b, const Rect& r) {
  // The three channel differences are summed: 8 on each channel makes 24 and still counts as
  // equal, 25 counts as differing. r must have an area and lie inside both pictures.
  int differing = 0;
  for (int y = r.y; y < r.y + r.h; ++y) {
    for (int x = r.x; x < r.x + r.w; ++x) {
      const Pixel p = PixelOf(a, x, y), q = PixelOf(b, x, y);
      if (std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b) > 24) ++differing;
    }
  }
  return static_cast<double>(differing) / (r.w * r.h);
}

void KeepPicture(GdkPixbuf* pixbuf, const std::string& name) {
  const char* dir = std::getenv("VELTO_TEST_SCREENSHOTS");
  if (dir && *dir && pixbuf) {
    // The first nullptr discards the save error, since a picture that cannot be kept must not fail
    // a test; the second ends the option list.
    gdk_pixbuf_save(pixbuf, (std::string(dir) + "/" + name).c_str(), "png", nullptr, nullptr);
  }
}

// A file that cannot be opened gives an empty string, which the JSON readers below treat as not
// ready yet.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A headless host on a screen of its own and the program in window mode on
// another: two machines, as far as their desktops go.
class LauncherProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!UIDisplay()) GTEST_SKIP() << "no X server for the UI";
    if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
    std::string why;
    hostScreen_ = testutil::TestDisplay::Start(800, 600, &why);
    if (!hostScreen_) GTEST_SKIP() << "no X server for the host: " << why;
    // Painted before the host starts, so its first captured frame can already carry the colour.
    hostScreen_->Fill(0, 0, 800, 600, kHostScreen);
    windowScreen_ = testutil::XvfbServer::Start(1280, 800, {}, &why);
    if (!windowScreen_) GTEST_SKIP() << "no X server for the window: " << why;
    const std::string tag = std::to_string(getpid());
    hostHome_ = fs::temp_directory_path() / ("velto-launcher-host-" + tag);
    home_ = fs::temp_directory_path() / ("velto-launcher-window-" + tag);
    for (const fs::path& dir : {hostHome_, home_}) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
    // The folder must exist before StartWindowMode, because an ofstream creates the configuration
    // file but no directories.
    fs::create_directories(Folder());
  }
  // The processes are let go before their folders are removed. The error_code overload keeps a
  // failed removal from throwing out of the teardown.
  void TearDown() override {
    window_.reset();
    host_.reset();
    std::error_code ignored;
    fs::remove_all(home_, ignored);
    fs::remove_all(hostHome_, ignored);
  }

  fs::path Folder() const { return home_ / "appdata" / "Velto"; }
  std::string Log() const { return ReadText(Folder() / "velto.log"); }
  const std::string& Screen() const { return windowScreen_->display(); }

  // Starts the host; its device ID and PIN from its local state.
  void StartHost() {
    hostPort_ = FreePort();
    host_ = std::make_unique<VeltoProcess>(
        std::vector<std::string>{"-headless", "-port", std::to_string(hostPort_),
                                 "-signal-server="},
        hostHome_, hostScreen_->name());
    // The state is asked for only after this line appears, when the port is announced. The newline
    // ends the number, so port 4000 does not match a line about 40001.
    ASSERT_TRUE(host_->WaitForOutput("HTTP signaling :" + std::to_string(hostPort_) + "\n"))
        << host_->output();
    const Json state = LocalState(hostPort_);
    hostId_ = state.value("deviceId", "");
    hostPIN_ = state.value("pin", "");
    // A key absent from the state yields an empty string, so this check also catches a reply
    // without a PIN.
    ASSERT_EQ(hostPIN_.size(), 6u) << state.dump();
  }

  // The program in window mode with a configuration of extra settings.
  std::string StartWindowMode(const Json& extra = Json::object(),
                              std::vector<std::string> args = {}) {
    Json config = {{"deviceId", "111222333"}, {"signalServer", ""}};
    // update overwrites keys of the same name, so a test can replace the default ID or server as
    // well as add settings.
    config.update(extra);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // program starts and reads it.
    std::ofstream(Folder() / "config.json") << config.dump();
    windowPort_ = FreePort();
    args.insert(args.begin(), {"-port", std::to_string(windowPort_)});
    window_ = std::make_unique<VeltoProcess>(args, home_, Screen(),
                                             std::vector<std::string>{"LANG=C.UTF-8"});
    // Returns the window's ID as text, or an empty string when no launcher appeared, which the
    // tests assert on together with the log.
    return WaitForWindow(Screen(), kLauncherTitle);
  }

  std::unique_ptr<testutil::TestDisplay> hostScreen_;
  std::unique_ptr<testutil::XvfbServer> windowScreen_;
  fs::path hostHome_, home_;
  int hostPort_ = 0, windowPort_ = 0;
  std::string hostId_, hostPIN_;
  std::unique_ptr<VeltoProcess> host_, window_;
};

// Runs the whole path of a first connection: the launcher's own ID and PIN are compared as pixels,
// then the host's are typed in, its screen is looked for in the new window, and the saved device
// entry is read back.
TEST_F(LauncherProcessTest, ShowsItsStatesIDAndPINAndATypedLANDeviceIDOpensTheHostsScreen) {
  StartHost();
  const std::string launcher = StartWindowMode();
  ASSERT_FALSE(launcher.empty()) << Log();
  const Json state = LocalState(windowPort_);
  const std::string id = state.value("deviceId", ""), pin = state.value("pin", "");
  ASSERT_EQ(pin.size(), 6u) << state.dump();

  // What the launcher must show, drawn here from the same ID and PIN.
  setenv("HOME", home_.c_str(), 1);
  // This changes the test's own environment; the program under test is already running and keeps
  // the one it started with.
  setenv("XDG_CONFIG_HOME", (home_ / "expected").c_str(), 1);
  fs::create_directories(home_ / "expected" / "Velto");
  std::ofstream(home_ / "expected" / "Velto" / "config.json") << Json{{"deviceId", id}}.dump();
  auto expectedConfig = discovery::LoadConfig("");
  ASSERT_TRUE(expectedConfig.ok()) << expectedConfig.error().Message();
  // SetPIN returns an error that is true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE((*expectedConfig)->SetPIN(pin));
  LauncherServices services;
  services.post = [](std::function<void()> fn) { PostLater(std::move(fn)); };
  LauncherOptions options;
  options.Config = *expectedConfig;
  GtkLauncher expected(services, options, base::Context());
  // These boxes are used as pixels without scaling, so both windows are compared at one pixel per
  // layout unit. The 1% limit allows 93 of the 9360 pixels in the ID box to differ and 36 of the
  // 3672 in the PIN box.
  const Rect idBox{24, 151, 208, 45}, pinBox{24, 239, 108, 34};
  // The reference picture must wait until this window is painted, or the program would be compared
  // with a blank one.
  ASSERT_TRUE(SpinUntil([&] {
    Shot shot(expected.Widget());
    return shot.ok() && shot.width() >= kLauncherWidth &&
           Near(shot.at(8, 300), CurrentTheme().sidebar);
  }));
  GdkWindow* own = gtk_widget_get_window(expected.Widget());
  GdkPixbuf* want = gdk_pixbuf_get_from_window(own, 0, 0, kLauncherWidth, kLauncherHeight);
  ASSERT_TRUE(want);
  bool same = false;
  SpinUntil(
      [&] {
        ForeignShot shown(Screen(), launcher);
        // The program may not have mapped or painted its window fully yet; a narrow or failed shot
        // counts as another try, which also keeps the comparison within the picture's width.
        if (!shown.pixbuf() || gdk_pixbuf_get_width(shown.pixbuf()) < kLauncherWidth) return false;
        same = Differing(shown.pixbuf(), want, idBox) < 0.01 &&
               Differing(shown.pixbuf(), want, pinBox) < 0.01;
        if (same) KeepPicture(shown.pixbuf(), "launcher-process.png");
        return same;
      },
      30s);
  EXPECT_TRUE(same) << "the launcher does not show ID " << id << " and PIN " << pin;
  g_object_unref(want);
  expected.CloseWindow();

  // The host's device ID and PIN typed in: found on the LAN, its screen in
  // a remote tab.
  ASSERT_TRUE(ClickAt(Screen(), launcher, 400, 124));
  // Type focuses the top-level window; the click before it chose the entry that receives the keys.
  ASSERT_TRUE(Type(Screen(), launcher, hostId_));
  ASSERT_TRUE(ClickAt(Screen(), launcher, 400, 190));
  ASSERT_TRUE(Type(Screen(), launcher, hostPIN_));
  ASSERT_TRUE(Keys(Screen(), launcher, "Return"));
  const std::string remote = WaitForWindow(Screen(), kConnectedTitle);
  ASSERT_FALSE(remote.empty()) << Log() << host_->output();
  bool shows = false;
  SpinUntil(
      [&] {
        ForeignShot shot(Screen(), remote);
        if (!shot.pixbuf()) return false;
        const int w = gdk_pixbuf_get_width(shot.pixbuf()), h = gdk_pixbuf_get_height(shot.pixbuf());
        // One point 20 pixels below the centre: in a 1280 by 720 window that is (640, 380). The
        // tolerance of 24 leaves room for colour shifts on the way from the host's screen.
        shows = Near(PixelOf(shot.pixbuf(), w / 2, h / 2 + 20), kHostScreen, 24);
        if (shows) KeepPicture(shot.pixbuf(), "launcher-remote-tab.png");
        return shows;
      },
      60s);
  EXPECT_TRUE(shows) << "the remote tab never showed the host's screen";

  // Recorded as reached by its ID, with its PIN kept for next time.
  bool recorded = false;
  SpinUntil(
      [&] {
        // The program may be writing the file at this moment. With exceptions off, half-written
        // text comes back as discarded and is read again on the next try.
        const Json config = Json::parse(ReadText(Folder() / "config.json"), nullptr, false);
        if (config.is_discarded()) return false;
        for (const Json& device : config.value("devices", Json::array())) {
          recorded = recorded || (device.value("deviceId", "") == hostId_ &&
                                  device.value("mode", "") == "signal");
        }
        return recorded;
      },
      30s);
  EXPECT_TRUE(recorded) << ReadText(Folder() / "config.json");
  // An interrupt must end the program in order, with status 0, not kill it.
  window_->Signal(SIGINT);
  EXPECT_EQ(window_->Wait(60s), 0) << Log();
}

// One launcher answers three connections in turn, so the cases also show that a refusal or a
// timeout does not stop it from asking again.
TEST_F(LauncherProcessTest, AStrangersConnectionWaitsForTheLocalUsersAnswer) {
  const std::string launcher = StartWindowMode({{"accessPolicy", "manual_confirm_non_same"}});
  ASSERT_FALSE(launcher.empty()) << Log();
  const std::string pin = LocalState(windowPort_).value("pin", "");
  ASSERT_EQ(pin.size(), 6u);
  auto probe = [&] {
    // The probe sends the right PIN, so a refusal can come only from the answer to the question,
    // not from a wrong password.
    return std::make_unique<VeltoProcess>(
        std::vector<std::string>{"-target", "127.0.0.1:" + std::to_string(windowPort_), "-pin", pin,
                                 "-seconds", "2"},
        hostHome_, "", std::vector<std::string>{}, VELTO_PROBE_BINARY);
  };
  struct Case {
    const char* what;
    const char* keys;  // nothing: let the question time out
    int status;
  };
  // status is the probe's exit code: 0 when let in, 1 when refused. A question that nobody answers
  // must end like a denial.
  const Case cases[] = {{"allow", "Return", 0}, {"deny", "Escape", 1}, {"timeout", nullptr, 1}};
  for (const Case& c : cases) {
    auto controller = probe();
    const std::string question = WaitForWindow(Screen(), "^远程连接请求$");
    ASSERT_FALSE(question.empty()) << c.what << "\n" << Log() << controller->output();
    if (c.keys) {
      ASSERT_TRUE(Keys(Screen(), question, c.keys)) << c.what;
    }
    // The 90 seconds must outlast the question's own time limit, or the timeout case would fail
    // while the question is still open.
    EXPECT_EQ(controller->Wait(std::chrono::seconds(90)), c.status) << c.what << "\n"
                                                                    << controller->output();
    if (c.status != 0) {
      EXPECT_NE(controller->output().find("被控端拒绝了本次连接"), std::string::npos)
          << c.what << "\n"
          << controller->output();
    }
    // The question is gone before the next one comes.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Ends when a one-second search finds no question, or after 30 seconds. Without this wait the
    // next case could find the old window and send its key there.
    while (!WaitForWindow(Screen(), "^远程连接请求$", 1s).empty() &&
           std::chrono::steady_clock::now() < deadline) {
    }
  }
  window_->Signal(SIGINT);
  EXPECT_EQ(window_->Wait(60s), 0) << Log();
}

TEST_F(LauncherProcessTest, ASecondStartHandsItsTargetToTheRunningLauncher) {
  StartHost();
  // The PIN is stored under the host's ID beforehand because the second start passes only the ID
  // and nobody types a PIN.
  const std::string launcher = StartWindowMode({{"savedTargetPINs", {{hostId_, hostPIN_}}}});
  ASSERT_FALSE(launcher.empty()) << Log();
  // Shares the first program's home and screen, through which it can find the running launcher,
  // but takes a port of its own.
  VeltoProcess second({"-port", std::to_string(FreePort()), "-connect", hostId_}, home_, Screen(),
                      {"LANG=C.UTF-8"});
  // The second program must exit by itself with status 0. It is gone before the connected window
  // is looked for, so that window belongs to the launcher already running.
  EXPECT_EQ(second.Wait(std::chrono::seconds(60)), 0) << second.output();
  EXPECT_FALSE(WaitForWindow(Screen(), kConnectedTitle).empty()) << Log();
  window_->Signal(SIGINT);
  EXPECT_EQ(window_->Wait(60s), 0) << Log();
}

}  // namespace
}  // namespace velto::winui::gtk
