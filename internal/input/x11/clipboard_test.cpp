// The X clipboard with xclip as the other program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <thread>

#include "internal/input/clipboard_sync.h"
#include "internal/input/injector.h"
// X headers define macros (None, Bool) that clash with the headers above.
#include <X11/extensions/Xfixes.h>
#include "internal/input/x11/clipboard.h"
#include "internal/testutil/x11/test_display.h"

extern char** environ;

namespace velto::input::x11 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Upper limit for one xclip run, for an owner change to show and for the watch to complete a tick;
// reaching it means failure, so it can be generous.
constexpr auto kPatience = std::chrono::seconds(30);

// The defaults describe a program that never ran, so the early returns in Xclip can hand the value
// back untouched.
struct Run {
  bool started = false;
  int status = -1;  // exit status, -1 when killed or not started
  std::string out;
};

// Runs xclip on the test display with input on its standard input. With
// -i, xclip leaves a child behind that serves the text until another
// program takes the clipboard; its output is not captured then.
Run Xclip(const std::string& display, std::vector<std::string> args,
          const std::string& input = "") {
  Run run;
  bool capture = std::find(args.begin(), args.end(), "-o") != args.end();
  args.insert(args.begin(), {"xclip", "-selection", "clipboard"});
  std::vector<char*> argv;
  // The pointers refer into the strings of args, which must not be changed or moved from here
  // until the spawn. The same holds for env and envp.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"DISPLAY=" + display};
  // An inherited DISPLAY is left out, so that the child sees only the one of the test server.
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; the duplicates made for its
  // standard streams lose that flag. If the child held the write end of its own input, it would
  // never see the end of it.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return run;
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, capture ? out[1] : devnull, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, devnull, STDERR_FILENO);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xclip", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // The parent's copy of the write end has to go, or reading the output would never reach its end.
  close(out[1]);
  close(devnull);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return run;
  }
  run.started = true;
  // Set for the whole test process: if xclip exits before taking all its input, write fails and
  // ends the loop instead of a signal killing the test.
  signal(SIGPIPE, SIG_IGN);
  // A pipe may take only part of a large text at once, so writing goes on from where the last call
  // stopped.
  for (size_t done = 0; done < input.size();) {
    ssize_t n = write(in[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Closing the pipe marks the end of the input, which xclip -i waits for before it offers the
  // text.
  close(in[1]);
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  char buffer[65536];
  // Waits in steps of at most a second, so that the deadline is looked at even when no output
  // comes.
  while (capture && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    run.out.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  for (;;) {
    int status = 0;
    // Does not block, so that a hanging child can still be killed at the deadline, which is shared
    // with the reading above.
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // The killed child is still waited for, so no zombie stays behind; status keeps its -1.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    pollfd none{-1, 0, 0};
    poll(&none, 0, 10);  // a child's exit cannot be polled for
  }
  return run;
}

// Gives each test an injector on the shared Xvfb server and a second, independent X connection
// that watches who owns the clipboard. Without Xvfb or xclip the tests are skipped, not failed.
class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    testutil::XvfbServer* server = testutil::SharedXvfb(&why);
    if (!server) GTEST_SKIP() << "no Xvfb: " << why;
    display = server->display();
    // Only whether the program can be started matters here, not what it prints or returns.
    if (!Xclip(display, {"-version"}).started) GTEST_SKIP() << "no xclip";
    auto created = New(display);
    ASSERT_TRUE(created.ok()) << created.error().Message();
    injector = std::move(*created);
    observer = XOpenDisplay(display.c_str());
    ASSERT_NE(observer, nullptr);
    int eventBase = 0, errorBase = 0;
    ASSERT_TRUE(XFixesQueryExtension(observer, &eventBase, &errorBase));
    // The server assigns extension event numbers at run time, so the type is the base it reported
    // plus the fixed offset.
    ownerChanged = eventBase + XFixesSelectionNotify;
    XFixesSelectSelectionInput(observer, DefaultRootWindow(observer),
                               XInternAtom(observer, "CLIPBOARD", False),
                               XFixesSetSelectionOwnerNotifyMask);
    // Makes sure the server has processed the subscription before a test copies anything;
    // otherwise the first owner change could be missed.
    XSync(observer, False);
  }
  void TearDown() override {
    // Runs after a skipped or failed SetUp too, when the injector and the observer may not exist.
    if (injector) {
      EXPECT_FALSE(injector->Close());
    }
    if (observer) XCloseDisplay(observer);
  }

  // xclip exits before its background child has taken the clipboard; the
  // owner change shows when it has.
  void OtherProgramCopies(const std::string& text, const std::string& target = "UTF8_STRING") {
    // Fetches owner changes from earlier steps so that the loop below can discard them; a leftover
    // one would end the wait before xclip has the clipboard.
    XSync(observer, False);
    XEvent event;
    while (XPending(observer) > 0) XNextEvent(observer, &event);
    ASSERT_EQ(Xclip(display, {"-i", "-t", target}, text).status, 0);
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      // Xlib's queue is emptied before poll: an event already read into it no longer makes the
      // socket readable, and poll would sleep past it.
      while (XPending(observer) > 0) {
        XNextEvent(observer, &event);
        // Owner 0 means the clipboard was given up, not taken, so the wait goes on.
        if (event.type == ownerChanged &&
            reinterpret_cast<XFixesSelectionNotifyEvent&>(event).owner != 0) {
          return;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      ASSERT_GT(left.count(), 0) << "xclip did not take the clipboard";
      pollfd p{ConnectionNumber(observer), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    }
  }
  // On failure a marker text is returned besides the recorded failure, so the caller's comparison
  // fails as well instead of matching an expected empty text.
  std::string Read() {
    auto text = injector->ReadClipboard(base::Context::Background());
    EXPECT_TRUE(text.ok()) << text.error().Message();
    return text.ok() ? *text : "<error>";
  }

  std::string display;
  std::unique_ptr<Injector> injector;
  Display* observer = nullptr;
  int ownerChanged = 0;
};

TEST_F(X11ClipboardTest, OtherProgramsReadOurText) {
  const std::string text = "héllo 中文 ✓";
  ASSERT_FALSE(injector->SetClipboard(text));
  EXPECT_EQ(Xclip(display, {"-o", "-t", "UTF8_STRING"}).out, text);
  // STRING is Latin-1: é fits as the byte E9, while each of the three characters outside that set
  // becomes one question mark.
  EXPECT_EQ(Xclip(display, {"-o", "-t", "STRING"}).out, "h\xE9llo ?? ?");
  std::string targets = Xclip(display, {"-o", "-t", "TARGETS"}).out;
  EXPECT_THAT(targets, HasSubstr("UTF8_STRING"));
  EXPECT_THAT(targets, HasSubstr("STRING"));
  EXPECT_THAT(targets, HasSubstr("TARGETS"));
  EXPECT_EQ(Read(), text);
  // Not a text target: refused.
  EXPECT_NE(Xclip(display, {"-o", "-t", "image/png"}).status, 0);

  // "clipboard_set" messages take the same road.
  protocol::ControlMessage set;
  set.Type = "clipboard_set";
  set.Text = "from a control message";
  injector->HandleControl(set, {});
  EXPECT_EQ(Xclip(display, {"-o", "-t", "UTF8_STRING"}).out, "from a control message");
}

// Covers both text targets, the cut at a NUL and content that has no text target at all.
TEST_F(X11ClipboardTest, WeReadOtherProgramsText) {
  OtherProgramCopies("从另一个程序 copied");
  EXPECT_EQ(Read(), "从另一个程序 copied");

  // Offered as STRING only, so the reader has to fall back from UTF8_STRING and convert the byte
  // E9 to é.
  OtherProgramCopies("caf\xE9", "STRING");  // Latin-1 only
  EXPECT_EQ(Read(), "café");

  // The length is given because the literal contains a NUL: 5 + 1 + 8 = 14 characters. Reading
  // must stop before it.
  OtherProgramCopies(std::string("up to\0 the NUL", 14));
  EXPECT_EQ(Read(), "up to");

  OtherProgramCopies("\x89PNG not really", "image/png");
  EXPECT_EQ(Read(), "");
}

TEST_F(X11ClipboardTest, LargeTextsTravelInChunksBothWays) {
  std::string ours(3 * 1024 * 1024, 'o');
  // Every 997th character is changed to a letter that depends on its position, such as 'j' at 997,
  // so that lost or swapped chunks do not go unnoticed in a uniform text.
  for (size_t i = 0; i < ours.size(); i += 997) ours[i] = static_cast<char>('a' + i % 26);
  ASSERT_FALSE(injector->SetClipboard(ours));
  EXPECT_EQ(Xclip(display, {"-o", "-t", "UTF8_STRING"}).out, ours);

  // Exactly the read limit, which must still be accepted; the different last character shows that
  // the end arrived.
  std::string theirs(kMaxClipboardReadBytes, 't');
  theirs.back() = '!';
  OtherProgramCopies(theirs);
  EXPECT_EQ(Read(), theirs);

  // One byte over the limit is refused with an error, not shortened.
  OtherProgramCopies(theirs + "x");
  auto tooLarge = injector->ReadClipboard(base::Context::Background());
  ASSERT_FALSE(tooLarge.ok());
  EXPECT_THAT(tooLarge.error().Message(), StartsWith("invalid clipboard text size "));
}

// After Close, xclip must find nothing to paste and a further write must report an error.
TEST_F(X11ClipboardTest, CloseEndsWatchesAndGivesTheClipboardUp) {
  ASSERT_FALSE(injector->SetClipboard("short-lived"));
  // Runs a watch on its own thread with a context that never ends by itself, so only Close can
  // make it return and let the join finish.
  std::thread watcher([this] {
    injector->StartClipboardWatch(base::Context::Background(), [](const std::string&) {});
  });
  ASSERT_FALSE(injector->Close());
  watcher.join();  // Close has waited for it to return
  EXPECT_NE(Xclip(display, {"-o", "-t", "UTF8_STRING"}).status, 0);
  EXPECT_TRUE(injector->SetClipboard("after close"));

  // With no owner at all the clipboard reads as empty text.
  auto fresh = New(display);
  ASSERT_TRUE(fresh.ok());
  auto text = (*fresh)->ReadClipboard(base::Context::Background());
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, "");
  EXPECT_FALSE((*fresh)->Close());
}

// Checks both forms of a copied-file list, a URI list with CR LF line ends and the GNOME one, each
// with escapes to decode.
TEST_F(X11ClipboardTest, CopiedFileLists) {
  OtherProgramCopies("file:///tmp/My%20Notes.txt\r\nfile:///etc/hosts\r\n", "text/uri-list");
  auto uris = ReadClipboardFiles(base::Context::Background(), display);
  ASSERT_TRUE(uris.ok()) << uris.error().Message();
  EXPECT_THAT(*uris, ElementsAre("/tmp/My Notes.txt", "/etc/hosts"));

  // The first line names the operation and must not appear among the files.
  OtherProgramCopies("cut\nfile:///home/u/%E6%96%87.txt", "x-special/gnome-copied-files");
  auto gnome = ReadClipboardFiles(base::Context::Background(), display);
  ASSERT_TRUE(gnome.ok()) << gnome.error().Message();
  EXPECT_THAT(*gnome, ElementsAre("/home/u/文.txt"));

  // Plain text (here served by our own injector) is no file list.
  ASSERT_FALSE(injector->SetClipboard("file:///not/a/list"));
  // The text looks like a file URL, but it is offered as text and not under a file-list target, so
  // the result is empty without an error.
  auto text = ReadClipboardFiles(base::Context::Background(), display);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_THAT(*text, IsEmpty());
}

// Counts the watch's looks at the clipboard so that the test can wait for
// whole ticks rather than sleep.
class CountingClipboard : public ClipboardBackend {
 public:
  // Keeps only a reference: the wrapped clipboard must outlive this object.
  explicit CountingClipboard(ClipboardBackend& inner) : inner_(inner) {}
  uint32_t SequenceNumber() override {
    // Asked before the count goes up, so a counted look is one that has already fetched its
    // number.
    uint32_t seq = inner_.SequenceNumber();
    std::lock_guard lock(mu_);
    ++calls_;
    cv_.notify_all();
    return seq;
  }
  base::Result<std::string> ReadText(const base::Context& ctx) override {
    return inner_.ReadText(ctx);
  }
  base::Error WriteText(const std::string& text) override { return inner_.WriteText(text); }

  // See FakeClipboard::WaitForWholeTick: three more looks span a whole tick.
  bool WaitForWholeTick() {
    std::unique_lock lock(mu_);
    // Relative to the count at the time of the call, so looks made before it do not shorten the
    // wait.
    int target = calls_ + 3;
    return cv_.wait_for(lock, kPatience, [&] { return calls_ >= target; });
  }

 private:
  ClipboardBackend& inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
};

// Drives ClipboardSync directly instead of through an injector, so that the counting wrapper can
// sit between it and the real clipboard.
TEST_F(X11ClipboardTest, WatchReportsOtherProgramsOnceAndNeverOurWrites) {
  auto backend = X11Clipboard::Open(display);
  ASSERT_TRUE(backend.ok()) << backend.error().Message();
  CountingClipboard counting(**backend);
  ClipboardSync sync(counting);
  std::mutex mu;
  std::vector<std::string> reports;
  std::thread watcher([&] {
    sync.Watch(base::Context::Background(), [&](const std::string& text) {
      std::lock_guard lock(mu);
      reports.push_back(text);
    });
  });
  // Returns a copy taken under the lock, because the watcher thread may append at the same time.
  auto reported = [&] {
    std::lock_guard lock(mu);
    return reports;
  };

  // Lets the watch get going before the first write, so that this write happens under its eyes and
  // an empty report list means something.
  ASSERT_TRUE(counting.WaitForWholeTick());
  ASSERT_FALSE(sync.Set("written for the controller"));
  ASSERT_TRUE(counting.WaitForWholeTick());
  EXPECT_THAT(reported(), IsEmpty());

  OtherProgramCopies("written by another program");
  // Waits for two ticks, so that a second report of the same text would have had time to show up.
  ASSERT_TRUE(counting.WaitForWholeTick());
  ASSERT_TRUE(counting.WaitForWholeTick());
  EXPECT_THAT(reported(), ElementsAre("written by another program"));

  ASSERT_FALSE(sync.Set("written for the controller again"));
  ASSERT_TRUE(counting.WaitForWholeTick());
  // The earlier report must still be the only one: our second write adds nothing and does not
  // bring the old text up again.
  EXPECT_THAT(reported(), ElementsAre("written by another program"));

  // The watcher works on sync, counting and reports by reference, so it is stopped and joined
  // before the backend is closed and these go out of scope.
  sync.Stop();
  watcher.join();
  (*backend)->Close();
}

}  // namespace
}  // namespace velto::input::x11
