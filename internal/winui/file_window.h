// The file transfer window: browses the host's drives and folders, pulls a
// selected remote entry into a local folder and sends a local file or folder
// into the remote folder being viewed. Requests run on workers and answer
// through a bounded queue that the dialog's 200 ms tick drains; only the
// newest listing is shown, and closing the window abandons what it started.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/rtc/filetransfer/file_message.h"
#include "internal/winui/dialog.h"

namespace velto::rtc {
class ControllerSession;
}

namespace velto::winui {

inline constexpr int kFilesPath = 11;
inline constexpr int kFilesOpen = 12;
inline constexpr int kFilesUp = 13;
inline constexpr int kFilesDrives = 14;
inline constexpr int kFilesList = 15;
inline constexpr int kFilesReceiveDir = 17;
inline constexpr int kFilesBrowseReceive = 18;
inline constexpr int kFilesReceive = 19;
inline constexpr int kFilesSendPath = 21;
inline constexpr int kFilesPickFile = 22;
inline constexpr int kFilesPickFolder = 23;
inline constexpr int kFilesSend = 24;
inline constexpr int kFilesStatus = 26;

// The host's folder for a send while the list of drives is shown: the host
// picks its foreground file manager's folder.
inline constexpr const char* kActiveExplorerFolder = "__ACTIVE_EXPLORER__";

// "1023 B", "1.0 KB", "1.5 MB", "1.0 GB".
std::string FileSizeLabel(int64_t size);

// A remote path as the host writes it ("C:\Users", "/home"): empty or
// absolute, and its parent ("" for a drive root, the filesystem root or a
// path without a parent).
bool RemotePathAbsolute(std::string_view path);
std::string RemoteParent(std::string_view path);

// The controller session's file operations; FileSessionOf forwards to a
// real session.
class FileSession {
 public:
  virtual ~FileSession() = default;
  virtual base::Result<std::vector<rtc::filetransfer::FileEntry>> ListFiles(
      const base::Context& ctx, const std::string& remoteDir) = 0;
  virtual base::Error SendFiles(const base::Context& ctx, const std::vector<std::string>& paths,
                                const std::string& remoteDir) = 0;
  virtual base::Result<std::string> PullFiles(const base::Context& ctx,
                                              const std::string& remotePath,
                                              const std::string& localDir) = 0;
  virtual void CancelFile(const std::string& transferID) = 0;
};
std::shared_ptr<FileSession> FileSessionOf(std::shared_ptr<rtc::ControllerSession> session);

struct FileWindowHooks {
  // Runs a job on a worker thread that the caller counts and joins.
  std::function<void(std::function<void()>)> startWorker;
  std::function<std::string()> browseFolder;  // "" when cancelled
  std::function<std::string()> chooseFile;    // "" when cancelled
  // Creates a local folder with its missing parents (empty:
  // MakePrivateFolders).
  std::function<base::Error(const std::string&)> makeFolder;
  // True once the remote window or the tab has closed.
  std::function<bool()> ownerClosed;
};

class FileWindow {
 public:
  static constexpr size_t kQueueCapacity = 8;

  // receiveDir: the local folder pulls go to at first.
  FileWindow(std::shared_ptr<FileSession> session, FileWindowHooks hooks, std::string receiveDir);
  ~FileWindow();
  FileWindow(const FileWindow&) = delete;
  FileWindow& operator=(const FileWindow&) = delete;

  Dialog& Window() { return dialog_; }
  const std::string& CurrentPath() const { return path_; }
  const std::vector<rtc::filetransfer::FileEntry>& Entries() const { return entries_; }
  // One line per entry, as the list shows them.
  const std::vector<std::string>& Lines() const { return lines_; }
  bool Sending() const { return sending_; }

  // The list's selection (-1: none) and a double-click on a line.
  void Select(int index) { selected_ = index; }
  void Activate(int index);
  // Loads a remote folder ("" for the drives).
  void Load(const std::string& path);
  // Ends the window's work: the running listing, a send and the pulls it
  // started are cancelled. Called when the dialog has closed (and by the
  // destructor).
  void Finish();

 private:
  struct Result {
    uint64_t generation = 0;
    std::string path;
    std::vector<rtc::filetransfer::FileEntry> entries;
    std::string message;
    base::Error err;
    bool listed = false;
    bool sent = false;
  };
  // Shared with the workers, which may outlive the window.
  struct Shared {
    std::mutex mu;
    std::condition_variable room;
    std::deque<Result> results;
    std::vector<std::string> pulls;  // transfer IDs to cancel at the end
    bool finished = false;
  };

  void build();
  void onAction(int id);
  void onTick();
  void handle(Result result);
  void receive();
  void send();
  static void deliver(Shared& shared, const base::Context& ctx, Result result);

  std::shared_ptr<FileSession> session_;
  FileWindowHooks hooks_;
  Dialog dialog_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::CancelFunc listingCancel_;
  uint64_t generation_ = 0;
  std::string path_;
  std::vector<rtc::filetransfer::FileEntry> entries_;
  std::vector<std::string> lines_;
  int selected_ = -1;
  bool sending_ = false;
  bool finished_ = false;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace velto::winui
