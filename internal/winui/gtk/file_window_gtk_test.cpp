// The file transfer window on a private X server against a headless host
// (the program itself, on a screen of its own): the host's drives listed, a
// folder opened, a local folder sent into it and verified, and the sent
// folder received back.
#include "internal/winui/gtk/file_window_gtk.h"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/velto/velto_local_state.h"
#include "cmd/velto/velto_process.h"
#include "internal/base/sync.h"
#include "internal/net/http/transfer.h"
#include "internal/rtc/controller/controller_session.h"
#include "internal/testutil/xvfb.h"
#include "internal/winui/gtk/modal.h"
#include "internal/winui/gtk/remote_window_gtk.h"
#include "internal/winui/gtk/test_window_pixels.h"
#include "internal/winui/gtk/ui.h"

// Xlib last: its macros clash with other headers.
#include "internal/testutil/x11/test_display.h"
#include "internal/winui/silent_remote_session.h"

namespace velto::winui::gtk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using app::testing::FreePort;
using app::testing::LocalState;
using app::testing::VeltoProcess;
using testing::Shot;
using testing::UIDisplay;
using Json = nlohmann::json;

// A file that is missing or can't be opened reads as "", not as an error, so a polling step can
// call this before the file exists. Binary mode keeps the bytes unchanged, which the comparison
// with random data needs.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Missing parent folders are created, so a nested path such as album/photos/raw.bin works in one
// call. The stream is a temporary: it is flushed and closed at the end of its statement, so the
// content is on disk before the caller goes on.
void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Steps run on the UI thread while the window's loop runs, each retried
// until it reports done; the window is closed when they take longer than a
// loaded machine needs.
class Script {
 public:
  using Step = std::function<bool(FileWindow& window)>;

  // The timer holds a raw pointer to this object, so a Script must stay at its address while the
  // timer is attached. No step runs in here; the first one runs about 50 ms later, once a main
  // loop turns.
  Script(FileWindow& window, std::vector<Step> steps) : window_(window), steps_(std::move(steps)) {
    deadline_ = std::chrono::steady_clock::now() + 180s;
    source_ = g_timeout_add(50, &Script::onTimer, this);
  }
  // source_ is 0 once the timer has ended itself. Removing an id that no longer exists would make
  // GLib log a critical message.
  ~Script() {
    if (source_) g_source_remove(source_);
  }
  // Also the index of the step being waited for: 3 in a failure message means that the fourth step
  // never reported done.
  size_t StepsDone() const { return next_; }
  bool Finished() const { return next_ == steps_.size(); }

 private:
  // One tick runs steps until one returns false, and that step is called again 50 ms later. A step
  // may therefore run many times and should have no lasting effect before it returns true. A step
  // that gives a command and the one waiting for its result can share a tick, so the waiting
  // condition must not already hold from earlier.
  static gboolean onTimer(gpointer data) {
    auto* self = static_cast<Script*>(data);
    // The 180 s cover the whole script, not a single step. Closing the window lets RunFileWindow
    // return, so a stuck step shows up as an unfinished script instead of a hanging test.
    if (std::chrono::steady_clock::now() > self->deadline_) {
      self->window_.Window().Close(false);
      self->source_ = 0;
      return G_SOURCE_REMOVE;
    }
    while (self->next_ < self->steps_.size() && self->steps_[self->next_](self->window_)) {
      ++self->next_;
    }
    if (self->next_ < self->steps_.size()) return G_SOURCE_CONTINUE;
    self->source_ = 0;
    return G_SOURCE_REMOVE;
  }

  FileWindow& window_;
  std::vector<Step> steps_;
  size_t next_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  guint source_ = 0;
};

std::string StatusText(FileWindow& w) { return w.Window().Text(kFilesStatus); }
// The item count appears in the status line only with a finished listing; the text shown while a
// folder is being read doesn't contain it.
bool Listed(FileWindow& w) { return StatusText(w).find(" 个项目 · ") != std::string::npos; }

// Gives each test a real host process with its own home folder and X screen, and a connected
// controller session to it. SetUp returns only after the host's hello, so a test can use the
// session at once.
class FileWindowProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!UIDisplay()) GTEST_SKIP() << "no X server for the UI";
    // Applies to the whole process, so that HTTP clients honouring the variable reach the loopback
    // host directly even where a proxy is configured.
    setenv("no_proxy", "*", 1);
    std::string why;
    hostScreen_ = testutil::TestDisplay::Start(640, 480, &why);
    if (!hostScreen_) GTEST_SKIP() << "no X server for the host: " << why;
    // The process id keeps test runs going on at the same time out of each other's folders.
    // Leftovers from an earlier process with the same id are removed below.
    const std::string tag = std::to_string(getpid());
    hostHome_ = fs::temp_directory_path() / ("velto-files-host-" + tag);
    home_ = fs::temp_directory_path() / ("velto-files-window-" + tag);
    for (const fs::path& dir : {hostHome_, home_}) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
    port_ = FreePort();
    host_ = std::make_unique<VeltoProcess>(
        std::vector<std::string>{"-headless", "-port", std::to_string(port_), "-signal-server="},
        hostHome_, hostScreen_->name());
    // The newline belongs to the match: without it, waiting for port 4012 would also accept a line
    // about port 40123.
    ASSERT_TRUE(host_->WaitForOutput("HTTP signaling :" + std::to_string(port_) + "\n", 60s))
        << host_->output();
    // A state without a pin gives "", which fails the length check below and prints the host's
    // output.
    pin_ = LocalState(port_).value("pin", "");
    ASSERT_EQ(pin_.size(), 6u) << host_->output();

    // The callback holds its own reference to the signal, so a hello that arrives after the wait
    // has given up still closes a living object.
    auto hello = std::make_shared<base::DoneSignal>();
    rtc::ControllerCallbacks callbacks;
    callbacks.OnHello = [hello](const protocol::HelloMessage&) { hello->Close(); };
    auto session = rtc::ConnectDirect(base::Context(), "http://127.0.0.1:" + std::to_string(port_),
                                      pin_, callbacks);
    ASSERT_TRUE(session.ok()) << session.error().Message() << host_->output();
    session_ = std::move(*session);
    ASSERT_TRUE(hello->WaitFor(60s)) << "the host never said hello\n" << host_->output();
  }
  void TearDown() override {
    // GoogleTest calls TearDown after a skipped or failed SetUp too, so the session may be null
    // here. The session is closed while the host object still exists, and the folders go last,
    // after both of their users.
    if (session_) session_->Close();
    session_.reset();
    host_.reset();
    std::error_code ignored;
    fs::remove_all(home_, ignored);
    fs::remove_all(hostHome_, ignored);
  }

  // Declared before host_, so it is destroyed after it: the host process is given this screen's
  // name and needs the screen for as long as it runs.
  std::unique_ptr<testutil::TestDisplay> hostScreen_;
  fs::path hostHome_, home_;
  int port_ = 0;
  std::string pin_;
  std::unique_ptr<VeltoProcess> host_;
  std::shared_ptr<rtc::ControllerSession> session_;
};

TEST_F(FileWindowProcessTest, AFolderSentIntoTheViewedFolderArrivesVerifiedAndComesBack) {
  // A folder with a subfolder and a file large enough for several chunks.
  const fs::path album = home_ / "outbox" / "album";
  // 700 * 1024 is 716800 bytes. The fixed seed gives the same content on every run, and random
  // bytes make a lost, repeated or swapped chunk visible in the comparison.
  std::string big(700 * 1024, '\0');
  std::mt19937 random(7);
  for (char& c : big) c = static_cast<char>(random());
  WriteText(album / "notes.txt", "第一行\nsecond line\n");
  WriteText(album / "photos" / "raw.bin", big);
  // The host runs on this machine, so the test can create its folder and later inspect it directly
  // on the disk, without going through the session.
  const fs::path inbox = hostHome_ / "inbox";
  fs::create_directories(inbox);
  const fs::path received = home_ / "received";

  std::vector<std::string> drives;
  std::string sendStatus;
  FileWindowShellOptions options;
  options.receiveDir = received.string();
  // Lives outside the shown callback, which returns long before the steps run, and is still there
  // after the window has closed, when the number of steps done is read. The steps capture these
  // locals by reference, which holds because RunFileWindow blocks until the window closes.
  std::unique_ptr<Script> script;
  options.shown = [&](FileWindow& window, GtkWidget* dialog) {
    // Pictures are only a record: a failed capture is skipped and doesn't fail the test. The
    // theme's name is part of the file name, so pictures of different themes don't overwrite each
    // other.
    auto keep = [dialog](const std::string& name) {
      Shot shot(dialog);
      if (shot.ok()) shot.Keep(name + "-" + std::string(CurrentTheme().name) + ".png");
    };
    script = std::make_unique<Script>(
        window, std::vector<Script::Step>{
                    // The host's drives come first.
                    [&](FileWindow& w) {
                      if (!Listed(w)) return false;
                      drives = w.Lines();
                      return true;
                    },
                    [&](FileWindow& w) {
                      // The spaces around the path are deliberate. The next step waits for
                      // CurrentPath() to equal the bare path, so the window has to trim its input.
                      // That step compares the path as well because the drives' listing alone
                      // would already satisfy Listed().
                      w.Window().SetText(kFilesPath, "  " + inbox.string() + " ");
                      w.Window().Command(kFilesOpen);
                      return true;
                    },
                    [&](FileWindow& w) { return w.CurrentPath() == inbox.string() && Listed(w); },
                    [&](FileWindow& w) {
                      // The quotes are part of the typed text, and the album only arrives if the
                      // window strips them.
                      w.Window().SetText(kFilesSendPath, "\"" + album.string() + "\"");
                      w.Window().Command(kFilesSend);
                      return true;
                    },
                    [&](FileWindow& w) {
                      // This can run in the same tick as the command above, so it relies on
                      // Sending() being true as soon as Command() returns; otherwise it would take
                      // a send that hasn't begun for one that has ended.
                      if (w.Sending()) return false;
                      sendStatus = StatusText(w);
                      return true;
                    },
                    // The folder is reloaded and shows what arrived; the GTK list
                    // shows the same lines.
                    [&](FileWindow& w) {
                      if (!Listed(w) || w.Lines() != std::vector<std::string>{"[文件夹]  album"}) {
                        return false;
                      }
                      // With a null parent the model counts its top-level rows, so this checks the
                      // widget itself and not only the portable window's lines.
                      GtkTreeView* list = FileWindowList();
                      return list && gtk_tree_model_iter_n_children(gtk_tree_view_get_model(list),
                                                                    nullptr) == 1;
                    },
                    [keep](FileWindow&) {
                      keep("files");
                      ApplyTheme("light");
                      return true;
                    },
                    // A few turns of the loop for the new theme to be drawn.
                    [n = 0](FileWindow&) mutable { return ++n > 6; },
                    [keep](FileWindow&) {
                      // The counting step before this returns false six times and true on its
                      // seventh call, which gives the loop about 300 ms to redraw.
                      keep("files");
                      ApplyTheme("dark");
                      return true;
                    },
                    // The folder selected in the list and received back.
                    [&](FileWindow& w) {
                      // The row is selected through the GTK widget, so the receive command depends
                      // on the selection travelling from the list to the portable window.
                      // Selecting doesn't take over the path, which is why it is freed here.
                      GtkTreeView* list = FileWindowList();
                      GtkTreePath* first = gtk_tree_path_new_first();
                      gtk_tree_selection_select_path(gtk_tree_view_get_selection(list), first);
                      gtk_tree_path_free(first);
                      w.Window().Command(kFilesReceive);
                      return true;
                    },
                    [&](FileWindow&) {
                      // Files still missing or partly written compare unequal, so this simply
                      // polls until both are complete.
                      return ReadText(received / "album" / "photos" / "raw.bin") == big &&
                             ReadText(received / "album" / "notes.txt") == "第一行\nsecond line\n";
                    },
                    [](FileWindow& w) {
                      w.Window().Close(false);
                      return true;
                    },
                });
  };
  // Blocks in the window's own loop until the last step or the deadline closes it; the checks
  // below then run on settled results.
  RunFileWindow(nullptr, FileSessionOf(session_), options);
  // Null when the shown callback was never called, so this has to come before the script is used.
  ASSERT_TRUE(script);
  EXPECT_TRUE(script->Finished()) << "steps done: " << script->StepsDone() << "\n"
                                  << host_->output();
  // Without this check an empty list would pass the loop below unnoticed. There, rfind with
  // position 0 tests for a prefix, since it can match only at the start of the line.
  EXPECT_FALSE(drives.empty());
  for (const std::string& line : drives) EXPECT_EQ(line.rfind("[文件夹]  ", 0), 0u) << line;
  // Only a send the host verified reloads the folder at once, which
  // replaces its message.
  EXPECT_EQ(sendStatus, "正在读取远程目录…");
  EXPECT_EQ(ReadText(inbox / "album" / "notes.txt"), "第一行\nsecond line\n");
  EXPECT_EQ(ReadText(inbox / "album" / "photos" / "raw.bin"), big);
  EXPECT_FALSE(FileWindowList()) << "the list outlived its window";
}

// A remote side with two drives and nothing else.
class TwoDrives final : public FileSession {
 public:
  // The path is ignored, so every folder lists the same two entries. "home" comes before "/" on
  // purpose: the test expects the opposite order, which shows that the window sorts.
  base::Result<std::vector<rtc::filetransfer::FileEntry>> ListFiles(const base::Context&,
                                                                    const std::string&) override {
    return std::vector<rtc::filetransfer::FileEntry>{{"home", "/home", true, 0, 0},
                                                     {"/", "/", true, 0, 0}};
  }
  base::Error SendFiles(const base::Context&, const std::vector<std::string>&,
                        const std::string&) override {
    return base::MakeError("not here");
  }
  base::Result<std::string> PullFiles(const base::Context&, const std::string&,
                                      const std::string&) override {
    return base::MakeError("not here");
  }
  void CancelFile(const std::string&) override {}
};

// A connection with a small grey picture and the drives above.
class SessionWithFiles final : public winui::testing::SilentRemoteSession {
 public:
  // The buffer is 8 * 8 * 4 = 256 bytes, four for each pixel, and belongs to this session. The
  // sequence number stays 1, so the picture never counts as a new one.
  void ReadFrameWithSeq(const FrameReader& read) const override { read(picture_.data(), 8, 8, 1); }
  std::shared_ptr<FileSession> Files() override { return std::make_shared<TwoDrives>(); }

 private:
  std::vector<std::uint8_t> picture_ = std::vector<std::uint8_t>(8 * 8 * 4, 0x80);
};

// The remote window's "文件" opens the window over the active tab, with the
// configured receive folder and the drives in folder-first order; closing
// the tab closes it.
TEST(FileWindowOverRemoteWindow, OpensFromTheFilesButtonAndClosesWithItsTab) {
  if (!UIDisplay()) GTEST_SKIP() << "no X server for the UI";
  GtkRemoteWindow remote(nullptr);
  remote.fileTransferDir = [] { return std::string("/srv/incoming"); };
  RemoteTab* tab = remote.Model().AddTab("123456789", "", [] {});
  ASSERT_TRUE(tab);
  remote.Model().AttachSession(tab, std::make_unique<SessionWithFiles>());

  std::string title, receiveDir;
  std::vector<std::string> lines;
  bool tabClosed = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Wrapping the function in a struct gives the C callback below one plain pointer to pass around.
  // The struct is on the stack, which works because Activate doesn't return until the window has
  // closed.
  struct Check {
    std::function<bool()> step;
  } check{[&] {
    // Closing the topmost dialog ends the nested loop, so a listing that never comes fails the
    // expectations below instead of blocking forever.
    if (std::chrono::steady_clock::now() > deadline) {
      if (!ModalStack().empty()) ModalStack().back()->Close(false);
      return true;
    }
    GtkTreeView* list = FileWindowList();
    if (ModalStack().empty() || !list) return false;
    Dialog& dialog = *ModalStack().back();
    // The window may be open before its listing has arrived; until both rows are there, the timer
    // tries again.
    if (gtk_tree_model_iter_n_children(gtk_tree_view_get_model(list), nullptr) != 2) return false;
    title = dialog.Title();
    receiveDir = dialog.Text(kFilesReceiveDir);
    GtkTreeModel* model = gtk_tree_view_get_model(list);
    GtkTreeIter row;
    // gtk_tree_model_get returns a copy of the string that the caller must free. A row without
    // text is recorded as "" so that it still shows up in the comparison.
    for (bool more = gtk_tree_model_get_iter_first(model, &row); more;
         more = gtk_tree_model_iter_next(model, &row)) {
      gchar* text = nullptr;
      gtk_tree_model_get(model, &row, 0, &text, -1);
      lines.push_back(text ? text : "");
      g_free(text);
    }
    // Everything needed from the dialog has been copied by now, since closing the tab brings the
    // dialog down.
    remote.Model().CloseTab(tab);
    tabClosed = true;
    return true;
  }};
  // Must be attached before Activate, which only returns after this timer has had the window
  // closed. The unary plus turns the lambda into the plain function pointer that GLib takes.
  const guint source = g_timeout_add(
      50,
      +[](gpointer data) -> gboolean {
        return static_cast<Check*>(data)->step() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      &check);
  remote.Model().Activate("files");  // runs the window until it closes
  if (!tabClosed) g_source_remove(source);
  EXPECT_TRUE(tabClosed) << "the window never listed the drives";
  EXPECT_EQ(title, "Velto · 文件传输");
  EXPECT_EQ(receiveDir, "/srv/incoming");
  // The session lists "home" first, so this order can only come from the window's sorting.
  EXPECT_EQ(lines, (std::vector<std::string>{"[文件夹]  /", "[文件夹]  home"}));
  EXPECT_TRUE(ModalStack().empty());
  EXPECT_FALSE(FileWindowList());
  remote.Close();
}

// The open-file dialog gives the chosen file, and nothing when cancelled.
TEST(TransferFileChooser, GivesTheChosenFileOrNothing) {
  if (!UIDisplay()) GTEST_SKIP() << "no X server for the UI";
  const fs::path folder = fs::temp_directory_path() / ("velto-choose-" + std::to_string(getpid()));
  fs::remove_all(folder);
  // The name isn't ASCII, so the test also covers such a path passing through the chooser
  // unchanged.
  WriteText(folder / "报告.txt", "x");
  // Shared by the shown callback and the timer. It lives in the frame of choose(), and the
  // dialog's nested loop keeps that frame alive until the timer has answered.
  struct Answer {
    std::string select;
    int response = 0;
    GtkDialog* dialog = nullptr;
    std::chrono::steady_clock::time_point deadline;
    std::string title;
  };
  auto choose = [](const std::string& select, int response) {
    Answer answer;
    answer.select = select;
    answer.response = response;
    answer.deadline = std::chrono::steady_clock::now() + 30s;
    std::string chosen = chooseTransferFile(nullptr, [&answer](GtkDialog* dialog) {
      answer.dialog = dialog;
      answer.title = gtk_window_get_title(GTK_WINDOW(dialog));
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), answer.select.c_str());
      // Answered from the dialog's own loop once the selection has landed
      // (the chooser loads the folder in the background).
      g_timeout_add(
          50,
          +[](gpointer data) -> gboolean {
            auto* a = static_cast<Answer*>(data);
            // Null while nothing is selected, otherwise a new string that has to be freed. Only an
            // exact match with the requested path counts as landed.
            gchar* now = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(a->dialog));
            const bool landed = now && a->select == now;
            g_free(now);
            // After 30 s the dialog is answered anyway, so a selection that never lands can't
            // block the nested loop.
            if (!landed && std::chrono::steady_clock::now() < a->deadline) {
              return G_SOURCE_CONTINUE;
            }
            gtk_dialog_response(a->dialog, a->response);
            return G_SOURCE_REMOVE;
          },
          &answer);
    });
    // An EXPECT because GoogleTest's ASSERT macros need a function returning void, and this lambda
    // returns the path.
    EXPECT_EQ(answer.title, kTransferFileTitle);
    return chosen;
  };
  const std::string file = (folder / "报告.txt").string();
  // Both calls select the same file, so the empty result of the second comes from the cancel and
  // not from a missing selection.
  EXPECT_EQ(choose(file, GTK_RESPONSE_ACCEPT), file);
  EXPECT_EQ(choose(file, GTK_RESPONSE_CANCEL), "");
  fs::remove_all(folder);
}

}  // namespace
}  // namespace velto::winui::gtk
