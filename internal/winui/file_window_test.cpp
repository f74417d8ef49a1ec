/*
 * Exercises the file window without a toolkit or threads: a fake session records the requests, and
 * the worker hook puts jobs in a deque instead of starting them. A command or double-click queues
 * a job, the job calls the fake session, and the next tick shows the answer. A status read before
 * the jobs run is therefore the interim message, and one read after RunJobsAndTick is the outcome.
 * Two table tests cover the size labels and remote path rules on their own.
 */
#include "internal/winui/file_window.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace velto::winui {
namespace {

// The unit is picked from the byte count, not from the rounded number: 1048575 is one byte short
// of a megabyte and prints as "1024.0 KB". GB is the largest unit, so 5 * 2^40 bytes divided by
// 2^30 gives "5120.0 GB".
TEST(FileSizeLabelTest, PicksTheUnitAndOneDecimal) {
  struct Case {
    int64_t size;
    std::string label;
  };
  for (const Case& c : std::vector<Case>{{0, "0 B"},
                                         {1023, "1023 B"},
                                         {1024, "1.0 KB"},
                                         {1536, "1.5 KB"},
                                         {1048575, "1024.0 KB"},
                                         {1048576, "1.0 MB"},
                                         {1572864, "1.5 MB"},
                                         {1073741824, "1.0 GB"},
                                         {int64_t{5} << 40, "5120.0 GB"}}) {
    EXPECT_EQ(FileSizeLabel(c.size), c.label) << c.size;
  }
}

// A trailing separator does not count as a level: the parent of "C:\Users\bob\" is "C:\Users". A
// drive root keeps its backslash as a parent, because "C:" alone is not absolute. A share climbs
// to its server and from there to "".
TEST(RemotePathTest, AbsolutePathsAndParentsOfBothKindsOfHost) {
  struct Case {
    std::string path;
    bool absolute;
    std::string parent;
  };
  for (const Case& c : std::vector<Case>{{"", true, ""},
                                         {"C:\\", true, ""},
                                         {"C:\\Users", true, "C:\\"},
                                         {"C:\\Users\\bob\\", true, "C:\\Users"},
                                         {"d:/data/x", true, "d:/data"},
                                         {"/", true, ""},
                                         {"/home", true, "/"},
                                         {"/home/bob/", true, "/home"},
                                         {"\\\\server\\share", true, "\\\\server"},
                                         {"\\\\server", true, ""},
                                         {"Users", false, ""},
                                         {"C:", false, ""},
                                         {"C:Users", false, ""},
                                         {".", false, ""}}) {
    EXPECT_EQ(RemotePathAbsolute(c.path), c.absolute) << c.path;
    // For a relative path the table's parent is only a filler, so it is not compared.
    if (c.absolute) {
      EXPECT_EQ(RemoteParent(c.path), c.parent) << c.path;
    }
  }
}

// Answers at once on the calling thread and needs no lock, since the tests run the jobs
// themselves. Transfers are logged as "source -> target" in call order.
class FakeFiles final : public FileSession {
 public:
  base::Result<std::vector<rtc::filetransfer::FileEntry>> ListFiles(
      const base::Context&, const std::string& dir) override {
    listed.push_back(dir);
    // The request is logged before the error is returned, so failed listings count in listed too.
    if (listError) return listError;
    // An unknown folder gives an empty listing, not an error, because the map's operator[] creates
    // the missing entry.
    return folders[dir];
  }
  base::Error SendFiles(const base::Context&, const std::vector<std::string>& paths,
                        const std::string& remoteDir) override {
    sends.push_back(paths.at(0) + " -> " + remoteDir);
    return sendError;
  }
  base::Result<std::string> PullFiles(const base::Context&, const std::string& remotePath,
                                      const std::string& localDir) override {
    pulls.push_back(remotePath + " -> " + localDir);
    // The ID is made after the push, so the first pull is "t-1".
    return std::string("t-") + std::to_string(pulls.size());
  }
  void CancelFile(const std::string& id) override { cancelled.push_back(id); }

  std::map<std::string, std::vector<rtc::filetransfer::FileEntry>> folders;
  std::vector<std::string> listed, sends, pulls, cancelled;
  base::Error listError, sendError;
};

class FileWindowTest : public ::testing::Test {
 protected:
  FileWindowTest() {
    files = std::make_shared<FakeFiles>();
    files->folders[""] = {{"C:\\", "C:\\", true, 0, 0}, {"D:\\", "D:\\", true, 0, 0}};
    files->folders["C:\\"] = {{"zeta.txt", "C:\\zeta.txt", false, 1536, 0},
                              {"Users", "C:\\Users", true, 0, 0},
                              {"alpha.bin", "C:\\alpha.bin", false, 1023, 0},
                              {"apps", "C:\\apps", true, 0, 0}};
    // Holding the jobs back lets a test look at the window between a request and its answer.
    hooks.startWorker = [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
    hooks.ownerClosed = [this] { return ownerClosed; };
    hooks.makeFolder = [this](const std::string& folder) {
      made.push_back(folder);
      return base::Error{};
    };
  }

  // The constructor itself asks for the drives, so one round of jobs and a tick leaves them on
  // display.
  void Open() {
    window = std::make_unique<FileWindow>(files, hooks, "/home/me/Downloads");
    RunJobsAndTick();
  }
  // Runs the jobs first and ticks once afterwards. A job started by that tick stays queued until
  // the next call.
  void RunJobsAndTick() {
    while (!jobs.empty()) {
      auto job = std::move(jobs.front());
      jobs.pop_front();
      job();
    }
    window->Window().Tick();
  }
  Dialog& d() { return window->Window(); }
  std::string Status() { return d().Text(kFilesStatus); }

  std::shared_ptr<FakeFiles> files;
  FileWindowHooks hooks;
  std::deque<std::function<void()>> jobs;
  std::vector<std::string> made;
  bool ownerClosed = false;
  // Declared last and so destroyed first: the window's destructor still finds the fake session,
  // the job queue and the flag that the hooks refer to.
  std::unique_ptr<FileWindow> window;
};

TEST_F(FileWindowTest, ListsTheDrivesThenAFolderWithFoldersFirstAndUpGoesBack) {
  window = std::make_unique<FileWindow>(files, hooks, "/home/me/Downloads");
  EXPECT_EQ(Status(), "正在读取远程目录…");
  EXPECT_EQ(d().Text(kFilesReceiveDir), "/home/me/Downloads");
  RunJobsAndTick();
  EXPECT_EQ(Status(), "2 个项目 · 选择后可接收，双击文件夹可打开。");
  // The index counts displayed lines, so 0 is the first drive here, and 3 further down is zeta.txt
  // after sorting.
  window->Activate(0);
  RunJobsAndTick();
  EXPECT_EQ(window->CurrentPath(), "C:\\");
  EXPECT_EQ(d().Text(kFilesPath), "C:\\");
  EXPECT_EQ(window->Lines(), (std::vector<std::string>{"[文件夹]  apps", "[文件夹]  Users",
                                                       "[文件]  alpha.bin    1023 B",
                                                       "[文件]  zeta.txt    1.5 KB"}));
  EXPECT_EQ(Status(), "4 个项目 · 选择后可接收，双击文件夹可打开。");
  // A double-click on a file opens nothing.
  window->Activate(3);
  EXPECT_TRUE(jobs.empty());
  d().Command(kFilesUp);
  RunJobsAndTick();
  EXPECT_EQ(window->CurrentPath(), "");
  // The three requests are the constructor's, the double-click's and Up's: the parent of "C:\" is
  // "", which lists the drives.
  EXPECT_EQ(files->listed, (std::vector<std::string>{"", "C:\\", ""}));
}

TEST_F(FileWindowTest, ARelativePathIsRefusedAndOnlyTheNewestListingIsShown) {
  Open();
  // Refused for being relative, not for its blanks: the padded " C:\Users " below is accepted.
  d().EditedText(kFilesPath, "  Users ");
  d().Command(kFilesOpen);
  EXPECT_EQ(Status(), "请输入远程文件夹的完整路径，例如 C:\\Users。");
  EXPECT_TRUE(jobs.empty());

  files->folders["C:\\Users"] = {{"bob", "C:\\Users\\bob", true, 0, 0}};
  // Both loads are requested before either job runs, and a single tick follows, so an answer for
  // "C:\" must not replace the newer folder.
  d().EditedText(kFilesPath, "C:\\");
  d().Command(kFilesOpen);
  d().EditedText(kFilesPath, " C:\\Users ");
  d().Command(kFilesOpen);
  RunJobsAndTick();
  EXPECT_EQ(window->CurrentPath(), "C:\\Users");
  EXPECT_EQ(window->Lines(), std::vector<std::string>{"[文件夹]  bob"});

  // A failed listing changes the status only; the folder shown before stays current.
  files->listError = base::MakeError("directory listing timed out");
  d().Command(kFilesDrives);
  RunJobsAndTick();
  EXPECT_EQ(Status(), "directory listing timed out");
  EXPECT_EQ(window->CurrentPath(), "C:\\Users");
}

TEST_F(FileWindowTest, ReceiveChecksItsInputsPullsAndClosingCancelsThePull) {
  Open();
  window->Activate(0);
  RunJobsAndTick();
  window->Select(-1);
  d().Command(kFilesReceive);
  EXPECT_EQ(Status(), "请先选择远程文件或文件夹。");
  window->Select(0);
  d().EditedText(kFilesReceiveDir, "Downloads");
  d().Command(kFilesReceive);
  EXPECT_EQ(Status(), "本机接收目录必须是绝对路径。");
  EXPECT_TRUE(jobs.empty());

  d().EditedText(kFilesReceiveDir, " /home/me/in ");
  d().Command(kFilesReceive);
  EXPECT_EQ(Status(), "正在请求接收 apps…");
  RunJobsAndTick();
  EXPECT_EQ(made, std::vector<std::string>{"/home/me/in"});
  EXPECT_EQ(files->pulls, std::vector<std::string>{"C:\\apps -> /home/me/in"});
  EXPECT_EQ(Status(), "已开始接收 apps；传输进度显示在远程窗口右下角。");
  // Starting a pull and showing its status cancels nothing; the ID is kept until Finish, which
  // cancels it.
  EXPECT_TRUE(files->cancelled.empty());
  window->Finish();
  EXPECT_EQ(files->cancelled, std::vector<std::string>{"t-1"});
}

TEST_F(FileWindowTest, SendTakesAQuotedPathGoesToTheViewedFolderAndReloadsIt) {
  struct Case {
    std::string typed;
    bool ok;
  };
  Open();
  // Blanks are trimmed and quotes removed before the check, so a quoted empty string counts as
  // empty and a quoted relative name as relative.
  for (const Case& c : std::vector<Case>{
           {"", false}, {"  \"\"  ", false}, {"report.pdf", false}, {"\"report.pdf\"", false}}) {
    d().EditedText(kFilesSendPath, c.typed);
    d().Command(kFilesSend);
    EXPECT_EQ(Status(), "请选择文件或文件夹，或输入其完整路径。") << c.typed;
  }
  EXPECT_TRUE(jobs.empty());

  // With the drives shown the host picks its file manager's folder.
  d().EditedText(kFilesSendPath, " \"/home/me/report.pdf\" ");
  d().Command(kFilesSend);
  EXPECT_EQ(Status(), "正在发送 report.pdf…");
  EXPECT_TRUE(window->Sending());
  EXPECT_FALSE(d().Control(kFilesSend)->enabled);
  // Neither command may start anything during a send; the single entry in sends below confirms
  // that the second Send was dropped.
  d().Command(kFilesSend);
  window->Select(0);
  d().Command(kFilesReceive);
  EXPECT_EQ(Status(), "请等待当前发送操作完成。");
  files->sendError = base::MakeError("transfer canceled");
  RunJobsAndTick();
  EXPECT_EQ(files->sends, std::vector<std::string>{"/home/me/report.pdf -> __ACTIVE_EXPLORER__"});
  EXPECT_EQ(Status(), "transfer canceled");
  // A failed send ends the sending state as well, or the button would stay disabled.
  EXPECT_FALSE(window->Sending());
  EXPECT_TRUE(d().Control(kFilesSend)->enabled);

  window->Activate(0);
  RunJobsAndTick();
  files->sendError = {};
  size_t listings = files->listed.size();
  // The path typed earlier is still in the field, so only the target differs: the viewed folder
  // now replaces the drives' marker.
  d().Command(kFilesSend);
  RunJobsAndTick();
  EXPECT_EQ(files->sends.back(), "/home/me/report.pdf -> C:\\");
  // A verified send reloads the folder it went to.
  EXPECT_EQ(Status(), "正在读取远程目录…");
  // The reload is started by the tick, after the job loop has emptied the queue, so it is still
  // waiting here.
  EXPECT_EQ(jobs.size(), 1u);
  RunJobsAndTick();
  EXPECT_EQ(files->listed.size(), listings + 1);
  EXPECT_EQ(files->listed.back(), "C:\\");
  EXPECT_EQ(Status(), "4 个项目 · 选择后可接收，双击文件夹可打开。");
}

TEST_F(FileWindowTest, TheWindowClosesWhenItsTabDoesAndItsWorkersFinishAfterIt) {
  Open();
  // This listing runs only after Finish, like a worker slower than the window; it has to return,
  // and the late tick must do no harm.
  d().Command(kFilesDrives);
  ownerClosed = true;
  d().Tick();
  EXPECT_TRUE(d().Done());
  window->Finish();
  RunJobsAndTick();
  EXPECT_EQ(window->CurrentPath(), "");
}

}  // namespace
}  // namespace velto::winui
