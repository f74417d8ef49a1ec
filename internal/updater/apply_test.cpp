/*
 * Tests ApplyPendingIfReady against a real folder tree with an installed program, a staged release
 * and its signed record. The fixture builds a state in which the update would be applied; a test
 * then spoils one part of it or changes who is asked. Results are read from the return value, from
 * the captured log and, on POSIX systems, from the files that the fake programs leave in out/ when
 * they run. The swap happens in another process, so the tests wait before they look for those
 * files.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "internal/base/log.h"
#include "internal/testutil/env.h"
#include "internal/updater/pending.h"
#include "internal/updater/platform.h"
#include "internal/updater/release_signature.h"
#include "internal/updater/test_support.h"
#include "internal/updater/updater.h"

namespace velto::updater {

#ifdef _WIN32
namespace testing {

// A fake program is only bytes on Windows: what the swap script starts is
// left to where PowerShell runs it.
inline void WriteFakeProgram(const std::filesystem::path& path, const std::string& name,
                             const std::filesystem::path&) {
  WriteFile(path, "MZ fake program " + name);
}

}  // namespace testing
#endif

namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
#ifndef _WIN32
using testing::RecordedArguments;
using testing::WaitForFile;
#endif
namespace fs = std::filesystem;

// The log lines written while it lives.
class CapturedLog {
 public:
  CapturedLog() : file_(testutil::OpenTempFile()) { base::SetLogOutput(file_); }
  ~CapturedLog() {
    // The log must leave the file before it is closed, or the next line logged would go to a
    // closed stream.
    base::SetLogOutput(stderr);
    std::fclose(file_);
  }
  // Reads from the start each time and stops at the end of the file, so lines logged later are
  // added after the earlier ones and a second call returns them all.
  std::string Text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string text;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, file_)) text.append(buf, n);
    return text;
  }

 private:
  std::FILE* file_;
};

// A program "velto" in app/ with release 2.1.0 of it staged in updates/,
// signed with the development key.
// Public: the cases of a table arrange it.
class ApplyTest : public ::testing::Test {
 public:
  // The order matters: the staged file must exist before its digest is taken, and the signature is
  // made over that digest.
  ApplyTest() {
    for (const char* sub : {"app", "updates", "out"}) fs::create_directories(dir() / sub);
    testing::WriteFakeProgram(dir() / "app" / "velto", "old", dir() / "out");
    testing::WriteFakeProgram(staged(), "new", dir() / "out");
    pending.version = "2.1.0";
    pending.path = staged().string();
    pending.sha256 = *FileDigest(staged().string(), kMaxUpdateBytes);
    pending.releaseNotes = "faster";
    pending.signature = testing::DevelopmentSignature("linux-x86_64", "2.1.0", pending.sha256);
    EXPECT_FALSE(WritePending(updates(), pending));

    settings = testing::DevelopmentSettings();
    settings.updatesDir = updates();
    // Fixed, whatever system runs the test, because the signature above names this platform and
    // VerifyRelease is given this value.
    settings.platform = "linux-x86_64";
    settings.currentVersion = "2.0.1";
    settings.executable = (dir() / "app" / "velto").string();
    // Spaces, both kinds of quote and a backslash show whether the swap script passes arguments on
    // unchanged.
    settings.arguments = {"-connect", "987 654 321", "a'b\"c\\"};
  }

  fs::path dir() const { return folder.path(); }

#ifdef _WIN32
  // On Windows only the start of the swap is checked: a fake program is no
  // program there. The script waits for this process, which outlives the
  // short wait, and then gives up without a change.
  void WaitForThisProcessBriefly() {
    // With 0, ApplyPendingIfReady fills in the id of the current process.
    settings.processId = 0;
    settings.swapWaitLimit = std::chrono::seconds(1);
  }
#endif
  fs::path staged() const { return dir() / "updates" / StagedFileName("2.1.0"); }
  std::string updates() const { return (dir() / "updates").string(); }

  testing::TempFolder folder;
  PendingUpdate pending;
  Settings settings;
};

// Each case breaks one thing in a state that is otherwise ready to apply, then expects a refusal
// and either one given log line or silence. Where a later check is meant to refuse, the case keeps
// the earlier ones satisfied, so the message shows which check stopped the update.
TEST_F(ApplyTest, NothingIsAppliedWhenTheRecordDoesNotHoldUp) {
  base::Result<KeyPair> key = GenerateKey();
  ASSERT_TRUE(key.ok());
  struct Case {
    std::string name;
    std::function<void(ApplyTest&)> arrange;
    std::string log;  // "" for nothing logged
  };
  // The first three cases are silent because applyPending returns false for them and not an error:
  // no record, 2.1.0 against a running 2.1.0, and 2.1.0 against v3.0.0.
  const Case cases[] = {
      {"no record", [](ApplyTest& t) { fs::remove(t.dir() / "updates" / "pending.json"); }, ""},
      {"same version", [](ApplyTest& t) { t.settings.currentVersion = "2.1.0"; }, ""},
      {"newer running", [](ApplyTest& t) { t.settings.currentVersion = "v3.0.0"; }, ""},
      {"staged file altered", [](ApplyTest& t) { std::ofstream(t.staged(), std::ios::app) << "x"; },
       "pending update not applied: staged update SHA-256 verification failed"},
      {"staged file gone", [](ApplyTest& t) { fs::remove(t.staged()); },
       "pending update not applied: lstat " + staged().string() + ": no such file or directory"},
#ifndef _WIN32
      // GCC's library for Windows reads a link as its target, and Wine's
      // links to Windows paths do not resolve: POSIX systems only.
      {"staged file a link",
       [](ApplyTest& t) {
         // The link leads to the very same bytes, so the digest would still match and only the
         // kind of file is left to refuse.
         fs::rename(t.staged(), t.dir() / "real");
         ASSERT_TRUE(testutil::CreateFileSymlink(t.dir() / "real", t.staged()));
       },
       "pending update not applied: pending update is not a regular executable file"},
#endif
      {"path elsewhere",
       [](ApplyTest& t) {
         t.pending.path = (t.dir() / "app" / "velto").string();
         EXPECT_FALSE(WritePending(t.updates(), t.pending));
       },
       "pending update not applied: pending update has an invalid path or digest"},
      {"record too large",
       [](ApplyTest& t) {
         // One byte over the limit, the smallest size that must be refused.
         testing::WriteFile(t.dir() / "updates" / "pending.json",
                            std::string(kMaxMetadataBytes + 1, ' '));
       },
       "pending update not applied: pending update metadata exceeds limit"},
      {"invalid version",
       [](ApplyTest& t) {
         t.pending.version = "2.1";
         EXPECT_FALSE(WritePending(t.updates(), t.pending));
       },
       "pending update not applied: invalid semantic version"},
      {"running the staged file",
       [](ApplyTest& t) { t.settings.executable = t.updates() + "/./" + StagedFileName("2.1.0"); },
       "pending update not applied: cannot replace the staged executable itself"},
      // The record is checked against the publisher's signature again: what
      // changed in the updates folder since staging is not installed.
      {"unsigned",
       [](ApplyTest& t) {
         t.pending.signature.clear();
         EXPECT_FALSE(WritePending(t.updates(), t.pending));
       },
       "pending update not applied: update signature verification failed"},
      {"signed with another key",
       [&key](ApplyTest& t) {
         // A well-formed signature over the right platform, version and digest; only the key
         // differs from the one in settings.
         t.pending.signature =
             *SignRelease(key->privateKeyPEM, "linux-x86_64", "2.1.0", t.pending.sha256);
         EXPECT_FALSE(WritePending(t.updates(), t.pending));
       },
       "pending update not applied: update signature verification failed"},
      {"another file and its digest",
       [](ApplyTest& t) {
         std::ofstream(t.staged(), std::ios::app) << "x";
         // The record gets the digest of the altered file, so the digest check passes and the
         // signature, made over the old digest, has to catch the change.
         t.pending.sha256 = *FileDigest(t.staged().string(), kMaxUpdateBytes);
         EXPECT_FALSE(WritePending(t.updates(), t.pending));
       },
       "pending update not applied: update signature verification failed"},
      {"signature altered",
       [](ApplyTest& t) {
         char& c = t.pending.signature[5];
         // Always puts in a different character: an 'A' becomes 'B', and anything else becomes
         // 'A'. The length stays the same.
         c = c == 'A' ? 'B' : 'A';
         EXPECT_FALSE(WritePending(t.updates(), t.pending));
       },
       "pending update not applied: update signature verification failed"},
      {"version raised",
       [](ApplyTest& t) {
         // The copy has the name that belongs to 2.2.0 and the signed bytes, so path and digest
         // agree with the record. Only the version differs from what was signed.
         fs::copy_file(t.staged(), t.dir() / "updates" / StagedFileName("2.2.0"),
                       fs::copy_options::overwrite_existing);
         t.pending.version = "2.2.0";
         t.pending.path = (t.dir() / "updates" / StagedFileName("2.2.0")).string();
         EXPECT_FALSE(WritePending(t.updates(), t.pending));
       },
       "pending update not applied: update signature verification failed"},
      {"no publisher key", [](ApplyTest& t) { t.settings.publicKey.clear(); },
       "pending update not applied: this build has no publisher key: self-update is off"},
  };
  // The cases change pending in place, so the good record is kept here and put back before each of
  // them.
  const PendingUpdate recorded = pending;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyTest& t = *this;
    // Each case starts from the staged release.
    testing::WriteFakeProgram(dir() / "updates" / "velto-2.1.0.fresh", "new", dir() / "out");
    // fs::exists follows links, so a link left by an earlier case is asked about separately.
    // Removing a file that is already gone is no error.
    if (fs::is_symlink(staged()) || !fs::exists(staged())) fs::remove(staged());
    // The recorded digest is used again, so the fresh program must have the same bytes as the one
    // the constructor staged.
    fs::rename(dir() / "updates" / "velto-2.1.0.fresh", staged());
    pending = recorded;
    ASSERT_FALSE(WritePending(updates(), pending));
    // Some cases change settings as well; they are put back at the end of the round.
    Settings saved = settings;
    c.arrange(t);

    CapturedLog log;
    // Automatic updates are on, so the missing confirm function cannot be the reason for a
    // refusal.
    EXPECT_FALSE(ApplyPendingIfReady(true, nullptr, settings));
    std::string text = log.Text();
    if (c.log.empty()) {
      EXPECT_EQ(text, "");
    } else {
      // The space before and the newline after make the message match up to the end of its line,
      // whatever prefix the log puts in front.
      EXPECT_NE(text.find(" " + c.log + "\n"), std::string::npos) << text;
    }
    settings = saved;
  }
  // A swap script started by mistake would run in its own process, so it gets a moment to leave
  // its traces before they are looked for.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(dir() / "out" / "ran-new"));
  EXPECT_FALSE(fs::exists(dir() / "out" / "ran-old"));
}

// Goes through a refusal, a start with no one to ask and a consent on the same staged release,
// which also shows that the first two leave it ready to be applied.
TEST_F(ApplyTest, TheUserIsAskedUnlessUpdatesAreAutomatic) {
  std::vector<std::pair<std::string, std::string>> asked;
  auto decline = [&](const std::string& version, const std::string& notes) {
    asked.emplace_back(version, notes);
    return false;
  };
  CapturedLog log;
  EXPECT_FALSE(ApplyPendingIfReady(false, decline, settings));
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"2.1.0", "faster"}}));
  // No one to ask: not applied, and asked again at the next start.
  EXPECT_FALSE(ApplyPendingIfReady(false, nullptr, settings));
  // Declining is not an error, so neither call may log anything.
  EXPECT_EQ(log.Text(), "");
  EXPECT_TRUE(fs::exists(dir() / "updates" / "pending.json"));

#ifdef _WIN32
  WaitForThisProcessBriefly();
#else
  // The swap waits for the process named in settings to end. Left at 0, that would be the test
  // itself, which is still running when the result is checked.
  testing::Process old("0.3");
  settings.processId = old.pid();
#endif
  EXPECT_TRUE(ApplyPendingIfReady(
      false, [](const std::string&, const std::string&) { return true; }, settings));
#ifdef _WIN32
  EXPECT_EQ(log.Text(), "");  // a failed start of PowerShell is logged
#else
  ASSERT_TRUE(WaitForFile(dir() / "out" / "ran-new"));
  // The new program was started with the old one's arguments, the quotes and the backslash
  // included.
  EXPECT_EQ(RecordedArguments(dir() / "out" / "ran-new"), settings.arguments);
  EXPECT_EQ(ReadFile(dir() / "app" / "velto"), ReadFile(staged()));
#endif
}

TEST_F(ApplyTest, ASignedReleaseIsAppliedWithoutAQuestionWhenUpdatesAreAutomatic) {
#ifdef _WIN32
  WaitForThisProcessBriefly();
  CapturedLog log;
#else
  testing::Process old("0.3");
  settings.processId = old.pid();
#endif
  bool asked = false;
  EXPECT_TRUE(ApplyPendingIfReady(
      true,
      [&](const std::string&, const std::string&) {
        asked = true;
        // Would turn the update down if it were asked, so a needless question fails the test
        // twice: by the result and by the flag.
        return false;
      },
      settings));
  EXPECT_FALSE(asked);
#ifdef _WIN32
  EXPECT_EQ(log.Text(), "");  // a failed start of PowerShell is logged
#else
  ASSERT_TRUE(WaitForFile(dir() / "out" / "ran-new"));
  EXPECT_EQ(RecordedArguments(dir() / "out" / "ran-new"), settings.arguments);
#endif
}

}  // namespace
}  // namespace velto::updater
