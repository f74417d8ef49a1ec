// Chinese typed into the remote window through a real input method: IBus
// with its pinyin engine serves the window's X server, and the host gets the
// characters the engine commits, not the letters they were composed from.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/velto/velto_window_fixture.h"

// Xlib last: its macros clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "internal/testutil/x11/test_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using velto::app::testing::FreePort;
using velto::app::testing::kConnectedTitle;
using velto::app::testing::ReadFile;
using velto::app::testing::VeltoWindowTest;
using velto::app::testing::WaitForWindow;
using velto::app::testing::XDoTool;

// X keysyms of the characters: 0x01000000 plus the code point.
constexpr KeySym kNi = 0x1004F60;   // 你
constexpr KeySym kHao = 0x100597D;  // 好

// A desktop service run for one test: a process group of its own, so that
// whatever it starts (the input method's engine and configuration helpers)
// ends with it. Its output goes to log.
class DesktopService {
 public:
  DesktopService(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const fs::path& log) {
    std::vector<std::string> argText = args;
    std::vector<char*> argv;
    for (std::string& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText = env;
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~DesktopService() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    // Whatever it started and that outlived it.
    kill(-pid_, SIGKILL);
  }
  DesktopService(const DesktopService&) = delete;
  DesktopService& operator=(const DesktopService&) = delete;

  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

bool Installed(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs command with exactly the environment env; its standard output.
std::string Output(const std::vector<std::string>& env, const std::string& command) {
  std::string line = "env -i";
  for (const std::string& e : env) line += " '" + e + "'";
  line += " " + command + " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(line.c_str(), "r"), pclose);
  if (!pipe) return "";
  std::string out;
  char buf[256];
  while (size_t got = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, got);
  return out;
}

std::string Describe(const std::vector<KeySym>& keys) {
  std::ostringstream out;
  for (KeySym key : keys) out << " 0x" << std::hex << key;
  return out.str();
}

// The window-mode program with IBus as its input method: a private session
// bus and an ibus-daemon for the window's X server, both under the test's
// home, so that nothing of the user's desktop takes part.
class VeltoInputMethodTest : public VeltoWindowTest {
 protected:
  void SetUp() override {
    if (!Installed("ibus-daemon") || !Installed("ibus")) GTEST_SKIP() << "IBus is not installed";
    if (!fs::exists("/usr/share/ibus/component/libpinyin.xml")) {
      GTEST_SKIP() << "IBus's pinyin engine (ibus-libpinyin) is not installed";
    }
    VeltoWindowTest::SetUp();
    if (IsSkipped()) return;
    // A bus that starts nothing on demand: the engine's settings stay in
    // memory, and no other desktop service comes up.
    const fs::path bus = home_ / "bus";
    std::ofstream(home_ / "bus.conf")
        << "<busconfig><type>session</type><listen>unix:path=" << bus.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>";
    bus_ = std::make_unique<DesktopService>(
        std::vector<std::string>{"dbus-daemon", "--nofork", "--print-address=1",
                                 "--config-file=" + (home_ / "bus.conf").string()},
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, home_ / "bus.log");
    ASSERT_TRUE(bus_->Started()) << "dbus-daemon did not start";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (ReadFile(home_ / "bus.log").find("unix:") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(ReadFile(home_ / "bus.log").find("unix:"), std::string::npos)
        << ReadFile(home_ / "bus.log");
    // The daemon writes its address under HOME for the display, where the
    // program's input method module (same HOME and display) finds it.
    ibusEnv_ = {"HOME=" + home_.string(),
                "PATH=/usr/bin:/bin",
                "LANG=C.UTF-8",
                "DISPLAY=" + WindowDisplay(),
                "XDG_RUNTIME_DIR=" + home_.string(),
                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus.string(),
                "GSETTINGS_BACKEND=memory"};
    ibus_ = std::make_unique<DesktopService>(
        std::vector<std::string>{"ibus-daemon", "--panel=disable", "--emoji-extension=disable",
                                 "--verbose"},
        ibusEnv_, home_ / "ibus.log");
    ASSERT_TRUE(ibus_->Started()) << "ibus-daemon did not start";
  }
  void TearDown() override {
    ibus_.reset();
    bus_.reset();
    VeltoWindowTest::TearDown();
  }

  // Makes engine the one every input context gets (the daemon's default
  // is to share one among all windows); false when the daemon never takes it.
  bool SelectEngine(const std::string& engine) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The command's exit status is no guide (it reports a failure even
      // when the daemon took the engine): what the daemon says next is.
      Output(ibusEnv_, "ibus engine " + engine);
      if (Output(ibusEnv_, "ibus engine") == engine + "\n") return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  std::string IBusLog() const { return ReadFile(home_ / "ibus.log"); }

  std::vector<std::string> ibusEnv_;
  std::unique_ptr<DesktopService> bus_;
  std::unique_ptr<DesktopService> ibus_;
};

// Key presses that reach window (what a text field there would insert) until
// done says so or limit passes.
std::vector<KeySym> Presses(velto::testutil::TestWindow& window,
                            const std::function<bool(const std::vector<KeySym>&)>& done,
                            std::chrono::milliseconds limit) {
  Display* display = window.display();
  std::vector<KeySym> presses;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(presses)) {
    while (XPending(display) > 0 && !done(presses)) {
      XEvent event;
      XNextEvent(display, &event);
      // The host's injector maps a spare key to each character it types.
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
      if (event.type == KeyPress) presses.push_back(velto::testutil::TestWindow::Typed(event.xkey));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || done(presses)) break;
    pollfd p{ConnectionNumber(display), POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
  }
  return presses;
}

bool Contains(const std::vector<KeySym>& keys, KeySym key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

TEST_F(VeltoInputMethodTest, PinyinCommittedInTheWindowArrivesOnTheHostAsItsCharacters) {
  // A fresh home holds no learned phrases, so the engine's first candidate
  // for "nihao" is the dictionary's: 你好.
  ASSERT_TRUE(SelectEngine("libpinyin")) << IBusLog();
  const std::string pin = StartHost();
  WriteConfig({{"savedTargetPINs", {{Target(), pin}}}});
  // The host's injector types into this window, which has the host screen's
  // focus.
  auto typed = velto::testutil::TestWindow::Open(Display());
  ASSERT_NE(typed, nullptr);
  auto velto = StartWindowMode({"-port", std::to_string(FreePort()), "-connect", Target()},
                               VELTO_BINARY, {"GTK_IM_MODULE=ibus"});
  const std::string window = WaitForWindow(WindowDisplay(), kConnectedTitle);
  ASSERT_FALSE(window.empty()) << Log();
  ASSERT_TRUE(XDoTool(WindowDisplay(), "windowfocus --sync " + window));
  // Once more for the input context that now has the focus.
  ASSERT_TRUE(SelectEngine("libpinyin")) << IBusLog();
  typed->Drain();

  // The daemon attaches the engine to the window's input context a moment
  // after the focus arrives; letters typed before that go out as they are.
  // Each round ends with the space that commits the first candidate (or
  // goes out itself), so that the next starts without a composition. The
  // Backspace that corrects the composition is the engine's alone.
  std::vector<KeySym> got;
  for (int round = 0; round < 3 && got != std::vector<KeySym>{kNi, kHao}; ++round) {
    ASSERT_TRUE(XDoTool(WindowDisplay(), "key --delay 100 n i h a o o BackSpace space"));
    got = Presses(
        *typed,
        [](const std::vector<KeySym>& keys) {
          return Contains(keys, kHao) || Contains(keys, XK_space);
        },
        30s);
  }
  EXPECT_EQ(got, (std::vector<KeySym>{kNi, kHao})) << Describe(got) << "\n" << IBusLog();

  // A key the engine has no use for outside a composition goes to the host
  // once.
  ASSERT_TRUE(XDoTool(WindowDisplay(), "key Return"));
  got = Presses(
      *typed, [](const std::vector<KeySym>& keys) { return Contains(keys, XK_Return); }, 30s);
  std::vector<KeySym> more = Presses(
      *typed, [](const std::vector<KeySym>&) { return false; }, 1s);
  got.insert(got.end(), more.begin(), more.end());
  EXPECT_EQ(got, std::vector<KeySym>{XK_Return}) << Describe(got);

  velto->Signal(SIGINT);
  EXPECT_EQ(velto->Wait(60s), 0) << Log();
}

}  // namespace
