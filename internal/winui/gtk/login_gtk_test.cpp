// The launcher's account buttons on a private X server: the login dialog
// against a real velto-server (a refused and an accepted password, the
// device book arriving in the launcher, logging out, WeChat not configured)
// and against a stand-in that hands out a QR page whose picture must appear.
#include "internal/winui/gtk/login_gtk.h"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/velto/velto_process.h"
#include "internal/discovery/account/auth_client.h"
#include "internal/testutil/http_test_server.h"
#include "internal/testutil/xdotool.h"
#include "internal/testutil/xvfb.h"
#include "internal/winui/gtk/test_window_pixels.h"
#include "internal/winui/gtk/ui.h"
#include "internal/winui/launcher_book.h"
#include "internal/winui/login.h"
#include "internal/winui/recording_canvas.h"

namespace velto::winui::gtk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Near;
using testing::Shot;
using testing::SpinUntil;
using testing::UIDisplay;
using Json = nlohmann::json;
using testutil::ClickAt;
using testutil::WaitForWindow;
using testutil::XDoTool;

// Steps run on the UI thread against the innermost open dialog while a
// nested loop runs it; each step is retried until it reports done. The
// dialog is closed when the steps take longer than a loaded machine needs.
class DialogScript {
 public:
  using Step = std::function<bool(Dialog& dialog)>;

  explicit DialogScript(std::vector<Step> steps) : steps_(std::move(steps)) {
    deadline_ = std::chrono::steady_clock::now() + 90s;
    source_ = g_timeout_add(50, &DialogScript::onTimer, this);
  }
  ~DialogScript() {
    if (source_) g_source_remove(source_);
  }
  bool Finished() const { return next_ == steps_.size(); }
  size_t StepsDone() const { return next_; }

 private:
  static gboolean onTimer(gpointer data) {
    auto* self = static_cast<DialogScript*>(data);
    if (ModalStack().empty()) return G_SOURCE_CONTINUE;
    Dialog& dialog = *ModalStack().back();
    if (std::chrono::steady_clock::now() > self->deadline_) {
      dialog.Close(false);
      self->source_ = 0;
      return G_SOURCE_REMOVE;
    }
    while (self->next_ < self->steps_.size() && self->steps_[self->next_](dialog)) ++self->next_;
    if (self->next_ < self->steps_.size()) return G_SOURCE_CONTINUE;
    self->source_ = 0;
    return G_SOURCE_REMOVE;
  }

  std::vector<Step> steps_;
  size_t next_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  guint source_ = 0;
};

DialogScript::Step Type(int id, std::string text) {
  return [id, text](Dialog& d) {
    d.SetText(id, text);
    return true;
  };
}
DialogScript::Step Press(int id) {
  return [id](Dialog& d) {
    d.Command(id);
    return true;
  };
}
// Waits until the status line shows something other than the texts of a
// request under way, and checks it.
DialogScript::Step StatusSettles(std::function<void(const std::string&)> check) {
  return [check](Dialog& d) {
    const std::string status = d.Text(kLoginStatus);
    if (status.empty() || status == kLoggingInText || status == kFetchingQRText) return false;
    check(status);
    return true;
  };
}

class LoginWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!UIDisplay()) GTEST_SKIP() << "no X server for the UI";
    setenv("no_proxy", "*", 1);
    home_ = fs::temp_directory_path() / ("velto-login-" + std::to_string(getpid()));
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
    if (shell_) {
      if (!shell_->Destroyed()) shell_->CloseWindow();
      shell_->Model().Finish();
      // The closed launcher asked the program to quit: this loop ends at
      // once and the next test's dialogs run again.
      RunMain();
    }
    shell_.reset();
    server_.reset();
    if (!home_.empty()) fs::remove_all(home_);
  }

  // velto-server on a free loopback port; its address as the launcher's
  // signaling server.
  void StartServer() {
    server_ = std::make_unique<app::testing::VeltoProcess>(
        std::vector<std::string>{"-listen", "127.0.0.1:0", "-data", (home_ / "data").string()},
        home_, "", std::vector<std::string>{}, VELTO_SERVER_BINARY);
    const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+)\D)");
    std::smatch match;
    for (int i = 0; i < 300 && !std::regex_search(server_->output(), match, listening); ++i) {
      server_->WaitForOutput("\x01", 100ms);
    }
    ASSERT_FALSE(match.empty()) << server_->output();
    signal_ = "ws://127.0.0.1:" + match[1].str() + "/ws";
    ASSERT_FALSE(config_->SetSignalServer(signal_));
  }

  void OpenLauncher(const WechatQRRules& rules = {}) {
    LauncherServices services;
    services.post = [](std::function<void()> fn) { PostLater(std::move(fn)); };
    services.openLogin = [this, rules] { OpenLogin(*shell_, config_, rules); };
    services.logout = [this] { Logout(*shell_, config_); };
    LauncherOptions options;
    options.Config = config_;
    shell_ = std::make_unique<GtkLauncher>(services, options, base::Context());
  }

  // The launcher's "登录 / 注册" (or "退出") button in the sidebar.
  void ClickAccountButton(bool logout) { shell_->Model().Click(logout ? 200 : 100, 94); }

  // The texts the launcher paints.
  std::vector<std::string> LauncherTexts() {
    RecordingCanvas canvas;
    shell_->Model().Paint(canvas);
    std::vector<std::string> texts;
    for (const RecordingCanvas::Call& call : canvas.Calls()) texts.push_back(call.text);
    return texts;
  }
  bool Paints(const std::string& text) {
    for (const std::string& t : LauncherTexts()) {
      if (t.find(text) != std::string::npos) return true;
    }
    return false;
  }

  fs::path home_;
  std::shared_ptr<discovery::Config> config_;
  std::unique_ptr<app::testing::VeltoProcess> server_;
  std::string signal_;
  std::unique_ptr<GtkLauncher> shell_;
};

TEST_F(LoginWindowTest, PasswordLoginBringsTheDeviceBookAndLogoutClearsTheAccount) {
  StartServer();
  // The account's book as another installation uploaded it.
  const fs::path other = home_ / "other" / "config.json";
  fs::create_directories(other.parent_path());
  auto seeded = discovery::LoadConfig(other.string());
  ASSERT_TRUE(seeded.ok()) << seeded.error().Message();
  std::shared_ptr<discovery::Config> seed = *seeded;
  ASSERT_FALSE(seed->SetSignalServer(signal_));
  discovery::AuthClient seedClient = discovery::NewAuthClient(seed);
  auto registered =
      seedClient.authenticate(base::Context(), discovery::kRegisterPath, "alice", "correct horse");
  ASSERT_TRUE(registered.ok()) << registered.error().Message() << server_->output();
  ASSERT_FALSE(seed->SaveGroup("g-office", "办公室", base::Timestamp()));
  discovery::SavedDevice desk;
  desk.deviceId = "482913075";
  desk.remark = "前台电脑";
  desk.groupId = "g-office";
  ASSERT_FALSE(seed->SaveDevice(desk));
  auto synced = seedClient.SyncDevices(base::Context());
  ASSERT_TRUE(synced.ok()) << synced.error().Message();

  OpenLauncher();
  ASSERT_TRUE(Paints("登录 / 注册"));
  std::string refused;
  DialogScript script({
      Type(kLoginUser, "  alice "),
      Type(kLoginPassword, "wrong password"),
      Press(kLoginButton),
      StatusSettles([&](const std::string& status) { refused = status; }),
      [](Dialog& d) {
        EXPECT_FALSE(d.Done()) << "a refused password closed the dialog";
        return true;
      },
      Type(kLoginPassword, "correct horse"),
      Press(kLoginButton),
  });
  ClickAccountButton(false);  // runs the dialog until it ends
  EXPECT_TRUE(script.Finished()) << "steps done: " << script.StepsDone();
  EXPECT_FALSE(refused.empty());
  EXPECT_NE(refused, kLoginMissingText);

  EXPECT_EQ(config_->Snapshot().username, "alice");
  EXPECT_FALSE(config_->Snapshot().authToken.empty());
  EXPECT_EQ(shell_->Model().Message(), "已登录");
  // The device book arrives and the launcher paints it.
  EXPECT_TRUE(SpinUntil([&] {
    for (const discovery::SavedDevice& d : config_->Snapshot().devices) {
      if (d.deviceId == desk.deviceId && d.groupId == "g-office") return true;
    }
    return false;
  })) << "the device book never arrived";
  EXPECT_TRUE(SpinUntil([&] { return Paints(DeviceLabel(desk)) && Paints("办公室"); }))
      << "the launcher does not show the account's device";
  EXPECT_TRUE(Paints("alice"));
  EXPECT_FALSE(shell_->Model().ErrorMessage()) << shell_->Model().Message();

  const std::string token = config_->Snapshot().authToken;
  ClickAccountButton(true);
  EXPECT_TRUE(SpinUntil([&] { return shell_->Model().Message() == "已退出，历史连接密码已清除"; }))
      << shell_->Model().Message();
  EXPECT_TRUE(config_->Snapshot().authToken.empty());
  EXPECT_TRUE(Paints("登录 / 注册"));
  // The old token is no longer good on the server.
  auto me = seedClient.ImportAccount(base::Context(), token);
  EXPECT_TRUE(me) << "the server still knows the logged-out token";
}

// Keeps a picture of the open dialog for a person to look at (when
// VELTO_TEST_SCREENSHOTS names a folder).
DialogScript::Step KeepShot(std::string name) {
  auto waited = std::make_shared<int>(0);
  return [name, waited](Dialog& d) {
    GtkWindow* window = DialogWindow(&d);
    // A few turns of the loop first, so that what just changed is drawn.
    if (!window || ++*waited < 4) return false;
    Shot shot(GTK_WIDGET(window));
    if (!shot.ok()) return false;
    shot.Keep(name + "-" + std::string(CurrentTheme().name) + ".png");
    return true;
  };
}

TEST_F(LoginWindowTest, AServerWithoutWechatSaysSoOnTheWechatPage) {
  StartServer();
  OpenLauncher();
  for (const char* theme : {"dark", "light"}) {
    ApplyTheme(theme);
    std::string shown;
    DialogScript script({
        Type(kLoginUser, "alice"),
        KeepShot("login-password"),
        Press(kLoginWechatPage),
        StatusSettles([&](const std::string& status) { shown = status; }),
        [](Dialog& d) {
          return !d.Control(kLoginRefreshQR) || d.Control(kLoginRefreshQR)->visible;
        },
        KeepShot("login-wechat-unconfigured"),
        [](Dialog& d) {
          d.Close(false);
          return true;
        },
    });
    ClickAccountButton(false);
    EXPECT_TRUE(script.Finished()) << theme << ": steps done: " << script.StepsDone();
    EXPECT_EQ(shown, "本服务器未配置微信登录，请使用账号密码登录") << theme;
  }
  EXPECT_TRUE(config_->Snapshot().authToken.empty());
}

// The stand-in answers the account service's QR request with a page on
// itself; the page names a picture of one colour that the dialog must
// paint into the QR square.
TEST_F(LoginWindowTest, TheWechatPagesQRPictureIsPaintedIntoTheDialog) {
  constexpr Color kPicture = 0xC0208A;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 60, 60);
  gdk_pixbuf_fill(pixbuf, (static_cast<guint32>(kPicture) << 8) | 0xFF);
  gchar* png = nullptr;
  gsize pngSize = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &png, &pngSize, "png", nullptr, nullptr));
  const std::string picture(png, pngSize);
  g_free(png);
  g_object_unref(pixbuf);

  int polls = 0;
  std::mutex mu;
  std::unique_ptr<testutil::HTTPTestServer> stand;
  stand = std::make_unique<testutil::HTTPTestServer>([&](const testutil::TestRequest& r) {
    if (r.target.rfind("/api/auth/wechat/qr", 0) == 0) {
      return testutil::Reply(200, R"({"configured":true,"message":"","state":"st-1","qrUrl":")" +
                                      stand->base() + R"(/connect/qrconnect?appid=a"})");
    }
    if (r.target.rfind("/api/auth/wechat/poll", 0) == 0) {
      std::lock_guard lock(mu);
      ++polls;
      return testutil::Reply(200, R"({"status":"waiting"})");
    }
    if (r.target.rfind("/connect/qrconnect", 0) == 0) {
      return testutil::Reply(200, R"(<html><body><div class="main_impowerBox">
          <img class="qrcode lightBorder" src="/connect/qrcode/st-1"></div></body></html>)");
    }
    if (r.target == "/connect/qrcode/st-1") return testutil::Reply(200, picture);
    return testutil::Reply(404, R"({"error":"not found"})");
  });
  ASSERT_FALSE(config_->SetSignalServer("ws://127.0.0.1:" + std::to_string(stand->port())));
  WechatQRRules rules;
  rules.host = "127.0.0.1";
  rules.allowPlainHTTP = true;
  OpenLauncher(rules);

  bool painted = false;
  std::string status;
  DialogScript script({
      Press(kLoginWechatPage),
      StatusSettles([&](const std::string& s) { status = s; }),
      [&](Dialog& d) {
        GtkWindow* window = DialogWindow(&d);
        if (!window) return false;
        const int dpi = WindowDpi(GTK_WIDGET(window));
        const Rect square = ScaleRect(kLoginQRBounds, dpi);
        Shot shot(GTK_WIDGET(window));
        if (!shot.ok() || shot.width() < square.x + square.w) return false;
        painted = Near(shot.at(square.x + square.w / 2, square.y + square.h / 2), kPicture, 8) &&
                  Near(shot.at(square.x + 4, square.y + square.h - 4), kPicture, 8);
        if (!painted) return false;
        shot.Keep("login-wechat-" + std::string(CurrentTheme().name) + ".png");
        return true;
      },
      // Polling goes on while the code waits to be scanned.
      [&](Dialog&) {
        std::lock_guard lock(mu);
        return polls >= 2;
      },
      [](Dialog& d) {
        d.Close(false);
        return true;
      },
  });
  ClickAccountButton(false);
  EXPECT_TRUE(script.Finished()) << "steps done: " << script.StepsDone() << ", status " << status;
  EXPECT_TRUE(painted);
  EXPECT_EQ(status, kScanQRText);
}

// A server that logs in but fails the device book and the logout: the
// launcher says what went wrong after "已登录", and that the local account
// is gone although the server did not hear of it.
TEST_F(LoginWindowTest, FailuresAfterTheLoginAndOfTheServersLogoutAreShown) {
  testutil::HTTPTestServer stand([](const testutil::TestRequest& r) {
    if (r.target == "/api/auth/login") {
      return testutil::Reply(200, R"({"token":"tok-1","user":{"id":"u-1","username":"carol"}})");
    }
    return testutil::Reply(500, R"({"error":"store unavailable"})");
  });
  ASSERT_FALSE(config_->SetSignalServer("ws://127.0.0.1:" + std::to_string(stand.port())));
  OpenLauncher();
  DialogScript script({
      Type(kLoginUser, "carol"),
      Type(kLoginPassword, "secret-pass"),
      Press(kLoginButton),
  });
  ClickAccountButton(false);
  EXPECT_TRUE(script.Finished()) << "steps done: " << script.StepsDone();
  EXPECT_TRUE(SpinUntil([&] {
    return shell_->Model().Message() == "已登录；设备列表同步失败：store unavailable";
  })) << shell_->Model().Message();
  EXPECT_TRUE(shell_->Model().ErrorMessage());
  EXPECT_EQ(config_->Snapshot().username, "carol");

  ClickAccountButton(true);
  EXPECT_TRUE(SpinUntil([&] {
    return shell_->Model().Message() == "已退出本机账号；服务器注销失败：store unavailable";
  })) << shell_->Model().Message();
  EXPECT_TRUE(shell_->Model().ErrorMessage());
  EXPECT_TRUE(config_->Snapshot().authToken.empty());
}

// ---- The program as a person meets it ----

bool TypeInto(const std::string& display, const std::string& window, int x, int y,
              const std::string& text) {
  return ClickAt(display, window, x, y) && XDoTool(display, "type --delay 40 '" + text + "'");
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The program in window mode against velto-server: registering from the
// launcher's login dialog stores the account, and "退出" clears it.
TEST_F(LoginWindowTest, TheProgramsLauncherRegistersAndLogsOut) {
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
  std::string why;
  auto screen = testutil::XvfbServer::Start(1280, 800, {}, &why);
  if (!screen) GTEST_SKIP() << "no X server for the program: " << why;
  StartServer();
  const fs::path folder = home_ / "program" / "appdata" / "Velto";
  fs::create_directories(folder);
  std::ofstream(folder / "config.json")
      << R"({"deviceId":"111222333","signalServer":")" << signal_ << R"("})";
  app::testing::VeltoProcess program({"-port", std::to_string(app::testing::FreePort())},
                                     home_ / "program", screen->display(), {"LANG=C.UTF-8"});
  const std::string launcher = WaitForWindow(screen->display(), "^Velto 2\\.0$");
  ASSERT_FALSE(launcher.empty()) << ReadText(folder / "velto.log");
  auto account = [&] { return Json::parse(ReadText(folder / "config.json"), nullptr, false); };

  ASSERT_TRUE(ClickAt(screen->display(), launcher, 100, 94));
  const std::string dialog = WaitForWindow(screen->display(), "^Velto · 登录 / 注册$");
  ASSERT_FALSE(dialog.empty()) << ReadText(folder / "velto.log");
  ASSERT_TRUE(TypeInto(screen->display(), dialog, 128, 128, "bob"));
  ASSERT_TRUE(TypeInto(screen->display(), dialog, 128, 203, "secret-pass"));
  ASSERT_TRUE(ClickAt(screen->display(), dialog, 350, 264));  // "注册并登录"
  bool stored = false;
  for (int i = 0; i < 600 && !stored; ++i) {
    const Json config = account();
    stored = !config.is_discarded() && config.value("username", "") == "bob" &&
             !config.value("authToken", "").empty();
    if (!stored) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(stored) << ReadText(folder / "config.json") << server_->output();
  // The dialog closes as soon as its tick hears of the login.
  bool closed = false;
  for (int i = 0; i < 300 && !closed; ++i) {
    // xdotool fails when it finds nothing.
    const std::optional<std::string> found =
        XDoTool(screen->display(), "search --onlyvisible --name '^Velto · 登录 / 注册$'");
    closed = !found || found->empty();
    if (!closed) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(closed) << "the dialog stayed open after the login";

  ASSERT_TRUE(ClickAt(screen->display(), launcher, 205, 94));  // "退出"
  bool cleared = false;
  for (int i = 0; i < 600 && !cleared; ++i) {
    const Json config = account();
    cleared = !config.is_discarded() && config.value("authToken", "").empty() &&
              config.value("username", "").empty();
    if (!cleared) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(cleared) << ReadText(folder / "config.json");
  program.Signal(SIGINT);
  EXPECT_EQ(program.Wait(60s), 0) << ReadText(folder / "velto.log");
}

}  // namespace
}  // namespace velto::winui::gtk
