/*
 * Runs two file transports against each other over an in-memory channel and checks the files that
 * land, the progress records and the error texts. Some tests drive both ends through their public
 * calls. Others encode messages by hand and inject them at one end, to play a peer that
 * misbehaves. Delivery runs on threads of its own, so results on the receiving side are mostly
 * polled for rather than read at once. Pausing an end's channel makes a backlog grow at the
 * opposite end, which holds a sender in the middle of a file until the test resumes it.
 */
#include "internal/rtc/filetransfer/file_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <set>

#include "internal/rtc/filetransfer/sha256.h"
#include "internal/rtc/filetransfer/testing/channel_pair.h"
#include "internal/rtc/filetransfer/testing/temp_dir.h"
#include "internal/testutil/env.h"

namespace velto::rtc::filetransfer {
namespace {

namespace fs = std::filesystem;
using testing::ChannelPair;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using Clock = std::chrono::steady_clock;

// Generous: the machine may be busy.
constexpr auto kPatience = std::chrono::seconds(60);

// Polls every 5 ms on the calling thread. The last call after the deadline catches a condition
// that came true during the final sleep. No lock is held around the predicate, so it must lock
// whatever it shares with other threads.
bool waitUntil(const std::function<bool()>& done) {
  auto deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// The same size and seed give the same bytes on each run, so a failure can be repeated. Each byte
// is the low part of one generator output.
std::string randomBytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Every file below root (relative path -> content) and every folder.
std::map<std::string, std::string> tree(const fs::path& root) {
  // A sorted map makes two trees comparable with ==, whatever order the file system lists them in.
  // Folders get an entry of their own, so a missing empty folder shows up as a difference.
  std::map<std::string, std::string> out;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    std::string relative = fs::relative(item.path(), root).string();
    // Keys carry the platform's own separator. A caller that compares them with literals holding
    // '/' has to convert them first.
    out[relative] = item.is_directory() ? "<dir>" : ReadFile(item.path());
  }
  return out;
}

bool holdsTemporaryFile(const fs::path& root) {
  // The iterator below would throw on a missing folder, and callers poll this before the receiver
  // has created its folder.
  if (!fs::exists(root)) return false;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.path().filename().string().starts_with(".velto-transfer-")) return true;
  }
  return false;
}

// Collects the progress records of one transport. The callback keeps a bare pointer to the
// recorder, so the recorder has to outlive the transport and any delivery thread that may still
// report.
class Recorder {
 public:
  std::function<void(const FileProgress&)> callback() {
    return [this](const FileProgress& p) {
      std::lock_guard lock(mu_);
      records_.push_back(p);
    };
  }
  // Returns a copy, so the caller can walk the records without the lock while more arrive.
  std::vector<FileProgress> records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Finds the first record with Done set for this ID, or nullopt while the transfer runs. Both
  // ends use the same ID for a transfer, which is why each has its own recorder.
  std::optional<FileProgress> final(const std::string& id) {
    std::lock_guard lock(mu_);
    for (const FileProgress& p : records_) {
      if (p.TransferID == id && p.Done) return p;
    }
    return std::nullopt;
  }
  bool waitFinal(const std::string& id) {
    // The lock is taken anew for each poll and released between polls; holding it throughout would
    // keep out the very record being waited for.
    return waitUntil([&] { return final(id).has_value(); });
  }

 private:
  std::mutex mu_;
  std::vector<FileProgress> records_;
};

// A controller (a) and a host (b) on one in-memory channel.
class TransportPair : public ::testing::Test {
 protected:
  void SetUp() override { make(); }

  // Builds both transports on the fixture's channels. A test that needs other time limits closes
  // the first pair and calls this again, which replaces a and b.
  void make(FileTransportTiming timing = {}) {
    FileTransportSettings controller;
    controller.destination = [this] { return (local / "configured").string(); };
    controller.progress = controllerProgress.callback();
    // Makes this end the controller: it refuses listings and files its peer starts unasked, and
    // accepts only what answers its own pull.
    controller.servePeer = false;
    controller.timing = timing;
    a = newFileTransport(ctx, channels.a, controller);
    FileTransportSettings host;
    // Read through the fixture whenever the host asks, so a test can change hostDestination
    // between two transfers without building a new transport.
    host.destination = [this] { return hostDestination; };
    host.progress = hostProgress.callback();
    host.timing = timing;
    b = newFileTransport(ctx, channels.b, host);
  }

  // Stops the channels before closing the transports. Some tests have already closed one or both
  // ends, so close() has to bear a second call.
  void TearDown() override {
    channels.a->Stop();
    channels.b->Stop();
    if (a) a->close();
    if (b) b->close();
  }

  // A message from the controller's side as the host receives it (or, to
  // the controller's end, from the host's side).
  void inject(const FileMessage& message, testing::FakeChannel* to = nullptr) {
    // The false flag marks a text message; injectChunk passes true for binary content. By default
    // the message enters at the host's end, without the controller's transport having sent it.
    std::string text = EncodeFileMessage(message);
    (to ? to : channels.b.get())->Inject(false, std::vector<uint8_t>(text.begin(), text.end()));
  }
  void injectChunk(const std::string& id, const std::string& data,
                   testing::FakeChannel* to = nullptr) {
    // The record carries the transfer ID together with the bytes, so the receiver can tell which
    // transfer a chunk belongs to.
    auto record = PackFileChunk(id, {reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    (to ? to : channels.b.get())->Inject(true, std::move(record).value());
  }
  // Returns once the controller has handled everything injected into its
  // end so far: it answers a listing request only after them.
  bool controllerCaughtUp() {
    // Gives each probe its own request ID. Without it, the answer to an earlier probe, still in
    // the delivered list, would be taken for the answer to this one.
    static std::atomic<int> count{0};
    FileMessage probe;
    // The controller refuses listings, but a refusal is also sent as fs_list_resp, and any answer
    // proves that the probe's turn has come.
    probe.Type = "fs_list";
    probe.ReqID = "caught-up-" + std::to_string(count++);
    inject(probe, channels.a.get());
    for (auto deadline = Clock::now() + kPatience; Clock::now() < deadline;) {
      // The controller's answers arrive at the host's end, hence channels.b here, while waitReply
      // looks at channels.a.
      for (const std::string& text : channels.b->DeliveredTexts()) {
        auto m = DecodeFileMessage(text);
        if (m.ok() && m->Type == "fs_list_resp" && m->ReqID == probe.ReqID) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // The host's replies, decoded, that satisfy match.
  std::optional<FileMessage> waitReply(const std::function<bool(const FileMessage&)>& match) {
    // Searches the delivered texts from the start on each poll, so it finds the earliest match,
    // including one that arrived before the call. Stays empty if nothing matches within kPatience.
    std::optional<FileMessage> found;
    waitUntil([&] {
      for (const std::string& text : channels.a->DeliveredTexts()) {
        auto message = DecodeFileMessage(text);
        if (message.ok() && match(*message)) {
          found = *message;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Takes the first acknowledgement for the ID, good or bad. A test that wants an error which may
  // follow a good one has to filter for it through waitReply.
  std::optional<FileMessage> waitAck(const std::string& id) {
    return waitReply(
        [&](const FileMessage& m) { return m.Type == "file_ack" && m.TransferID == id; });
  }

  // Builds the message that opens an entry. A negative totalBytes means "the same as size":
  // start(id, "keep.txt", 3) announces one entry and 3 bytes in total. Zero can't play that part,
  // since a transfer of nothing but folders has a true total of 0.
  static FileMessage start(const std::string& id, const std::string& rel, int64_t size,
                           int64_t totalFiles = 1, int64_t totalBytes = -1, bool isDir = false) {
    FileMessage m;
    m.Type = "file_start";
    m.TransferID = id;
    m.RelPath = rel;
    m.Size = size;
    m.IsDir = isDir;
    m.TotalFiles = totalFiles;
    m.TotalBytes = totalBytes < 0 ? size : totalBytes;
    return m;
  }
  // Builds the message that closes an entry, with the hash of the data given here. That data need
  // not be what was sent: passing other bytes is how a test forges a wrong hash. A folder uses the
  // hash of empty input.
  static FileMessage done(const std::string& id, const std::string& rel, const std::string& data) {
    FileMessage m;
    m.Type = "file_done";
    m.TransferID = id;
    m.RelPath = rel;
    Sha256 digest;
    digest.Update({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    m.SHA256 = digest.HexFinal();
    return m;
  }

  // Declared first and so destroyed last, after the transports that write into them.
  // hostDestination is built from remote and must stay below it.
  TempDir local, remote, outside;
  std::string hostDestination = (remote / "inbox").string();
  // No test cancels this context. The "context canceled" errors they expect come from closing a
  // transport or cancelling a transfer.
  base::Context ctx;
  // Before the channels: their delivery threads, which may still be in a
  // handler, end first.
  Recorder controllerProgress, hostProgress;
  ChannelPair channels;
  // Declared last, so these references are dropped before the channels and recorders they use go
  // away.
  std::shared_ptr<fileTransport> a, b;
};

TEST_F(TransportPair, SendsAFolderTreeThatArrivesVerifiedWithNothingElseLeft) {
  std::string big = randomBytes(3 * 1024 * 1024 + 17, 1);
  WriteFile(local / "src/报告/数据.bin", big);
  WriteFile(local / "src/empty.txt", "");
  // Exactly one full chunk, the boundary at which no shorter last chunk follows.
  WriteFile(local / "src/exact.bin", randomBytes(kChunkPayloadBytes, 2));
  // An empty folder can arrive only as an entry of its own, since no file inside it would cause it
  // to be created.
  fs::create_directories(local / "src/空的");
  WriteFile(local / "loose.txt", "loose");
  fs::create_directories(remote / "dest/src");
  // The target already has this folder and file. A send merges into the folder and overwrites the
  // file, here with empty content; a pull, in contrast, moves to a free name.
  WriteFile(remote / "dest/src/empty.txt", "replaced");

  std::string dest = (remote / "dest").string();
  ASSERT_FALSE(
      a->sendPaths(ctx, "t1", {(local / "src").string(), (local / "loose.txt").string()}, dest));
  // The local folder holds just the two items sent, so the destination has to mirror the whole of
  // it.
  auto expected = tree(local.path());
  auto arrived = tree(remote / "dest");
  EXPECT_EQ(arrived, expected);
  EXPECT_FALSE(holdsTemporaryFile(remote.path()));

  // No wait is needed on the sending side: its final record is there by the time sendPaths
  // returns.
  auto sent = controllerProgress.final("t1");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Direction, "send");
  EXPECT_EQ(sent->Percent, 100);
  // With several paths in one transfer, the record carries the name of the first.
  EXPECT_EQ(sent->Name, "src");
  // The 5 is the length of "loose". The empty file and the folders add nothing to the total.
  EXPECT_EQ(sent->TotalBytes, static_cast<int64_t>(big.size() + kChunkPayloadBytes + 5));
  EXPECT_EQ(sent->SentBytes, sent->TotalBytes);
  // The host reports from its own thread, so its final record may come after the send has
  // returned.
  ASSERT_TRUE(hostProgress.waitFinal("t1"));
  auto received = hostProgress.final("t1");
  EXPECT_EQ(received->Direction, "receive");
  EXPECT_EQ(received->Name, "src");
  EXPECT_EQ(received->Error, "");
  EXPECT_EQ(received->Percent, 100);
}

TEST_F(TransportPair, PullsIntoTheRecordedFolderAndListsTheHost) {
  WriteFile(remote / "share/a.txt", "alpha");
  fs::create_directories(remote / "share/inner");
  auto listing = a->list(ctx, (remote / "share").string());
  ASSERT_TRUE(listing.ok()) << listing.error().Message();
  ASSERT_EQ(listing->size(), 2u);
  // Folders are listed before files: "inner" comes first although "a.txt" sorts ahead of it by
  // name.
  EXPECT_EQ((*listing)[0].Name, "inner");
  EXPECT_TRUE((*listing)[0].IsDir);
  // The modification time is copied from the result itself, which leaves it out of the comparison.
  // The 5 is the size of "alpha".
  EXPECT_EQ((*listing)[1], (FileEntry{"a.txt", (remote / "share" / "a.txt").string(), false, 5,
                                      (*listing)[1].ModTime}));

  auto roots = a->list(ctx, "");
  ASSERT_TRUE(roots.ok());
#ifdef _WIN32
  // Dropping the first character leaves out the drive letter, which differs between machines:
  // "C:\" is compared as ":\".
  EXPECT_EQ((*roots)[0].Path.substr(1), ":\\");  // a drive
#else
  EXPECT_EQ((*roots)[0].Path, "/");
#endif
  auto failed = a->list(ctx, (remote / "absent").string());
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().Message().find("absent"), std::string::npos);

  // Returns an ID once the request is made, not when the files are there. How the pull ended shows
  // only in the final progress record.
  auto id = a->pull(ctx, (remote / "share").string(), (local / "got").string());
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(controllerProgress.waitFinal(*id));
  EXPECT_EQ(controllerProgress.final(*id)->Error, "");
  EXPECT_EQ(ReadFile(local / "got/share/a.txt"), "alpha");
  EXPECT_TRUE(fs::is_directory(local / "got/share/inner"));

  // Once complete, the pull no longer admits anything under its ID.
  std::string late = EncodeFileMessage(start(*id, "late.txt", 0));
  channels.a->Inject(false, std::vector<uint8_t>(late.begin(), late.end()));
  // Searches the host's end, where the controller's answers arrive; waitReply looks at the other
  // end and would never see this one.
  ASSERT_TRUE(waitUntil([&] {
    for (const std::string& text : channels.b->DeliveredTexts()) {
      auto m = DecodeFileMessage(text);
      if (m.ok() && m->Type == "file_ack" && m->TransferID == *id &&
          m->Error == "file transfer refused") {
        return true;
      }
    }
    return false;
  }));
  EXPECT_FALSE(fs::exists(local / "got/late.txt"));

  // A pull of something the host cannot send ends on the controller with
  // the host's reason.
  auto bad = a->pull(ctx, (remote / "absent").string(), (local / "got").string());
  // The call itself succeeds even though the path does not exist, because the host finds that out
  // only later.
  ASSERT_TRUE(bad.ok());
  ASSERT_TRUE(controllerProgress.waitFinal(*bad));
  EXPECT_NE(controllerProgress.final(*bad)->Error.find("absent"), std::string::npos);
}

// The host plays dead and the test speaks for it: whatever it sends under
// a pull, only the pulled item lands, within what it announced, and nothing
// already in the controller's folder changes.
TEST_F(TransportPair, AHostileHostCannotWriteBesideOrBeyondThePulledItem) {
  // Silences the real host, which would otherwise answer the pull. The channel stays open, and the
  // test injects its own messages at the controller's end.
  b->close();
  testing::FakeChannel* host = channels.a.get();
  const std::string outsideError = "pulled entry outside the requested item";
  const std::string inconsistent = "inconsistent transfer metadata";
  struct Case {
    std::string name;
    std::string source;  // what the controller pulls
    std::function<void(const std::string& id)> send;
    std::string error;               // of the pull's final record
    std::set<std::string> expected;  // what the folder then holds
  };
  // Sends one complete entry: start, content, done. The totals are those of the whole transfer and
  // are repeated with each entry. Empty data sends no chunk at all.
  auto file = [&](const std::string& id, const std::string& rel, const std::string& data,
                  int64_t totalFiles, int64_t totalBytes) {
    inject(start(id, rel, static_cast<int64_t>(data.size()), totalFiles, totalBytes), host);
    if (!data.empty()) injectChunk(id, data, host);
    inject(done(id, rel, data), host);
  };
  auto folder = [&](const std::string& id, const std::string& rel, int64_t totalFiles,
                    int64_t totalBytes) {
    inject(start(id, rel, 0, totalFiles, totalBytes, true), host);
    inject(done(id, rel, ""), host);
  };
  const std::vector<Case> cases = {
      {"another name instead of the file",
       "/srv/share/report.txt",
       [&](const std::string& id) { file(id, "notes.txt", "evil", 1, 4); },
       outsideError,
       {"notes.txt"}},
      {"the file with extra entries beside it",
       "/srv/share/report.txt",
       [&](const std::string& id) {
         // The totals add up, 3 + 4 + 4 = 11 bytes in three entries, but a pulled file must be the
         // only entry. The first start is therefore refused already, and not even report.txt
         // lands.
         file(id, "report.txt", "rep", 3, 11);
         file(id, "notes.txt", "evil", 3, 11);
         file(id, ".config/autostart/update-helper.desktop", "evil", 3, 11);
       },
       inconsistent,
       {"notes.txt"}},
      {"an entry beside the pulled folder",
       "/srv/share/photos",
       [&](const std::string& id) {
         // The folder is the pulled item and lands. The entry beside it then fails the pull, but
         // the folder stays.
         folder(id, "photos", 2, 4);
         file(id, ".config/autostart/update-helper.desktop", "evil", 2, 4);
       },
       outsideError,
       {"notes.txt", "photos"}},
      {"the folder's content without the folder first",
       "/srv/share/photos/",
       [&](const std::string& id) { file(id, "photos/notes.txt", "evil", 1, 4); },
       outsideError,
       {"notes.txt"}},
      {"the folder twice",
       "/srv/share/photos",
       [&](const std::string& id) {
         // Only the first start may name the pulled folder itself; entries after it have to lie
         // inside. The repeat counts as outside.
         folder(id, "photos", 2, 0);
         folder(id, "photos", 2, 0);
       },
       outsideError,
       {"notes.txt", "photos"}},
      {"more bytes than the entry announced",
       "/srv/share/report.txt",
       [&](const std::string& id) {
         // Announces 3 bytes and then sends 7 in one chunk.
         inject(start(id, "report.txt", 3), host);
         injectChunk(id, "toolong", host);
       },
       "unexpected or oversized file chunk",
       {"notes.txt"}},
      {"more bytes than the transfer announced",
       "/srv/share/photos",
       [&](const std::string& id) {
         // Announces 4 bytes in all, and a.jpg uses them up. The single byte of b.jpg would make
         // 5, so that entry is refused, while a.jpg, already complete, stays.
         folder(id, "photos", 3, 4);
         file(id, "photos/a.jpg", "aaaa", 3, 4);
         file(id, "photos/b.jpg", "b", 3, 4);
       },
       inconsistent,
       {"notes.txt", "photos", "photos/a.jpg"}},
      {"more entries than the transfer announced",
       "/srv/share/photos",
       [&](const std::string& id) {
         // The folder and a.jpg make up the 2 announced entries, so the pull ends without an
         // error. The third comes under a finished ID: it is refused, and the final record keeps
         // its empty error.
         folder(id, "photos", 2, 1);
         file(id, "photos/a.jpg", "a", 2, 1);
         file(id, "photos/b.jpg", "", 2, 1);
       },
       "",
       {"notes.txt", "photos", "photos/a.jpg"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a folder of its own, got-0, got-1 and so on, so what one case leaves can't
    // show up in the next.
    fs::path dest = local / ("got-" + std::to_string(n++));
    WriteFile(dest / "notes.txt", "mine");
    auto id = a->pull(ctx, c.source, dest.string());
    ASSERT_TRUE(id.ok());
    c.send(*id);
    // The final record may come at the first bad message, with later ones still queued. Looking at
    // the folder before they are handled could miss a file that lands late.
    ASSERT_TRUE(controllerCaughtUp());
    ASSERT_TRUE(controllerProgress.waitFinal(*id));
    EXPECT_EQ(controllerProgress.final(*id)->Error, c.error);
    std::set<std::string> held;
    for (const auto& [relative, content] : tree(dest))
      held.insert(fs::path(relative).generic_string());
    // An exact comparison, so a leftover temporary file would fail it too.
    EXPECT_EQ(held, c.expected);
    EXPECT_EQ(ReadFile(dest / "notes.txt"), "mine");
  }
}

TEST_F(TransportPair, APullKeepsWhatIsThereAndLandsUnderAFreeName) {
  WriteFile(remote / "share/report.txt", "new report");
  WriteFile(remote / "share/photos/a.jpg", "a");
  WriteFile(remote / "share/photos/sub/b.jpg", "b");
  WriteFile(local / "got/report.txt", "old report");
  WriteFile(local / "got/report (1).txt", "older report");
  WriteFile(local / "got/photos/x.jpg", "x");
  struct Case {
    std::string source;
    std::string savedAs;
  };
  // The order matters: the first pull takes "report (2).txt", so the second finds that name in use
  // and moves on to (3). The number goes before a file's extension and at the end of a folder's
  // name.
  const std::vector<Case> cases = {
      {"share/report.txt", "report (2).txt"},
      {"share/report.txt", "report (3).txt"},
      {"share/photos", "photos (1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.savedAs);
    auto id = a->pull(ctx, (remote / c.source).string(), (local / "got").string());
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(controllerProgress.waitFinal(*id));
    auto final = controllerProgress.final(*id);
    EXPECT_EQ(final->Error, "");
    // The final record carries the name the item was saved under, not the one it has on the host.
    EXPECT_EQ(final->Name, c.savedAs);
  }
  EXPECT_EQ(ReadFile(local / "got/report (2).txt"), "new report");
  EXPECT_EQ(ReadFile(local / "got/report (3).txt"), "new report");
  // The pulled folder lands whole under its new name instead of being merged into the existing
  // "photos".
  EXPECT_EQ(tree(local / "got/photos (1)"), tree(remote / "share/photos"));
  // What was there before is as it was.
  EXPECT_EQ(ReadFile(local / "got/report.txt"), "old report");
  EXPECT_EQ(ReadFile(local / "got/report (1).txt"), "older report");
  EXPECT_EQ(tree(local / "got/photos"), (std::map<std::string, std::string>{{"x.jpg", "x"}}));
  EXPECT_FALSE(holdsTemporaryFile(local.path()));
}

// A receiver that died mid-file left its temporary file behind; the next
// one to write into that folder removes it, but never one young enough to
// belong to a transfer still running in another process.
TEST_F(TransportPair, StaleTemporaryFilesAreSweptAndFreshOnesKept) {
  WriteFile(remote / "share/pulled.txt", "p");
  WriteFile(local / "sent.txt", "s");
  const auto now = fs::file_time_type::clock::now();
  struct Case {
    std::string name;
    fs::file_time_type::duration age;
    bool swept;
  };
  // Age alone doesn't decide: the last two are old enough but lack the prefix or the .part ending,
  // and are kept. The prefixed ones place the age limit somewhere between 10 and 70 minutes.
  const std::vector<Case> cases = {
      {".velto-transfer-dead.part", std::chrono::hours(2), true},
      {".velto-transfer-stalled.part", std::chrono::minutes(70), true},
      {".velto-transfer-live.part", std::chrono::minutes(10), false},
      {".velto-transfer-now.part", std::chrono::seconds(0), false},
      {"mine.part", std::chrono::hours(2), false},
      {".velto-transfer-dead.part.txt", std::chrono::hours(2), false},
  };
  // One folder for each direction: the send below writes into the host's inbox, the pull into the
  // controller's folder, so the sweep is checked on both ends.
  const std::vector<fs::path> folders = {remote / "inbox", local / "got"};
  for (const fs::path& folder : folders) {
    for (const Case& c : cases) {
      WriteFile(folder / c.name, "left");
      fs::last_write_time(folder / c.name, now - c.age);
    }
  }
  ASSERT_FALSE(a->sendPaths(ctx, "sweep", {(local / "sent.txt").string()}, ""));
  auto id = a->pull(ctx, (remote / "share/pulled.txt").string(), (local / "got").string());
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(controllerProgress.waitFinal(*id));
  EXPECT_EQ(ReadFile(remote / "inbox/sent.txt"), "s");
  EXPECT_EQ(ReadFile(local / "got/pulled.txt"), "p");
  for (const fs::path& folder : folders) {
    for (const Case& c : cases) {
      EXPECT_EQ(fs::exists(folder / c.name), !c.swept) << folder / c.name;
    }
  }
}

TEST_F(TransportPair, TheControllerServesNothingItsHostAsksFor) {
  WriteFile(local / "secret.txt", "private");
  auto listing = b->list(ctx, local.path().string());
  ASSERT_FALSE(listing.ok());
  EXPECT_EQ(listing.error().Message(), "file transfer refused");

  WriteFile(remote / "push.txt", "unasked");
  base::Error pushed =
      b->sendPaths(ctx, "push", {(remote / "push.txt").string()}, (local / "inbox").string());
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed.Message(), "file transfer refused");
  // Neither the folder the host asked for nor the controller's configured one may appear: the
  // refusal has to come before any folder is created.
  EXPECT_FALSE(fs::exists(local / "inbox"));
  EXPECT_FALSE(fs::exists(local / "configured"));
}

TEST_F(TransportPair, HostileRelativePathsNeverReachOutsideTheDestination) {
  fs::create_directories(remote / "inbox");
  // One link leads to a folder outside, the other to a file there that does not exist yet, so
  // writing through either would create something in outside. The second link is tried only if the
  // first worked.
  const bool linked =
      testutil::CreateDirectorySymlink(outside.path(), remote / "inbox/escape") &&
      testutil::CreateFileSymlink(outside / "planted.txt", remote / "inbox/planted.txt");
#ifndef _WIN32
  ASSERT_TRUE(linked);
#endif
  const std::string linkError = "transfer path contains a link or junction";
  struct Case {
    std::string relPath;
    std::string error;
  };
  // The same cases run on every platform, so backslash paths, drive letters and reserved Windows
  // names are refused on Linux as well.
  const std::vector<Case> cases = {
      {"../evil.txt", "unsafe relative transfer path"},
      {"a/../../evil.txt", "unsafe relative transfer path"},
      {"..\\evil.txt", "unsafe relative transfer path"},
      {"/tmp/evil.txt", "invalid relative transfer path"},
      {"\\\\server\\share\\evil.txt", "invalid relative transfer path"},
      {"C:\\evil.txt", "invalid relative transfer path"},
      {"escape/evil.txt", linkError},
      {"planted.txt", linkError},
      {"con", "reserved Windows file name"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Windows makes links only with administrator rights or in developer
    // mode: without them the planted links are not there to refuse.
    if (!linked && c.error == linkError) continue;
    std::string id = "hostile-" + std::to_string(n++);
    // Sends the whole entry without waiting for an answer to the start. waitAck returns the first
    // reply, so the error compared below is the one about the path.
    inject(start(id, c.relPath, 4));
    injectChunk(id, "evil");
    inject(done(id, c.relPath, "evil"));
    auto ack = waitAck(id);
    ASSERT_TRUE(ack) << c.relPath;
    EXPECT_FALSE(ack->OK);
    EXPECT_EQ(ack->Error, c.error) << c.relPath;
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // Where "../evil.txt" would land when resolved from the inbox.
  EXPECT_FALSE(fs::exists(remote / "evil.txt"));
  EXPECT_FALSE(holdsTemporaryFile(remote.path()));
}

TEST_F(TransportPair, ABadEntryLeavesTheTargetAsItWasAndNoTemporaryFile) {
  fs::create_directories(remote / "inbox");
  WriteFile(remote / "inbox/keep.txt", "original");
  struct Case {
    std::string name;
    std::function<void(const std::string& id)> run;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"wrong hash",
       [&](const std::string& id) {
         // The size is right, 3 bytes for 3 announced, so only the hash, taken from "xyz" instead
         // of "new", can give the entry away.
         inject(start(id, "keep.txt", 3));
         injectChunk(id, "new");
         inject(done(id, "keep.txt", "xyz"));
       },
       "file SHA-256 mismatch"},
      {"chunk beyond the announced size",
       [&](const std::string& id) {
         inject(start(id, "keep.txt", 3));
         injectChunk(id, "toolong");
       },
       "unexpected or oversized file chunk"},
      {"done before all content",
       [&](const std::string& id) {
         // The hash is correct for the 2 bytes sent, so the entry has to fail on its length, 2 of
         // 3.
         inject(start(id, "keep.txt", 3));
         injectChunk(id, "ne");
         inject(done(id, "keep.txt", "ne"));
       },
       "incomplete transfer"},
      {"done for another entry",
       [&](const std::string& id) {
         // Size and hash both fit; only the path differs from the entry that is open.
         inject(start(id, "keep.txt", 1));
         injectChunk(id, "n");
         inject(done(id, "other.txt", "n"));
       },
       "incomplete transfer"},
      {"totals that do not add up",
       [&](const std::string& id) {
         // The entry is complete with its 1 byte, but the transfer announced 2 in its only entry.
         inject(start(id, "sum.txt", 1, 1, 2));
         injectChunk(id, "n");
         inject(done(id, "sum.txt", "n"));
       },
       "transfer total size mismatch"},
      {"a folder with a size",
       [&](const std::string& id) { inject(start(id, "dir", 5, 1, 5, true)); },
       "invalid transfer metadata"},
      {"a second start while an entry is open",
       [&](const std::string& id) {
         // Two entries of 3 bytes fit the announced total of 6, so what is wrong with the second
         // start is that the first entry is still open.
         inject(start(id, "keep.txt", 3, 2, 6));
         inject(start(id, "keep.txt", 3, 2, 6));
       },
       "inconsistent transfer metadata"},
      {"done of an unknown transfer",
       [&](const std::string& id) { inject(done(id, "keep.txt", "")); }, "unknown transfer"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string id = "bad-" + std::to_string(n++);
    c.run(id);
    // Skips acknowledgements without an error, because a case may draw a good one before the
    // failure.
    auto ack = waitReply([&](const FileMessage& m) {
      return m.Type == "file_ack" && m.TransferID == id && !m.Error.empty();
    });
    ASSERT_TRUE(ack) << c.name;
    EXPECT_EQ(ack->Error, c.error) << c.name;
    EXPECT_EQ(ReadFile(remote / "inbox/keep.txt"), "original") << c.name;
    // Polled, because the reply may be seen before the temporary file is gone.
    EXPECT_TRUE(waitUntil([&] { return !holdsTemporaryFile(remote.path()); })) << c.name;
  }
}

TEST_F(TransportPair, ANinthIncomingTransferIsRefused) {
  // Each start announces 10 bytes that never follow, so the eight transfers stay open and hold
  // their places.
  for (int i = 0; i < 8; ++i) inject(start("in-" + std::to_string(i), "f" + std::to_string(i), 10));
  inject(start("in-8", "f8", 10));
  auto ack = waitAck("in-8");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Error, "too many incoming transfers");
  // The eight stay open, each with its temporary file, until the transport
  // closes and removes them all.
  EXPECT_TRUE(waitUntil([&] { return holdsTemporaryFile(remote / "inbox"); }));
  b->close();
  // Checked without waiting: close() has to have removed the files by the time it returns.
  EXPECT_FALSE(holdsTemporaryFile(remote.path()));
}

TEST_F(TransportPair, ANinthConcurrentSendIsRefusedAsBusy) {
  WriteFile(local / "f.txt", "x");
  channels.b->Pause();  // no acknowledgement comes back meanwhile
  std::vector<std::future<base::Error>> sends;
  for (int i = 0; i < 8; ++i) {
    sends.push_back(std::async(std::launch::async, [&, i] {
      return a->sendPaths(ctx, "s" + std::to_string(i), {(local / "f.txt").string()}, "");
    }));
  }
  // Each send reports its start once registered.
  ASSERT_TRUE(waitUntil([&] {
    // Counts distinct IDs rather than records, since one send may report more than once.
    std::set<std::string> running;
    for (const FileProgress& p : controllerProgress.records()) running.insert(p.TransferID);
    return running.size() == 8;
  }));
  base::Error ninth = a->sendPaths(ctx, "s8", {(local / "f.txt").string()}, "");
  ASSERT_TRUE(ninth);
  EXPECT_EQ(ninth.Message(), "file transfer unavailable or busy");
  // The same ID twice is refused the same way.
  base::Error again = a->sendPaths(ctx, "s0", {(local / "f.txt").string()}, "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "file transfer unavailable or busy");
  // Has to come before the futures are read: with the acknowledgements held back, the sends would
  // go on waiting.
  a->close();
  for (auto& send : sends) EXPECT_EQ(send.get().Message(), "context canceled");
  channels.b->Resume();
}

TEST_F(TransportPair, AFileThatGrowsWhileSentFailsAndTheReceiverKeepsNothing) {
  std::string path = (local / "growing.bin").string();
  WriteFile(path, randomBytes(2 * 1024 * 1024, 3));
  channels.b->Pause();
  auto send = std::async(std::launch::async, [&] { return a->sendPaths(ctx, "g", {path}, ""); });
  // The sender is held by the channel's backlog in the middle of the file.
  ASSERT_TRUE(waitUntil([&] { return channels.a->BufferedAmount() > kMaxChannelBacklog; }));
  {
    // Appends 100000 bytes to a file whose announced size is 2097152. The inner block closes the
    // stream, so the bytes are written out before the sender goes on.
    std::ofstream grow(path, std::ios::app | std::ios::binary);
    grow << randomBytes(100000, 4);
  }
  channels.b->Resume();
  base::Error err = send.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "file changed during transfer");
  EXPECT_EQ(controllerProgress.final("g")->Error, "file changed during transfer");
  ASSERT_TRUE(hostProgress.waitFinal("g"));
  // The receiver learns only that the transfer was cancelled; the reason stays with the sender.
  EXPECT_EQ(hostProgress.final("g")->Error, "transfer canceled");
  EXPECT_TRUE(fs::is_empty(remote / "inbox"));
}

TEST_F(TransportPair, CancelFromEitherSideInTheMiddleLeavesNoPartialFile) {
  std::string payload = randomBytes(4 * 1024 * 1024, 5);
  WriteFile(local / "big.bin", payload);
  WriteFile(remote / "share/big.bin", payload);
  for (bool fromSender : {true, false}) {
    SCOPED_TRACE(fromSender ? "sender cancels" : "receiver cancels");
    std::string id = fromSender ? "c-send" : "c-recv";
    channels.b->Pause();
    auto send = std::async(std::launch::async, [&] {
      return a->sendPaths(ctx, id, {(local / "big.bin").string()}, "");
    });
    ASSERT_TRUE(waitUntil([&] { return channels.a->BufferedAmount() > kMaxChannelBacklog; }));
    channels.b->Resume();
    // Waits until the host has reported the transfer, so that the cancel meets one it already
    // knows, whichever end it comes from.
    ASSERT_TRUE(waitUntil([&] {
      auto records = hostProgress.records();
      return std::any_of(records.begin(), records.end(),
                         [&](const FileProgress& p) { return p.TransferID == id; });
    }));
    (fromSender ? a : b)->cancelTransfer(id, true);
    base::Error err = send.get();
    ASSERT_TRUE(err);
    // Which message the send ends with depends on whether its own context or the cancelled
    // transfer is noticed first, so both are accepted.
    EXPECT_TRUE(err.Message() == "transfer canceled" || err.Message() == "context canceled")
        << err.Message();
    ASSERT_TRUE(hostProgress.waitFinal(id));
    EXPECT_EQ(hostProgress.final(id)->Error, "transfer canceled");
    EXPECT_TRUE(waitUntil([&] { return fs::is_empty(remote / "inbox"); }));
  }

  // A pull cancelled by the controller that asked for it.
  channels.a->Pause();
  // The roles are swapped: the controller's end is paused, so the backlog grows at the host, which
  // is now the sender. The pull still returns its ID, as it doesn't wait for the host's answer.
  auto id = a->pull(ctx, (remote / "share/big.bin").string(), (local / "pulled").string());
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(waitUntil([&] { return channels.b->BufferedAmount() > kMaxChannelBacklog; }));
  channels.a->Resume();
  a->cancelTransfer(*id, true);
  ASSERT_TRUE(controllerProgress.waitFinal(*id));
  EXPECT_EQ(controllerProgress.final(*id)->Error, "transfer canceled");
  ASSERT_TRUE(hostProgress.waitFinal(*id));
  EXPECT_TRUE(waitUntil([&] { return !holdsTemporaryFile(local / "pulled"); }));
  EXPECT_FALSE(fs::exists(local / "pulled/big.bin"));
}

TEST_F(TransportPair, ACutChannelEndsTheSendAndClosingTheReceiverRemovesItsPart) {
  WriteFile(local / "big.bin", randomBytes(4 * 1024 * 1024, 6));
  FileTransportTiming timing;
  // Limits how long a sender waits for the backlog to shrink. Two seconds let the stall below come
  // quickly.
  timing.readyLimit = std::chrono::seconds(2);
  // The first pair has to go before make() puts a second one on the same channels.
  a->close();
  b->close();
  make(timing);
  channels.b->Pause();
  auto send = std::async(std::launch::async, [&] {
    return a->sendPaths(ctx, "cut", {(local / "big.bin").string()}, "");
  });
  ASSERT_TRUE(waitUntil([&] { return channels.a->BufferedAmount() > kMaxChannelBacklog; }));
  // Held long enough, the sender gives up on the channel.
  base::Error stalled = send.get();
  ASSERT_TRUE(stalled);
  EXPECT_EQ(stalled.Message(), "file channel stalled");

  channels.b->Resume();
  // A stalled send leaves the transport usable: once the channel moves again, the same one starts
  // another transfer.
  auto again = std::async(std::launch::async, [&] {
    return a->sendPaths(ctx, "cut2", {(local / "big.bin").string()}, "");
  });
  // The temporary file shows that the host is in the middle of the entry, so the cut comes with a
  // partial file on disk.
  ASSERT_TRUE(waitUntil([&] { return holdsTemporaryFile(remote / "inbox"); }));
  channels.a->Close();
  base::Error closed = again.get();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed.Message(), "file channel closed");
  b->close();
  EXPECT_FALSE(holdsTemporaryFile(remote.path()));
  EXPECT_FALSE(fs::exists(remote / "inbox/big.bin"));
}

TEST_F(TransportPair, ReceivesIntoTheConfiguredFolderWhenTheSenderLeavesTheChoice) {
  WriteFile(local / "note.txt", "n");
  // This marker is treated like an empty destination: the file goes into the host's configured
  // folder.
  ASSERT_FALSE(a->sendPaths(ctx, "x1", {(local / "note.txt").string()}, "__ACTIVE_EXPLORER__"));
  EXPECT_EQ(ReadFile(remote / "inbox/note.txt"), "n");
  // Takes effect with the next transfer, because the host asks for its folder anew instead of
  // keeping the first answer.
  hostDestination = (remote / "second").string();
  ASSERT_FALSE(a->sendPaths(ctx, "x2", {(local / "note.txt").string()}, ""));
  EXPECT_EQ(ReadFile(remote / "second/note.txt"), "n");
}

TEST(FileProgress, PercentIsTruncatedCappedAndFullWhenDoneWithoutError) {
  struct Case {
    int64_t sent, total;
    bool done;
    std::string error;
    int percent;
  };
  // 2 of 3 is 66.7 and is cut to 66; 5 of 3 is capped at 100. A total of 0 must not be divided by
  // and gives 0 until done. Ending without an error gives 100 even at 1 of 3, while ending with
  // one keeps the 33 reached.
  const std::vector<Case> cases = {
      {1, 3, false, "", 33},  {2, 3, false, "", 66}, {0, 0, true, "", 100}, {0, 0, false, "", 0},
      {5, 3, false, "", 100}, {1, 3, true, "x", 33}, {1, 3, true, "", 100},
  };
  for (const Case& c : cases) {
    FileProgress record;
    record.SentBytes = c.sent;
    record.TotalBytes = c.total;
    record.Done = c.done;
    record.Error = c.error;
    EXPECT_EQ(progressPercent(record), c.percent) << c.sent << "/" << c.total;
  }
}

}  // namespace
}  // namespace velto::rtc::filetransfer
