// The swap script run for real by the system's shell, with small fake
// programs in a temporary folder.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/updater/pending.h"
#include "internal/updater/platform.h"
#include "internal/updater/test_support.h"

// Runs the text that SwapScript builds from a SwapPlan in a real shell and checks what it leaves
// on disk. The fixture lays out an app, an updates and an out folder and fills in a plan; a test
// then sets processId, and sometimes other fields, before the script is built. The fake programs
// write their arguments, working folder and session into out, so the presence of ran-old or
// ran-new tells which one was started. The last test launches the script through LaunchSwapper
// from a forked child instead of waiting for it with RunScript.
extern char** environ;

namespace velto::updater {
namespace {

using namespace std::chrono_literals;
using testing::Names;
using testing::Process;
using testing::ReadFile;
using testing::RecordedArguments;
using testing::WaitForFile;
namespace fs = std::filesystem;

// Arguments the shell must pass on exactly as they are.
const std::vector<std::string> kArguments = {"-connect",       "123 456 789", "it's \"quoted\"",
                                             "back\\slash\\",  "two\nlines",  "",
                                             "$(touch pwned)", "*",           "`id`"};

// Runs script with the shell and returns its exit status, -1 when it runs
// past limit (it is then killed).
int RunScript(const std::string& script, std::chrono::seconds limit = 60s) {
  std::string shell = "/bin/sh";
  // argv wants char* entries, but the strings are not written to, so dropping const from the
  // literal and the script is enough and no copies are needed.
  std::vector<char*> argv = {shell.data(), const_cast<char*>("-c"),
                             const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, shell.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the shell still runs, which lets the loop check the
  // deadline between polls; a blocking wait could hang the whole test run.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // The killed shell still has to be reaped, or it would stay behind as a zombie.
      waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  // A shell ended by a signal has no exit status and also counts as -1, so it cannot pass for the
  // 0 or 1 the tests expect.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SwapScriptTest : public ::testing::Test {
 protected:
  SwapScriptTest() {
    for (const char* sub : {"app", "updates", "out"}) fs::create_directories(dir() / sub);
    testing::WriteFakeProgram(target(), "old", dir() / "out");
    testing::WriteFakeProgram(staged(), "new", dir() / "out");
    testing::WriteFile(record(), "{}\n");
    plan_.target = target().string();
    plan_.staged = staged().string();
    plan_.record = record().string();
    // The digest must be taken after the staged program is written. A test that changes the staged
    // file has to compute it again, or the script stops at the digest check.
    base::Result<std::string> digest = FileDigest(staged().string(), kMaxUpdateBytes);
    EXPECT_TRUE(digest.ok());
    // EXPECT_TRUE does not leave the constructor, so a failed result must not be dereferenced
    // here.
    plan_.sha256 = digest.ok() ? *digest : "";
    plan_.folder = (dir() / "app").string();
    plan_.arguments = kArguments;
    plan_.token = "0123456789abcdef0123456789abcdef";
  }

  fs::path dir() const { return folder_.path(); }
  fs::path target() const { return dir() / "app" / "velto"; }
  fs::path staged() const { return dir() / "updates" / "velto-2.1.0"; }
  fs::path record() const { return dir() / "updates" / "pending.json"; }
  fs::path out(const std::string& name) const { return dir() / "out" / name; }

  testing::TempFolder folder_;
  SwapPlan plan_;
};

TEST_F(SwapScriptTest, ReplacesTheProgramAndStartsItWithTheSameArguments) {
  const std::string newProgram = ReadFile(staged());
  // The old process still has about 0.3 s to live when the script starts, so the script really has
  // to wait. Process reaps it from a thread; a zombie would keep its ID in use.
  Process old("0.3");
  plan_.processId = old.pid();
  ASSERT_EQ(RunScript(SwapScript(plan_)), 0);

  // The script may end before the program it started has finished writing. The fake program
  // renames ran-new into place as its last step, so once that name exists the arguments and
  // cwd-new are complete.
  ASSERT_TRUE(WaitForFile(out("ran-new")));
  EXPECT_EQ(RecordedArguments(out("ran-new")), kArguments);
  EXPECT_EQ(ReadFile(out("cwd-new")), (dir() / "app").string() + "\n");
  EXPECT_EQ(ReadFile(target()), newProgram);
  EXPECT_EQ(Names(dir() / "app"), (std::set<std::string>{"velto"}));
  // The staged file stays; the record is gone with its claim.
  EXPECT_EQ(Names(dir() / "updates"), (std::set<std::string>{"velto-2.1.0"}));
  EXPECT_FALSE(fs::exists(out("ran-old")));
  // Had "$(touch pwned)" been expanded rather than passed on, touch would have left this file in
  // the working folder of the shell that expanded it.
  EXPECT_FALSE(fs::exists(dir() / "pwned"));
  EXPECT_FALSE(fs::exists(dir() / "app" / "pwned"));
}

TEST_F(SwapScriptTest, ADigestMismatchRollsBackAndRestartsTheOldProgram) {
  const std::string oldProgram = ReadFile(target());
  // A well-formed digest that is not the staged file's, so the script fails at the comparison and
  // not earlier.
  plan_.sha256 = std::string(64, '0');
  // The temporary Process is destroyed at the end of this statement, and its destructor joins the
  // reaper. The process is therefore gone before the script starts, and there is nothing to wait
  // for.
  plan_.processId = Process("0").pid();
  ASSERT_EQ(RunScript(SwapScript(plan_)), 1);

  ASSERT_TRUE(WaitForFile(out("ran-old")));
  EXPECT_EQ(RecordedArguments(out("ran-old")), kArguments);
  EXPECT_EQ(ReadFile(out("cwd-old")), (dir() / "app").string() + "\n");
  EXPECT_EQ(ReadFile(target()), oldProgram);
  EXPECT_EQ(Names(dir() / "app"), (std::set<std::string>{"velto"}));
  // The record is kept under its .failed name, so no pending.json is left that would start the
  // same update again.
  EXPECT_EQ(Names(dir() / "updates"), (std::set<std::string>{"velto-2.1.0", "pending.json.failed",
                                                             "pending.json.error.log"}));
  EXPECT_EQ(ReadFile(dir() / "updates" / "pending.json.error.log"),
            "Staged update SHA-256 mismatch\n");
  EXPECT_FALSE(fs::exists(out("ran-new")));
}

TEST_F(SwapScriptTest, AnUpdateThatDoesNotStartRollsBackAndRestartsTheOldProgram) {
  const std::string oldProgram = ReadFile(target());
  struct Case {
    const char* name;
    std::string program;
  };
  // One program starts and then fails, the other never gets as far as running because its
  // interpreter does not exist. Both must give the same result, and the program's status 3 must
  // not become the script's status, which is 1.
  const Case cases[] = {
      {"ends at once with an error", "#!/bin/sh\nexit 3\n"},
      {"cannot be executed", "#!/nonexistent/interpreter\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A ran-old left from the previous case would satisfy WaitForFile at once and hide a missing
    // restart.
    fs::remove_all(dir() / "out");
    fs::create_directories(dir() / "out");
    for (const char* name : {"pending.json.failed", "pending.json.error.log"}) {
      fs::remove(dir() / "updates" / name);
    }
    testing::WriteFile(staged(), c.program);
    ::chmod(staged().c_str(), 0700);
    // The previous case renamed the record to pending.json.failed, so each case needs a fresh one
    // to claim.
    testing::WriteFile(record(), "{}\n");
    base::Result<std::string> digest = FileDigest(staged().string(), kMaxUpdateBytes);
    ASSERT_TRUE(digest.ok());
    // With the digest matching the new contents, the script gets past its check and fails only
    // when it starts the program.
    plan_.sha256 = *digest;
    plan_.processId = Process("0").pid();
    ASSERT_EQ(RunScript(SwapScript(plan_)), 1);

    ASSERT_TRUE(WaitForFile(out("ran-old")));
    EXPECT_EQ(RecordedArguments(out("ran-old")), kArguments);
    EXPECT_EQ(ReadFile(target()), oldProgram);
    EXPECT_EQ(Names(dir() / "app"), (std::set<std::string>{"velto"}));
    EXPECT_EQ(ReadFile(dir() / "updates" / "pending.json.error.log"),
              "cannot start the updated program\n");
    EXPECT_TRUE(fs::exists(dir() / "updates" / "pending.json.failed"));
  }
}

TEST_F(SwapScriptTest, AnOldProcessThatDoesNotEndLeavesEverythingForTheNextStart) {
  // Sixty seconds is far beyond the one-second waitLimit below. The destructor kills the process,
  // so the test does not last that long.
  Process old("60");
  plan_.processId = old.pid();
  plan_.waitLimit = 1s;
  EXPECT_EQ(RunScript(SwapScript(plan_)), 1);
  // The record keeps its own name and there is no error log: giving up on the wait comes before
  // the claim, so a later start can still apply the update.
  EXPECT_EQ(Names(dir() / "updates"), (std::set<std::string>{"velto-2.1.0", "pending.json"}));
  EXPECT_EQ(Names(dir() / "app"), (std::set<std::string>{"velto"}));
  EXPECT_FALSE(fs::exists(out("ran-old")));
  EXPECT_FALSE(fs::exists(out("ran-new")));
}

TEST_F(SwapScriptTest, ARecordClaimedByAnotherStartIsNotAppliedTwice) {
  // Stands for another run that has already renamed the record; this script finds no pending.json
  // to claim.
  fs::rename(record(), dir() / "updates" / "pending.json.applying-other");
  plan_.processId = Process("0").pid();
  EXPECT_EQ(RunScript(SwapScript(plan_)), 1);
  EXPECT_EQ(ReadFile(dir() / "updates" / "pending.json.error.log"),
            "cannot claim the pending update record\n");
  EXPECT_EQ(Names(dir() / "app"), (std::set<std::string>{"velto"}));
  // Nobody was restarted: the start that claimed the record does that.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(out("ran-old")));
  EXPECT_FALSE(fs::exists(out("ran-new")));
}

// The program hands the script over and ends; killing what is left of its
// process group does not reach the script, which runs in a session of its
// own, and it restarts the new program.
TEST_F(SwapScriptTest, TheLaunchedScriptOutlivesTheProgramAndItsProcessGroup) {
  const std::string newProgram = ReadFile(staged());
  // No other thread runs in this test process here, so the child may build
  // the script (with its own process ID) after the fork.
  pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // The child leads a process group of its own, so the later kill of the group cannot hit the
    // test process.
    setpgid(0, 0);
    plan_.processId = static_cast<int>(getpid());
    // _exit keeps the child from returning into the test framework, where the fixture's teardown
    // would remove the folder the parent still uses. An Error is true when it holds a failure, so
    // status 1 means the launch failed.
    _exit(LaunchSwapper(SwapScript(plan_)) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(program, &status, 0), program);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A negative ID addresses the whole group. The child itself is already reaped, so this reaches
  // only what it left in its group; with none left the call fails, which does not matter.
  kill(-program, SIGKILL);

  ASSERT_TRUE(WaitForFile(out("ran-new")));
  EXPECT_EQ(RecordedArguments(out("ran-new")), kArguments);
  EXPECT_EQ(ReadFile(target()), newProgram);
  const std::string session = ReadFile(out("cwd-new.sid"));
  // The fake program records its session ID from /proc. It must be neither the test's session nor
  // one led by the forked program.
  EXPECT_NE(session, std::to_string(getsid(0)) + "\n");
  EXPECT_NE(session, std::to_string(program) + "\n");
  // The script removes the record's claim after starting the program.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (Names(dir() / "updates").size() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Names(dir() / "updates"), (std::set<std::string>{"velto-2.1.0"}));
}

}  // namespace
}  // namespace velto::updater
