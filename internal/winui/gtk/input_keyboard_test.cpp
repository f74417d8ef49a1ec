// The remote window's keyboard glue with real key presses (XTEST, through
// xdotool) on a private X server: what reaches the input translation, the
// keyboard grab against a window manager's shortcuts, release on focus loss,
// files copied by another client, and the folder picker.
#include "internal/winui/gtk/input_keyboard.h"

#include <gtk/gtk.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "internal/winui/gtk/input_clipboard.h"
#include "internal/winui/gtk/system_folder_picker.h"

// Xlib last: its macros clash with other headers.
#include <X11/keysym.h>

#include "internal/testutil/x11/test_display.h"

namespace velto::winui::gtk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The display GTK runs on: one per test program, since GTK opens its display
// once.
testutil::XvfbServer* uiDisplay() {
  static std::unique_ptr<testutil::XvfbServer> server = [] {
    auto s = testutil::XvfbServer::Start(1024, 768);
    if (s) {
      setenv("DISPLAY", s->display().c_str(), 1);
      // Settings the file chooser saves stay in memory, off the user's dconf.
      setenv("GSETTINGS_BACKEND", "memory", 1);
      if (!gtk_init_check(nullptr, nullptr)) s.reset();
    }
    return s;
  }();
  return server.get();
}

// Runs the main loop until done() or a loaded machine's patience runs out.
bool pumpUntil(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void pumpFor(std::chrono::milliseconds time) {
  auto end = std::chrono::steady_clock::now() + time;
  pumpUntil([end] { return std::chrono::steady_clock::now() > end; });
}

bool xdotool(const std::string& args) {
  return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()) == 0;
}

std::string describe(const InputMessage& message) {
  if (const auto* key = std::get_if<protocol::KeyMessage>(&message)) {
    std::string line = key->Code + " " + key->Action;
    if (key->Ctrl) line += " ctrl";
    if (key->Alt) line += " alt";
    if (key->Shift) line += " shift";
    if (key->Meta) line += " meta";
    return line;
  }
  if (const auto* text = std::get_if<protocol::TextMessage>(&message)) return "text " + text->Value;
  return "other";
}

class KeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (uiDisplay() == nullptr) GTEST_SKIP() << "no X server for GTK";
    if (!xdotool("version")) GTEST_SKIP() << "xdotool is not installed";
    RemoteInputHooks hooks;
    hooks.toggleFullScreen = [this] { ++toggles; };
    hooks.clipboardFiles = ReadClipboardFiles;
    hooks.pasteFiles = [this](std::vector<std::string> paths) { pastes.push_back(paths); };
    input = std::make_unique<RemoteInput>(hooks);
    input->SetSender([this](const InputMessage& message) {
      sent.push_back(describe(message));
      return base::Error();
    });
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    keyboard = std::make_unique<RemoteKeyboard>(window, *input);
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    ASSERT_TRUE(pumpUntil([this] {
      return gtk_window_has_toplevel_focus(GTK_WINDOW(window)) && keyboard->Grabbed();
    })) << "the window did not get the focus and the keyboard";
  }

  void TearDown() override {
    // The window goes first, as when the user closes it.
    if (window) gtk_widget_destroy(window);
    keyboard.reset();
    if (other) gtk_widget_destroy(other);
    pumpFor(std::chrono::milliseconds(20));
  }

  // Moves the focus to another window of this program.
  void focusElsewhere() {
    other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show_all(other);
    gtk_window_present(GTK_WINDOW(other));
    ASSERT_TRUE(pumpUntil([this] { return gtk_window_has_toplevel_focus(GTK_WINDOW(other)); }));
  }

  // The messages once n have arrived (all of them after a short settle).
  std::vector<std::string> collect(size_t n) {
    pumpUntil([&] { return sent.size() >= n; });
    pumpFor(std::chrono::milliseconds(100));
    return std::exchange(sent, {});
  }

  std::unique_ptr<RemoteInput> input;
  std::unique_ptr<RemoteKeyboard> keyboard;
  GtkWidget* window = nullptr;
  GtkWidget* other = nullptr;
  std::vector<std::string> sent;
  std::vector<std::vector<std::string>> pastes;
  int toggles = 0;
};

TEST_F(KeyboardTest, TypingGoesAsTextAndShortcutsAsKeys) {
  ASSERT_TRUE(xdotool("key a"));
  EXPECT_THAT(collect(1), ElementsAre("text a"));
  ASSERT_TRUE(xdotool("keydown ctrl keydown c keyup c keyup ctrl"));
  EXPECT_THAT(collect(4), ElementsAre("ControlLeft down ctrl", "KeyC down ctrl", "KeyC up ctrl",
                                      "ControlLeft up"));
  ASSERT_TRUE(xdotool("keydown shift keydown a keyup a keyup shift"));
  EXPECT_THAT(collect(3), ElementsAre("ShiftLeft down shift", "text A", "ShiftLeft up"));
  ASSERT_TRUE(xdotool("key Return"));
  EXPECT_THAT(collect(2), ElementsAre("Enter down", "Enter up"));
}

// On a layout with AltGr (German), AltGr+Q types "@": the host gets the
// character with AltGr lifted around it, not Alt+Q.
TEST_F(KeyboardTest, AltGrCharactersGoWithoutModifiers) {
  if (std::system("setxkbmap -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no setxkbmap";
  ASSERT_EQ(std::system("setxkbmap de"), 0);
  pumpFor(std::chrono::milliseconds(200));  // GDK hears of the new keymap
  // The right Alt key itself (X keycode 108, evdev 100): the layout also
  // puts its level-3 shift on a key that has no code.
  bool typed = xdotool("keydown 108 keydown q keyup q keyup 108");
  std::vector<std::string> got = collect(5);
  EXPECT_EQ(std::system("setxkbmap us"), 0);
  pumpFor(std::chrono::milliseconds(200));
  ASSERT_TRUE(typed);
  EXPECT_THAT(got, ElementsAre("AltRight down alt", "AltRight up", "text @", "AltRight down alt",
                               "AltRight up"));
}

// A window manager's shortcuts (passive grabs on the root window) do not
// see the keys while the remote window holds the keyboard; they do again
// once it lost the focus.
TEST_F(KeyboardTest, SystemKeysReachTheHostWhileTheWindowHasTheFocus) {
  Display* wm = XOpenDisplay(nullptr);
  ASSERT_NE(wm, nullptr);
  Window root = DefaultRootWindow(wm);
  const KeyCode tab = XKeysymToKeycode(wm, XK_Tab);
  const KeyCode super = XKeysymToKeycode(wm, XK_Super_L);
  const KeyCode f4 = XKeysymToKeycode(wm, XK_F4);
  const KeyCode escape = XKeysymToKeycode(wm, XK_Escape);
  XGrabKey(wm, tab, Mod1Mask, root, True, GrabModeAsync, GrabModeAsync);
  XGrabKey(wm, super, AnyModifier, root, True, GrabModeAsync, GrabModeAsync);
  XGrabKey(wm, f4, Mod1Mask, root, True, GrabModeAsync, GrabModeAsync);
  XGrabKey(wm, escape, ControlMask, root, True, GrabModeAsync, GrabModeAsync);
  XSync(wm, False);
  auto wmGotKeys = [wm] {
    XSync(wm, False);
    XEvent event;
    bool any = false;
    while (XCheckTypedEvent(wm, KeyPress, &event)) any = true;
    return any;
  };

  ASSERT_TRUE(xdotool("keydown alt keydown Tab keyup Tab keyup alt"));
  EXPECT_THAT(collect(4),
              ElementsAre("AltLeft down alt", "Tab down alt", "Tab up alt", "AltLeft up"));
  ASSERT_TRUE(xdotool("key super"));
  EXPECT_THAT(collect(2), ElementsAre("MetaLeft down meta", "MetaLeft up"));
  ASSERT_TRUE(xdotool("keydown alt keydown F4 keyup F4 keyup alt"));
  EXPECT_THAT(collect(4),
              ElementsAre("AltLeft down alt", "F4 down alt", "F4 up alt", "AltLeft up"));
  ASSERT_TRUE(xdotool("keydown ctrl keydown Escape keyup Escape keyup ctrl"));
  EXPECT_THAT(collect(4), ElementsAre("ControlLeft down ctrl", "Escape down ctrl", "Escape up ctrl",
                                      "ControlLeft up"));
  EXPECT_TRUE(gtk_widget_get_visible(window));
  EXPECT_FALSE(wmGotKeys());

  focusElsewhere();
  EXPECT_FALSE(keyboard->Grabbed());
  ASSERT_TRUE(xdotool("key alt+Tab"));
  EXPECT_TRUE(pumpUntil(wmGotKeys));
  XCloseDisplay(wm);
}

TEST_F(KeyboardTest, FocusLossReleasesHeldKeys) {
  ASSERT_TRUE(xdotool("keydown ctrl keydown shift"));
  EXPECT_THAT(collect(2), ElementsAre("ControlLeft down ctrl", "ShiftLeft down ctrl shift"));
  focusElsewhere();
  EXPECT_THAT(collect(2), ElementsAre("ShiftLeft up ctrl", "ControlLeft up"));
  ASSERT_TRUE(xdotool("keyup shift keyup ctrl"));
  pumpFor(std::chrono::milliseconds(200));
  EXPECT_THAT(sent, IsEmpty());
}

TEST_F(KeyboardTest, HeldF11TogglesFullScreenOnceAndIsNeverSent) {
  ASSERT_TRUE(xdotool("keydown F11 keydown F11 keydown F11 keyup F11"));
  pumpUntil([this] { return toggles > 0; });
  pumpFor(std::chrono::milliseconds(200));
  EXPECT_EQ(toggles, 1);
  EXPECT_THAT(sent, IsEmpty());
}

// A clipboard owner that is another X client (xclip), stopped with the test.
class ClipboardOwner {
 public:
  ClipboardOwner(const std::string& target, const std::string& content) {
    file_ = std::filesystem::temp_directory_path() / ("velto-clip-" + std::to_string(getpid()));
    std::ofstream(file_, std::ios::binary) << content;
    pid_ = fork();
    if (pid_ == 0) {
      // -quiet keeps it in the foreground (so that it can be stopped) and
      // chatty: its chatter goes nowhere.
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      execlp("xclip", "xclip", "-quiet", "-selection", "clipboard", "-t", target.c_str(), "-i",
             file_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~ClipboardOwner() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove(file_);
  }

 private:
  std::filesystem::path file_;
  pid_t pid_ = -1;
};

std::vector<std::string> filesOnClipboard() {
  std::vector<std::string> files;
  pumpUntil([&] {
    base::Result<std::vector<std::string>> read = ReadClipboardFiles();
    if (read.ok()) files = *read;
    return !files.empty();
  });
  return files;
}

TEST_F(KeyboardTest, CtrlVWithCopiedFilesPastesThem) {
  if (std::system("xclip -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xclip";
  {
    ClipboardOwner owner("x-special/gnome-copied-files",
                         "copy\nfile:///tmp/a%20b.txt\nfile:///tmp/%E6%96%87");
    EXPECT_THAT(filesOnClipboard(), ElementsAre("/tmp/a b.txt", "/tmp/文"));
    ASSERT_TRUE(xdotool("keydown ctrl keydown v keyup v keyup ctrl"));
    pumpUntil([this] { return !pastes.empty(); });
    pumpFor(std::chrono::milliseconds(200));
    ASSERT_EQ(pastes.size(), 1u);
    EXPECT_THAT(pastes[0], ElementsAre("/tmp/a b.txt", "/tmp/文"));
    // Control went down before the paste and was released by it.
    EXPECT_THAT(std::exchange(sent, {}), ElementsAre("ControlLeft down ctrl", "ControlLeft up"));
  }
  {
    ClipboardOwner owner("text/uri-list", "# comment\r\nfile:///home/u/x\r\n");
    EXPECT_THAT(filesOnClipboard(), ElementsAre("/home/u/x"));
  }
  {
    ClipboardOwner owner("UTF8_STRING", "just text");
    pumpFor(std::chrono::milliseconds(300));
    base::Result<std::vector<std::string>> read = ReadClipboardFiles();
    ASSERT_TRUE(read.ok()) << read.error().Message();
    EXPECT_THAT(*read, IsEmpty());
    ASSERT_TRUE(xdotool("keydown ctrl keydown v keyup v keyup ctrl"));
    EXPECT_THAT(collect(4), ElementsAre("ControlLeft down ctrl", "KeyV down ctrl", "KeyV up ctrl",
                                        "ControlLeft up"));
  }
}

TEST_F(KeyboardTest, FolderPickerReturnsTheChosenFolderOrNothing) {
  std::string pattern = (std::filesystem::temp_directory_path() / "velto-pick-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string folder = pattern;
  struct Answer {
    std::string folder;
    int response;
  };
  auto pick = [&](int response) {
    Answer answer{folder, response};
    return browseFolder(GTK_WINDOW(window), [&answer](GtkDialog* dialog) {
      EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "选择文件传输目录");
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), answer.folder.c_str());
      // Answered from the dialog's own loop, once it runs.
      g_timeout_add(
          300,
          +[](gpointer data) -> gboolean {
            auto* a = static_cast<std::pair<GtkDialog*, Answer*>*>(data);
            gtk_dialog_response(a->first, a->second->response);
            delete a;
            return G_SOURCE_REMOVE;
          },
          new std::pair<GtkDialog*, Answer*>(dialog, &answer));
    });
  };
  EXPECT_EQ(pick(GTK_RESPONSE_ACCEPT), folder);
  EXPECT_EQ(pick(GTK_RESPONSE_CANCEL), "");
  std::filesystem::remove_all(folder);
}

// Notches are 120 units, positive away from the user and to the right;
// smooth scrolling is summed until whole units are due.
TEST(WheelAccumulatorTest, ScrollEventsInTheHostsUnits) {
  struct Step {
    GdkScrollDirection direction;
    double dx, dy;
    std::pair<int64_t, int64_t> want;
  };
  const Step steps[] = {
      {GDK_SCROLL_UP, 0, 0, {0, 120}},
      {GDK_SCROLL_DOWN, 0, 0, {0, -120}},
      {GDK_SCROLL_LEFT, 0, 0, {-120, 0}},
      {GDK_SCROLL_RIGHT, 0, 0, {120, 0}},
      {GDK_SCROLL_SMOOTH, 0, 1, {0, -120}},
      {GDK_SCROLL_SMOOTH, 0.004, -0.004, {0, 0}},
      {GDK_SCROLL_SMOOTH, 0.005, -0.005, {1, 1}},
      {GDK_SCROLL_SMOOTH, -0.5, 0.25, {-59, -29}},  // with the 0.08 left over
  };
  WheelAccumulator wheel;
  for (const Step& step : steps) {
    GdkEventScroll event{};
    event.type = GDK_SCROLL;
    event.direction = step.direction;
    event.delta_x = step.dx;
    event.delta_y = step.dy;
    EXPECT_EQ(wheel.Add(&event), step.want) << step.direction << " " << step.dx << " " << step.dy;
  }
}

}  // namespace
}  // namespace velto::winui::gtk
