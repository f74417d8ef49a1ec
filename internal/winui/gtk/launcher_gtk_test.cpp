// The launcher window on a private X server: its layout in both themes,
// sampled where the window's areas must be.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "internal/discovery/config/config.h"
#include "internal/testutil/xvfb.h"
#include "internal/winui/gtk/launcher_gtk.h"
#include "internal/winui/gtk/ui.h"

namespace velto::winui::gtk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

testutil::XvfbServer* UIDisplay() {
  static std::unique_ptr<testutil::XvfbServer> server = [] {
    auto s = testutil::XvfbServer::Start(1280, 800);
    if (s) {
      setenv("DISPLAY", s->display().c_str(), 1);
      if (!Init()) s.reset();
    }
    return s;
  }();
  return server.get();
}

bool SpinUntil(const std::function<bool()>& done, std::chrono::seconds patience = 60s) {
  const auto end = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

struct Pixel {
  int r, g, b;
};

class Shot {
 public:
  explicit Shot(GtkWidget* window) {
    GdkWindow* w = gtk_widget_get_window(window);
    if (w) {
      pixbuf_ =
          gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
    }
  }
  ~Shot() {
    if (pixbuf_) g_object_unref(pixbuf_);
  }
  bool ok() const { return pixbuf_ != nullptr; }
  int width() const { return gdk_pixbuf_get_width(pixbuf_); }
  int height() const { return gdk_pixbuf_get_height(pixbuf_); }
  Pixel at(int x, int y) const {
    const guchar* p = gdk_pixbuf_get_pixels(pixbuf_) + y * gdk_pixbuf_get_rowstride(pixbuf_) +
                      x * gdk_pixbuf_get_n_channels(pixbuf_);
    return {p[0], p[1], p[2]};
  }
  // For a person to look at: saved when VELTO_TEST_SCREENSHOTS names a folder.
  void Keep(const std::string& name) const {
    const char* dir = std::getenv("VELTO_TEST_SCREENSHOTS");
    if (dir && *dir)
      gdk_pixbuf_save(pixbuf_, (std::string(dir) + "/" + name).c_str(), "png", nullptr, nullptr);
  }

 private:
  GdkPixbuf* pixbuf_ = nullptr;
};

bool Near(Pixel p, Color want, int tolerance = 0) {
  const int r = (want >> 16) & 0xFF, g = (want >> 8) & 0xFF, b = want & 0xFF;
  return std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance &&
         std::abs(p.b - b) <= tolerance;
}

std::string Hex(Pixel p) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X%02X%02X", p.r, p.g, p.b);
  return text;
}

class LauncherWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!UIDisplay()) GTEST_SKIP() << "no X server for the UI";
    home_ = fs::temp_directory_path() / ("velto-launcher-" + std::to_string(getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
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
  services.post = [](std::function<void()> fn) { PostLater(std::move(fn)); };
  services.lanIPs = [] { return std::vector<std::string>{"192.168.7.20"}; };
  LauncherOptions options;
  options.Config = config_;
  GtkLauncher launcher(services, options, base::Context());
  GtkWidget* window = launcher.Widget();
  const int dpi = WindowDpi(window);
  auto px = [dpi](int units) { return Scale(units, dpi); };

  for (const Theme* theme : {&kDarkTheme, &kLightTheme}) {
    launcher.Model().setTheme(std::string(theme->name));
    struct Sample {
      const char* what;
      int x, y;
      Color color;
    };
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
      EXPECT_TRUE(Near(shot.at(px(s.x), px(s.y)), s.color, 2))
          << theme->name << " " << s.what << ": " << Hex(shot.at(px(s.x), px(s.y)));
    }
    // The target entry fills its backdrop with the input colour.
    EXPECT_TRUE(
        Near(shot.at(px(kTargetEditRect.x + 200), px(kTargetEditRect.y + 12)), theme->input, 2))
        << Hex(shot.at(px(kTargetEditRect.x + 200), px(kTargetEditRect.y + 12)));
  }
  launcher.CloseWindow();
  EXPECT_TRUE(launcher.Destroyed());
}

}  // namespace
}  // namespace velto::winui::gtk
