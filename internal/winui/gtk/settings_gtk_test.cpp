// The settings and preferences dialogs on private X servers, driven with
// real key presses and clicks: in this process over a launcher of its own,
// and in the program in window mode next to a headless host.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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
#include "internal/winui/gtk/preferences_gtk.h"
#include "internal/winui/gtk/settings_gtk.h"
#include "internal/winui/gtk/test_window_pixels.h"
#include "internal/winui/gtk/ui.h"

// Xlib last: its macros clash with other headers.
#include <gdk/gdkx.h>

#include "internal/testutil/x11/test_display.h"

namespace velto::winui::gtk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::Near;
using testing::Pixel;
using testing::Shot;
using testing::SpinUntil;
using testing::UIDisplay;
using testutil::WaitForWindow;
using testutil::XDoTool;

// xdotool runs, one after the other (a key list ends a command line).
bool XDoTools(const std::string& display, const std::vector<std::string>& commands) {
  for (const std::string& args : commands) {
    if (!XDoTool(display, args)) return false;
  }
  return true;
}

// xdotool against this process's own windows: it runs on a thread while the
// loop here keeps drawing and taking the input.
bool Drive(const std::vector<std::string>& commands) {
  std::atomic<bool> finished = false;
  bool ok = false;
  std::thread run([&] {
    ok = XDoTools(UIDisplay()->display(), commands);
    finished = true;
  });
  SpinUntil([&] { return finished.load(); }, 120s);
  run.join();
  // What the keys and clicks did is handled before the caller looks.
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  return ok;
}

std::string Xid(GtkWidget* window) {
  return std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(window)));
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Whether some pixel of r (layout units at dpi) is close to colour: a line
// of text in that colour is drawn there.
bool Shows(const Shot& shot, const Rect& r, int dpi, Color color) {
  const Rect px = ScaleRect(r, dpi);
  for (int y = px.y; y < px.y + px.h && y < shot.height(); ++y) {
    for (int x = px.x; x < px.x + px.w && x < shot.width(); ++x) {
      if (Near(shot.at(x, y), color, 24)) return true;
    }
  }
  return false;
}

class DialogShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!UIDisplay()) GTEST_SKIP() << "no X server for the UI";
    if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
    home_ = fs::temp_directory_path() / ("velto-settings-" + std::to_string(getpid()));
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
    if (GtkWidget* open = SettingsWindow()) gtk_widget_destroy(open);
    ApplyTheme("dark");
    g_object_set(gtk_settings_get_default(), "gtk-xft-dpi", 96 * 1024, nullptr);
    // A closed launcher quits the main loop, and nested loops do not run
    // while quitting: the main loop's run, which returns at once, ends it.
    if (QuitRequested()) RunMain();
    if (!home_.empty()) fs::remove_all(home_);
  }

  fs::path home_;
  std::shared_ptr<discovery::Config> config_;
};

// What is typed into the settings dialog and confirmed with Enter: a value
// the store refuses stays in the open dialog with the store's text under the
// edit box; a value it takes closes the dialog, trimmed. The owner takes no
// input while the dialog is open.
TEST_F(DialogShellTest, SettingsDialogShowsTheStoresRefusalOrSavesAndCloses) {
  GtkWidget* owner = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(owner), 600, 400);
  gtk_widget_show_all(owner);
  struct Case {
    const char* what;
    SettingsKind kind;
    const char* typed;
    const char* refusal;  // the store's text, or null when it is saved
    const char* stored;   // what the store holds afterwards
  };
  const Case cases[] = {
      {"short PIN", SettingsKind::PIN, "123", "PIN must contain six digits", nullptr},
      {"letters never reach the PIN box", SettingsKind::PIN, "12ab34",
       "PIN must contain six digits", nullptr},
      {"server without ws scheme", SettingsKind::SignalServer, "http://127.0.0.1:9",
       "signalServer must be a ws:// or wss:// URL without credentials or fragment", nullptr},
      {"six digits", SettingsKind::PIN, "482913", nullptr, "482913"},
      {"server trimmed", SettingsKind::SignalServer, "  ws://127.0.0.1:9/ws  ", nullptr,
       "ws://127.0.0.1:9/ws"},
      {"empty server is LAN only", SettingsKind::SignalServer, "", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(OpenSettings(config_, c.kind, GTK_WINDOW(owner)));
    GtkWidget* dialog = SettingsWindow();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(SpinUntil([&] { return gtk_widget_get_mapped(dialog); }));
    EXPECT_FALSE(gtk_widget_get_sensitive(owner));
    // Either kind of a second call only brings the open one forward.
    ASSERT_FALSE(OpenSettings(config_, SettingsKind::PIN, GTK_WINDOW(owner)));
    ASSERT_FALSE(OpenSettings(config_, SettingsKind::SignalServer, GTK_WINDOW(owner)));
    EXPECT_EQ(SettingsWindow(), dialog);
    EXPECT_EQ(OpenSettingsDialog()->Kind(), c.kind);

    std::vector<std::string> steps{"windowfocus --sync " + Xid(dialog),
                                   "key --delay 50 ctrl+a BackSpace"};
    if (*c.typed) steps.push_back("type --delay 40 " + Quoted(c.typed));
    steps.push_back("key Return");
    ASSERT_TRUE(Drive(steps));
    if (c.refusal) {
      ASSERT_TRUE(SpinUntil([&] { return OpenSettingsDialog()->ErrorText() == c.refusal; }, 30s))
          << OpenSettingsDialog()->ErrorText();
      bool shown = false;
      SpinUntil(
          [&] {
            Shot shot(dialog);
            shown = shot.ok() &&
                    Shows(shot, Rect{24, 106, 392, 32}, WindowDpi(dialog), CurrentTheme().error);
            return shown;
          },
          30s);
      EXPECT_TRUE(shown) << "no error text under the edit box";
      EXPECT_EQ(SettingsWindow(), dialog);
      EXPECT_FALSE(gtk_widget_get_sensitive(owner));
      ASSERT_TRUE(Drive({"windowfocus --sync " + Xid(dialog), "key Escape"}));
    }
    ASSERT_TRUE(SpinUntil([] { return SettingsWindow() == nullptr; }, 30s));
    EXPECT_TRUE(gtk_widget_get_sensitive(owner));
    if (c.stored) {
      EXPECT_EQ(c.kind == SettingsKind::PIN ? config_->PIN() : config_->Snapshot().signalServer,
                c.stored);
    }
  }
  gtk_widget_destroy(owner);
}

// Tab moves the drawn focus ring over "保存" and "取消"; Enter on "取消"
// closes without saving, Space on "保存" saves.
TEST_F(DialogShellTest, SettingsDialogButtonsTakeTheKeyboardFocus) {
  const std::string before = config_->PIN();
  struct Case {
    const char* keys;  // after typing a valid PIN
    bool saved;
  };
  const Case cases[] = {{"Tab Tab Return", false}, {"Tab space", true}, {"Escape", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    ASSERT_FALSE(OpenSettings(config_, SettingsKind::PIN, nullptr));
    GtkWidget* dialog = SettingsWindow();
    ASSERT_TRUE(SpinUntil([&] { return gtk_widget_get_mapped(dialog); }));
    ASSERT_TRUE(Drive({"windowfocus --sync " + Xid(dialog), "key --delay 50 ctrl+a BackSpace",
                       "type --delay 40 777111", std::string("key --delay 80 ") + c.keys}));
    ASSERT_TRUE(SpinUntil([] { return SettingsWindow() == nullptr; }, 30s));
    EXPECT_EQ(config_->PIN(), c.saved ? "777111" : before);
    if (c.saved) {
      ASSERT_FALSE(config_->SetPIN(before));
    }
  }
}

// One step of a preferences dialog driven from outside: xdotool commands
// ("{w}" stands for the dialog's window), then a wait until done holds.
struct Step {
  std::vector<std::string> commands;
  std::function<bool(Preferences&)> done;
};

// Runs the preferences dialog over launcher and plays steps on it, each
// after the one before is done (xdotool on a thread; the dialog's own loop
// handles the input). When every step is done, or after two minutes, look
// runs and the dialog is closed unless a step ended it. Returns whether it
// was saved; played tells whether every step's commands ran.
bool RunDriven(GtkLauncher& launcher, const std::shared_ptr<discovery::Config>& config,
               const std::vector<Step>& steps,
               const std::function<void(Preferences&, GtkWidget*)>& look, bool* played) {
  struct Player {
    const std::vector<Step>* steps = nullptr;
    const std::function<void(Preferences&, GtkWidget*)>* look = nullptr;
    Preferences* preferences = nullptr;
    GtkWidget* window = nullptr;
    std::string xid;
    size_t next = 0;
    bool started = false;  // the next step's commands
    std::thread xdotool;
    std::atomic<bool> running = false;
    std::atomic<bool> failed = false;
    bool active = false;
    std::chrono::steady_clock::time_point deadline;
  } player;
  player.steps = &steps;
  player.look = &look;
  player.deadline = std::chrono::steady_clock::now() + 120s;
  guint source = 0;
  const bool saved = RunPreferences(
      config, launcher.Model(), GTK_WINDOW(launcher.Widget()),
      [&](Preferences& preferences, GtkWidget* window) {
        player.preferences = &preferences;
        player.window = window;
        player.xid = Xid(window);
        player.active = true;
        source = g_timeout_add(
            50,
            +[](gpointer data) -> gboolean {
              auto* p = static_cast<Player*>(data);
              if (p->running) return G_SOURCE_CONTINUE;
              if (p->xdotool.joinable()) p->xdotool.join();
              const bool late = std::chrono::steady_clock::now() > p->deadline;
              while (!late && !p->failed && p->next < p->steps->size()) {
                const Step& step = (*p->steps)[p->next];
                if (!p->started) {
                  p->started = true;
                  std::vector<std::string> commands;
                  for (std::string command : step.commands) {
                    for (size_t at; (at = command.find("{w}")) != std::string::npos;) {
                      command.replace(at, 3, p->xid);
                    }
                    commands.push_back(std::move(command));
                  }
                  p->running = true;
                  p->xdotool = std::thread([p, commands] {
                    if (!XDoTools(UIDisplay()->display(), commands)) p->failed = true;
                    p->running = false;
                  });
                  return G_SOURCE_CONTINUE;
                }
                if (step.done && !step.done(*p->preferences)) return G_SOURCE_CONTINUE;
                ++p->next;
                p->started = false;
              }
              (*p->look)(*p->preferences, p->window);
              if (!p->preferences->Window().Done()) p->preferences->Window().Close(false);
              p->active = false;
              return G_SOURCE_REMOVE;
            },
            &player);
      });
  if (player.xdotool.joinable()) player.xdotool.join();
  if (player.active) g_source_remove(source);
  // A last step may end the dialog before its wait is seen.
  *played = !player.failed &&
            (player.next == steps.size() || (player.next + 1 == steps.size() && player.started));
  return saved;
}

// Preferences over a launcher of this process. A folder that is not
// absolute, typed into the folder box, is refused with the status text and
// nothing is written; a check box, a page switch and a radio button clicked
// reach the store through "保存".
TEST_F(DialogShellTest, PreferencesRefuseARelativeFolderAndSaveWhatWasClicked) {
  LauncherServices services;
  services.post = [](std::function<void()> fn) { PostLater(std::move(fn)); };
  LauncherOptions options;
  options.Config = config_;
  GtkLauncher launcher(services, options, base::Context());
  const discovery::ConfigData before = config_->Snapshot();
  const std::string save = "mousemove --window {w} 404 479 click 1";

  std::string status;
  bool statusShown = false;
  bool played = false;
  bool saved = RunDriven(
      launcher, config_,
      {{{"windowfocus --sync {w}", "mousemove --window {w} 200 300 click 1",
         "key --delay 50 ctrl+a BackSpace", "type --delay 40 files"},
        [](Preferences& p) { return p.Window().Text(kPrefFolder) == "files"; }},
       {{save}, [](Preferences& p) { return !p.Window().Text(kPrefStatus).empty(); }}},
      [&](Preferences& p, GtkWidget* window) {
        Dialog& d = p.Window();
        status = d.Text(kPrefStatus);
        Shot shot(window);
        shot.Keep("preferences-refused.png");
        statusShown = shot.ok() && Shows(shot, d.Control(kPrefStatus)->bounds, WindowDpi(window),
                                         CurrentTheme().dialogText);
      },
      &played);
  EXPECT_TRUE(played);
  EXPECT_FALSE(saved);
  EXPECT_EQ(status, kFolderNotAbsoluteText);
  EXPECT_TRUE(statusShown) << "the status line shows nothing";
  EXPECT_EQ(config_->Snapshot().fileTransferDir, before.fileTransferDir);
  EXPECT_FALSE(fs::exists(fs::current_path() / "files"));

  // "防止电脑休眠", then "安全设置" and "不允许任何连接", then "保存".
  const bool preventSleep = before.preventSleep;
  saved = RunDriven(
      launcher, config_,
      {{{"windowfocus --sync {w}", "mousemove --window {w} 40 132 click 1"},
        [&](Preferences& p) { return p.Window().Checked(kPrefPreventSleep) != preventSleep; }},
       {{"mousemove --window {w} 440 35 click 1"}, [](Preferences& p) { return p.Page() == 1; }},
       // The page's radio buttons are placed by the loop after the switch.
       {{"sleep 0.5", "mousemove --window {w} 40 182 click 1"},
        [](Preferences& p) { return p.Pending().accessPolicy == "deny_all"; }},
       {{save}, nullptr}},
      [](Preferences&, GtkWidget*) {}, &played);
  EXPECT_TRUE(played);
  EXPECT_TRUE(saved);
  const discovery::ConfigData after = config_->Snapshot();
  EXPECT_EQ(after.preventSleep, !preventSleep);
  EXPECT_EQ(after.accessPolicy, "deny_all");
  EXPECT_EQ(after.authMode, before.authMode);
  EXPECT_EQ(after.fileTransferDir, before.fileTransferDir);
  EXPECT_TRUE(fs::is_directory(after.fileTransferDir));
  launcher.CloseWindow();
}

// Every dialog and page in both themes and at one and a half times the DPI,
// sampled where its parts must be: the background, the edit backdrop, the
// primary button, the highlighted page button. With VELTO_TEST_SCREENSHOTS
// set, each is kept for a person.
TEST_F(DialogShellTest, EveryDialogAndPageIsDrawnInBothThemesAndAtTwoDpis) {
  LauncherServices services;
  services.post = [](std::function<void()> fn) { PostLater(std::move(fn)); };
  LauncherOptions options;
  options.Config = config_;
  GtkLauncher launcher(services, options, base::Context());
  struct Look {
    int dpi;
    const Theme* theme;
  };
  const Look looks[] = {{96, &kDarkTheme}, {96, &kLightTheme}, {144, &kLightTheme}};
  for (const Look& variant : looks) {
    const int fontDpi = variant.dpi;
    const Theme* theme = variant.theme;
    g_object_set(gtk_settings_get_default(), "gtk-xft-dpi", fontDpi * 1024, nullptr);
    const std::string name(theme->name);
    const std::string suffix = name + (fontDpi == 96 ? "" : "-" + std::to_string(fontDpi));
    SCOPED_TRACE(suffix);
    launcher.Model().setTheme(name);
    const Color primary = name == "light" ? theme->selection : theme->accent;
    for (SettingsKind kind : {SettingsKind::PIN, SettingsKind::SignalServer}) {
      ASSERT_FALSE(OpenSettings(config_, kind, GTK_WINDOW(launcher.Widget())));
      GtkWidget* dialog = SettingsWindow();
      const int dpi = WindowDpi(dialog);
      EXPECT_EQ(dpi, fontDpi);
      auto at = [&](const Shot& shot, int x, int y) {
        return shot.at(Scale(x, dpi), Scale(y, dpi));
      };
      // The screen under a new window still shows the one closed before.
      bool drawn = false;
      g_signal_connect_after(dialog, "draw",
                             G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer flag) -> gboolean {
                               *static_cast<bool*>(flag) = true;
                               return FALSE;
                             }),
                             &drawn);
      ASSERT_TRUE(SpinUntil([&] {
        if (!drawn) return false;
        Shot shot(dialog);
        return shot.ok() && shot.width() >= Scale(kSettingsWidth, dpi) &&
               Near(at(shot, 5, 5), theme->dialog) && Near(at(shot, 230, 170), primary, 2);
      })) << "the settings dialog never showed";
      Shot shot(dialog);
      shot.Keep(std::string(kind == SettingsKind::PIN ? "settings-pin-" : "settings-server-") +
                suffix + ".png");
      EXPECT_TRUE(Near(at(shot, 28, 96), theme->card, 2)) << "edit backdrop";
      EXPECT_TRUE(Near(at(shot, 400, 80), theme->input, 2)) << "edit box";
      EXPECT_TRUE(Near(at(shot, 336, 160), theme->card, 2)) << "cancel button";
      gtk_widget_destroy(dialog);
      ASSERT_TRUE(SpinUntil([] { return SettingsWindow() == nullptr; }));
    }

    struct Watch {
      Preferences* preferences = nullptr;
      GtkWidget* window = nullptr;
      const Theme* theme = nullptr;
      int step = 0;
      std::vector<std::string> seen;
      std::chrono::steady_clock::time_point deadline;
      std::string suffix;
    } look;
    look.theme = theme;
    look.suffix = suffix;
    look.deadline = std::chrono::steady_clock::now() + 60s;
    RunPreferences(config_, launcher.Model(), GTK_WINDOW(launcher.Widget()),
                   [&look](Preferences& preferences, GtkWidget* window) {
                     look.preferences = &preferences;
                     look.window = window;
                     g_timeout_add(
                         50,
                         +[](gpointer data) -> gboolean {
                           auto* l = static_cast<Watch*>(data);
                           Dialog& d = l->preferences->Window();
                           if (std::chrono::steady_clock::now() > l->deadline) {
                             d.Close(false);
                             return G_SOURCE_REMOVE;
                           }
                           const int dpi = WindowDpi(l->window);
                           Shot shot(l->window);
                           if (!shot.ok() || shot.width() < Scale(600, dpi)) {
                             return G_SOURCE_CONTINUE;
                           }
                           // The active page button's fill, the other's, and
                           // the background under the status line.
                           const int active = l->step == 0 ? 100 : 400;
                           const int other = l->step == 0 ? 400 : 100;
                           const Theme& t = *l->theme;
                           if (!Near(shot.at(Scale(active, dpi), Scale(22, dpi)), t.selection, 2) ||
                               !Near(shot.at(Scale(other, dpi), Scale(22, dpi)), t.card, 2) ||
                               !Near(shot.at(Scale(10, dpi), Scale(455, dpi)), t.dialog, 2)) {
                             return G_SOURCE_CONTINUE;
                           }
                           const std::string page = l->step == 0 ? "basic" : "security";
                           shot.Keep("preferences-" + page + "-" + l->suffix + ".png");
                           l->seen.push_back(page);
                           if (l->step++ == 0) {
                             d.Command(kPrefSecurityPage);
                             return G_SOURCE_CONTINUE;
                           }
                           d.Close(false);
                           return G_SOURCE_REMOVE;
                         },
                         &look);
                   });
    EXPECT_EQ(look.seen, (std::vector<std::string>{"basic", "security"}));
  }
  launcher.CloseWindow();
}

// ---- The program as a person meets it ----

using app::testing::FreePort;
using app::testing::LocalState;
using app::testing::VeltoProcess;

constexpr const char* kLauncherTitlePattern = "^Velto 2\\.0$";
constexpr const char* kConnectedTitle = "^Velto · .* · [0-9]+ms · ";
constexpr Color kHostScreen = 0x2D5F8B;

bool WaitGone(const std::string& display, const std::string& pattern,
              std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (WaitForWindow(display, pattern, 1s).empty()) return true;
  }
  return false;
}

// A window of another program, as its pixels stand.
class ForeignShot {
 public:
  ForeignShot(const std::string& display, const std::string& window) {
    display_ = gdk_display_open(display.c_str());
    if (!display_) return;
    GdkWindow* w = gdk_x11_window_foreign_new_for_display(display_, std::stoul(window));
    if (!w) return;
    pixbuf_ =
        gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
    g_object_unref(w);
  }
  ~ForeignShot() {
    if (pixbuf_) g_object_unref(pixbuf_);
    if (display_) gdk_display_close(display_);
  }
  ForeignShot(const ForeignShot&) = delete;
  ForeignShot& operator=(const ForeignShot&) = delete;

  bool ok() const { return pixbuf_ != nullptr; }
  int width() const { return gdk_pixbuf_get_width(pixbuf_); }
  int height() const { return gdk_pixbuf_get_height(pixbuf_); }
  Pixel at(int x, int y) const {
    const guchar* p = gdk_pixbuf_get_pixels(pixbuf_) + y * gdk_pixbuf_get_rowstride(pixbuf_) +
                      x * gdk_pixbuf_get_n_channels(pixbuf_);
    return {p[0], p[1], p[2]};
  }
  void Keep(const std::string& name) const {
    const char* dir = std::getenv("VELTO_TEST_SCREENSHOTS");
    if (dir && *dir && pixbuf_) {
      gdk_pixbuf_save(pixbuf_, (std::string(dir) + "/" + name).c_str(), "png", nullptr, nullptr);
    }
  }

 private:
  GdkDisplay* display_ = nullptr;
  GdkPixbuf* pixbuf_ = nullptr;
};

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DialogProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!UIDisplay()) GTEST_SKIP() << "no X server for the UI";
    if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
    std::string why;
    windowScreen_ = testutil::XvfbServer::Start(1280, 800, {}, &why);
    if (!windowScreen_) GTEST_SKIP() << "no X server for the window: " << why;
    const std::string tag = std::to_string(getpid());
    hostHome_ = fs::temp_directory_path() / ("velto-settings-host-" + tag);
    home_ = fs::temp_directory_path() / ("velto-settings-window-" + tag);
    for (const fs::path& dir : {hostHome_, home_}) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
    fs::create_directories(Folder());
  }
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
  bool Keys(const std::string& window, const std::string& keys) {
    return XDoTool(Screen(), "windowfocus --sync " + window + " key --delay 50 " + keys)
        .has_value();
  }
  bool ClickAt(const std::string& window, int x, int y) {
    return XDoTool(Screen(), "mousemove --window " + window + " " + std::to_string(x) + " " +
                                 std::to_string(y) + " click 1")
        .has_value();
  }
  bool Type(const std::string& window, const std::string& text) {
    return XDoTool(Screen(), "windowfocus --sync " + window + " type --delay 40 " + Quoted(text))
        .has_value();
  }

  // Starts a headless host on a screen of its own; its PIN from its local
  // state.
  void StartHost() {
    std::string why;
    hostScreen_ = testutil::TestDisplay::Start(800, 600, &why);
    ASSERT_TRUE(hostScreen_) << why;
    hostScreen_->Fill(0, 0, 800, 600, kHostScreen);
    hostPort_ = FreePort();
    host_ = std::make_unique<VeltoProcess>(
        std::vector<std::string>{"-headless", "-port", std::to_string(hostPort_),
                                 "-signal-server="},
        hostHome_, hostScreen_->name());
    ASSERT_TRUE(host_->WaitForOutput("HTTP signaling :" + std::to_string(hostPort_) + "\n"))
        << host_->output();
    const Json state = LocalState(hostPort_);
    hostPIN_ = state.value("pin", "");
    ASSERT_EQ(hostPIN_.size(), 6u) << state.dump();
  }

  // The program in window mode; its launcher window.
  std::string StartWindowMode() {
    std::ofstream(Folder() / "config.json")
        << Json{{"deviceId", "111222333"}, {"signalServer", ""}}.dump();
    windowPort_ = FreePort();
    window_ = std::make_unique<VeltoProcess>(
        std::vector<std::string>{"-port", std::to_string(windowPort_)}, home_, Screen(),
        std::vector<std::string>{"LANG=C.UTF-8"});
    return WaitForWindow(Screen(), kLauncherTitlePattern);
  }

  void Stop() {
    window_->Signal(SIGINT);
    EXPECT_EQ(window_->Wait(60s), 0) << Log();
  }

  std::unique_ptr<testutil::TestDisplay> hostScreen_;
  std::unique_ptr<testutil::XvfbServer> windowScreen_;
  fs::path hostHome_, home_;
  int hostPort_ = 0, windowPort_ = 0;
  std::string hostPIN_;
  std::unique_ptr<VeltoProcess> host_, window_;
};

// The launcher's "自定义" opens the PIN dialog; the PIN typed there is the
// one the program's local state reports, and the launcher shows it.
TEST_F(DialogProcessTest, ACustomPINSavedInTheSettingsDialogIsTheOneTheLocalStateReports) {
  const std::string launcher = StartWindowMode();
  ASSERT_FALSE(launcher.empty()) << Log();
  std::string pin = LocalState(windowPort_).value("pin", "");
  ASSERT_EQ(pin.size(), 6u);
  const std::string wanted = pin == "135790" ? "246801" : "135790";

  ASSERT_TRUE(ClickAt(launcher, 208, 255));
  const std::string dialog = WaitForWindow(Screen(), "^自定义临时密码$");
  ASSERT_FALSE(dialog.empty()) << Log();
  // The dialog opens with the current PIN selected: typing replaces it.
  ASSERT_TRUE(Type(dialog, wanted));
  ASSERT_TRUE(Keys(dialog, "Return"));
  EXPECT_TRUE(WaitGone(Screen(), "^自定义临时密码$")) << "the dialog stayed open";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (pin != wanted && std::chrono::steady_clock::now() < deadline) {
    pin = LocalState(windowPort_).value("pin", "");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(pin, wanted);
  Stop();
}

// The theme chosen in the preferences dialog redraws the launcher and an
// open remote window at once, and stays after "取消".
TEST_F(DialogProcessTest, AThemeChosenInPreferencesRedrawsTheLauncherAndTheRemoteWindow) {
  StartHost();
  const std::string launcher = StartWindowMode();
  ASSERT_FALSE(launcher.empty()) << Log();
  ASSERT_TRUE(ClickAt(launcher, 400, 124));
  // By address: the LAN's discovery port may be another program's.
  ASSERT_TRUE(Type(launcher, "127.0.0.1:" + std::to_string(hostPort_)));
  ASSERT_TRUE(ClickAt(launcher, 400, 190));
  ASSERT_TRUE(Type(launcher, hostPIN_));
  ASSERT_TRUE(Keys(launcher, "Return"));
  const std::string remote = WaitForWindow(Screen(), kConnectedTitle);
  ASSERT_FALSE(remote.empty()) << Log() << host_->output();

  // The launcher above the remote window leaves the line under the remote
  // window's toolbar in sight.
  ASSERT_TRUE(XDoTool(Screen(), "windowraise " + launcher));

  // Where each window shows its theme: the launcher's sidebar, the line
  // under the remote window's toolbar.
  std::string seen;
  auto showsTheme = [&](const Theme& theme) {
    ForeignShot left(Screen(), launcher), right(Screen(), remote);
    if (!left.ok() || !right.ok() || left.width() < kLauncherWidth) return false;
    const ::testing::AssertionResult sidebar = Near(left.at(8, 300), theme.sidebar, 2);
    const ::testing::AssertionResult line = Near(right.at(right.width() / 2, 67), theme.border, 2);
    seen = std::string("launcher sidebar: ") + sidebar.message() +
           ", remote toolbar line: " + line.message();
    const bool both = sidebar && line;
    if (both) {
      left.Keep("theme-launcher-" + std::string(theme.name) + ".png");
      right.Keep("theme-remote-" + std::string(theme.name) + ".png");
    }
    return both;
  };
  auto waitFor = [&](const Theme& theme) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!showsTheme(theme)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  };
  ASSERT_TRUE(waitFor(kDarkTheme)) << "the windows do not start dark: " << seen;

  ASSERT_TRUE(ClickAt(launcher, 120, 420));
  const std::string preferences = WaitForWindow(Screen(), "^Velto · 设置$");
  ASSERT_FALSE(preferences.empty()) << Log();
  ASSERT_TRUE(ClickAt(preferences, 300, 387));  // "浅色模式"
  EXPECT_TRUE(waitFor(kLightTheme)) << "not every window turned light: " << seen;
  ASSERT_TRUE(Keys(preferences, "Escape"));
  EXPECT_TRUE(WaitGone(Screen(), "^Velto · 设置$"));
  EXPECT_TRUE(showsTheme(kLightTheme)) << "cancelling took the theme back: " << seen;
  EXPECT_EQ(LocalState(windowPort_).value("theme", ""), "light");
  Stop();
}

}  // namespace
}  // namespace velto::winui::gtk
