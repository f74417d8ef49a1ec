#include "internal/input/clipboard_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace velto::input {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto kPatience = std::chrono::seconds(20);

// A clipboard in memory. Calls of SequenceNumber are counted so that tests
// can wait for the watch to look at the clipboard instead of sleeping.
class FakeClipboard : public ClipboardBackend {
 public:
  uint32_t SequenceNumber() override {
    std::lock_guard lock(mu);
    ++seqCalls;
    cv.notify_all();
    return seq;
  }
  base::Result<std::string> ReadText(const base::Context&) override {
    std::lock_guard lock(mu);
    if (failReads) return base::MakeError("clipboard busy");
    return text;
  }
  base::Error WriteText(const std::string& value) override {
    std::lock_guard lock(mu);
    ++writes;
    text = value;
    ++seq;
    return {};
  }

  // Another program changes the clipboard (the same text: another format).
  void External(std::string value) {
    std::lock_guard lock(mu);
    text = std::move(value);
    ++seq;
  }
  void SetFailReads(bool fail) {
    std::lock_guard lock(mu);
    failReads = fail;
  }
  int Writes() {
    std::lock_guard lock(mu);
    return writes;
  }

  // Returns once the watch has begun a tick after this call and finished
  // it: the start of the tick after that is the proof.
  void WaitForWholeTick() {
    std::unique_lock lock(mu);
    int target = seqCalls + 3;
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return seqCalls >= target; }));
  }

  std::mutex mu;
  std::condition_variable cv;
  uint32_t seq = 7;
  int seqCalls = 0;
  int writes = 0;
  bool failReads = false;
  std::string text = "before";
};

class ClipboardWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    watcher = std::thread([this] {
      sync.Watch(ctx, [this](const std::string& text) {
        std::lock_guard lock(reportsMu);
        reports.push_back(text);
      });
    });
    clipboard.WaitForWholeTick();
  }
  void TearDown() override {
    cancel();
    watcher.join();
  }
  std::vector<std::string> Reports() {
    std::lock_guard lock(reportsMu);
    return reports;
  }

  FakeClipboard clipboard;
  ClipboardSync sync{clipboard};
  base::Context ctx;
  base::CancelFunc cancel;
  std::thread watcher;
  std::mutex reportsMu;
  std::vector<std::string> reports;
};

TEST_F(ClipboardWatchTest, ReportsOthersOnceAndNeverItsOwnWrites) {
  ASSERT_FALSE(sync.Set("from the controller"));
  clipboard.WaitForWholeTick();
  EXPECT_THAT(Reports(), IsEmpty());

  clipboard.External("from another program");
  clipboard.WaitForWholeTick();
  clipboard.WaitForWholeTick();
  EXPECT_THAT(Reports(), ElementsAre("from another program"));

  // Another program puts back the controller's text: that is news again.
  clipboard.External("from the controller");
  clipboard.WaitForWholeTick();
  EXPECT_THAT(Reports(), ElementsAre("from another program", "from the controller"));
}

TEST_F(ClipboardWatchTest, SameTextInOtherFormatsIsNotReported) {
  clipboard.External("before");
  clipboard.WaitForWholeTick();
  EXPECT_THAT(Reports(), IsEmpty());
}

TEST_F(ClipboardWatchTest, FailedReadIsRetriedAtTheNextTick) {
  clipboard.SetFailReads(true);
  clipboard.External("late");
  clipboard.WaitForWholeTick();
  EXPECT_THAT(Reports(), IsEmpty());
  clipboard.SetFailReads(false);
  clipboard.WaitForWholeTick();
  EXPECT_THAT(Reports(), ElementsAre("late"));
}

TEST_F(ClipboardWatchTest, StopEndsTheWatch) {
  sync.Stop();
  watcher.join();
  sync.WaitWatches();
  // A watch started after Stop returns at once.
  sync.Watch(base::Context::Background(), [](const std::string&) { FAIL(); });
  watcher = std::thread([] {});
}

TEST(ClipboardSyncTest, SetRefusesBadTextBeforeTouchingTheClipboard) {
  FakeClipboard clipboard;
  ClipboardSync sync(clipboard);
  EXPECT_EQ(sync.Set(std::string("a\0b", 3)).Message(), "clipboard text contains NUL");
  EXPECT_EQ(sync.Set(std::string(kMaxClipboardWriteBytes + 1, 'x')).Message(),
            "clipboard text is too large");
  EXPECT_EQ(clipboard.Writes(), 0);

  EXPECT_FALSE(sync.Set(std::string(kMaxClipboardWriteBytes, 'x')));
  EXPECT_EQ(clipboard.Writes(), 1);
  auto text = sync.Read(base::Context::Background());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->size(), kMaxClipboardWriteBytes);
}

}  // namespace
}  // namespace velto::input
