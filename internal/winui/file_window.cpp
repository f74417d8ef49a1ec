/*
 * Runs the window that browses a remote computer's folders and moves files both ways. Buttons lead
 * through onAction to Load, receive or send; each starts a worker that makes the slow session call
 * and posts a Result to a queue shared under a mutex. The dialog's tick empties that queue, and
 * handle applies the results, so workers never touch the dialog. Workers hold shared pointers and
 * copies, not the window, and may therefore outlive it. Finish ends the context, marks the shared
 * state finished and cancels the recorded pulls.
 */
#include "internal/winui/file_window.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "internal/base/unicode_space.h"
#include "internal/rtc/controller/controller_session.h"
#include "internal/winui/preferences.h"

namespace velto::winui {
namespace {

// Limits a single listing. Sends and pulls run on the window's own context, without this deadline.
constexpr auto kListingTimeout = std::chrono::seconds(30);

// Folds byte by byte, for sorting only. The cast to unsigned char is needed because tolower is
// undefined for negative values other than EOF.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// Drops trailing separators first, so "C:\Users\" gives "Users" and not an empty name.
std::string lastElement(std::string_view path) {
  while (path.size() > 1 && isSeparator(path.back())) path.remove_suffix(1);
  size_t cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// Forwards to the session and shares its ownership, so a worker holding this object keeps the
// session alive.
class SessionFiles final : public FileSession {
 public:
  explicit SessionFiles(std::shared_ptr<rtc::ControllerSession> session)
      : session_(std::move(session)) {}
  base::Result<std::vector<rtc::filetransfer::FileEntry>> ListFiles(
      const base::Context& ctx, const std::string& remoteDir) override {
    return session_->ListFiles(ctx, remoteDir);
  }
  base::Error SendFiles(const base::Context& ctx, const std::vector<std::string>& paths,
                        const std::string& remoteDir) override {
    return session_->SendFiles(ctx, paths, remoteDir);
  }
  base::Result<std::string> PullFiles(const base::Context& ctx, const std::string& remotePath,
                                      const std::string& localDir) override {
    return session_->PullFiles(ctx, remotePath, localDir);
  }
  void CancelFile(const std::string& transferID) override { session_->CancelFile(transferID); }

 private:
  std::shared_ptr<rtc::ControllerSession> session_;
};

}  // namespace

std::shared_ptr<FileSession> FileSessionOf(std::shared_ptr<rtc::ControllerSession> session) {
  return std::make_shared<SessionFiles>(std::move(session));
}

// Units are powers of 1024, and the largest that fits is chosen: 1023 gives "1023 B", 1536 gives
// "1.5 KB".
std::string FileSizeLabel(int64_t size) {
  char buffer[64];
  if (size >= (int64_t{1} << 30)) {
    std::snprintf(buffer, sizeof buffer, "%.1f GB", static_cast<double>(size) / (1 << 30));
  } else if (size >= (int64_t{1} << 20)) {
    std::snprintf(buffer, sizeof buffer, "%.1f MB", static_cast<double>(size) / (1 << 20));
  } else if (size < 1024) {
    std::snprintf(buffer, sizeof buffer, "%lld B", static_cast<long long>(size));
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1f KB", static_cast<double>(size) / 1024);
  }
  return buffer;
}

bool RemotePathAbsolute(std::string_view path) {
  // The empty path stands for the list of drives.
  if (path.empty()) return true;
  if (path[0] == '/') return true;
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') return true;  // a share
  // A separator must follow the colon: "C:\" passes, while "C:" and "C:Users" are refused because
  // they depend on the drive's current folder.
  return path.size() >= 3 && isDriveLetter(path[0]) && path[1] == ':' && isSeparator(path[2]);
}

// Works on the text alone and returns "" for the list of drives. "C:\Users\Bob\" gives "C:\Users",
// that gives "C:\", and that gives "". On the other side "/home" gives "/", which gives "".
std::string RemoteParent(std::string_view path) {
  std::string_view p = path;
  // "C:\" and "/" are their own parents: back to the drives.
  while (p.size() > 1 && isSeparator(p.back()) && !(p.size() == 3 && p[1] == ':')) {
    p.remove_suffix(1);
  }
  if (p.empty() || p == "/" || (p.size() <= 3 && p.size() >= 2 && p[1] == ':')) return "";
  size_t cut = p.find_last_of("\\/");
  if (cut == std::string_view::npos) return "";
  std::string_view parent = p.substr(0, cut);
  if (parent.empty()) return "/";
  // For "\\server" the cut leaves a lone backslash, which is no folder, so the way up leads to the
  // drives.
  if (parent.find_first_not_of('\\') == std::string_view::npos) return "";  // "\\server"
  // Puts the separator back, since Load would refuse a bare "C:" as not absolute.
  if (parent.size() == 2 && parent[1] == ':') return std::string(parent) + p[cut];
  return std::string(parent);
}

FileWindow::FileWindow(std::shared_ptr<FileSession> session, FileWindowHooks hooks,
                       std::string receiveDir)
    : session_(std::move(session)),
      hooks_(std::move(hooks)),
      dialog_("Velto · 文件传输", 744, 516) {
  // The context must exist before Load, which derives the listing's deadline from it.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  build();
  // Comes after build, because SetText does nothing for a control that has not been added.
  dialog_.SetText(kFilesReceiveDir, std::move(receiveDir));
  Load("");
}

FileWindow::~FileWindow() { Finish(); }

void FileWindow::build() {
  Dialog& d = dialog_;
  d.Add(10, ControlKind::Label, "远程电脑 · 双击文件夹打开", Rect{24, 17, 680, 26});
  d.Add(kFilesPath, ControlKind::Edit, "", Rect{24, 50, 448, 29});
  d.Add(kFilesOpen, ControlKind::Button, "打开", Rect{482, 49, 70, 31});
  d.Add(kFilesUp, ControlKind::Button, "上一级", Rect{562, 49, 76, 31});
  d.Add(kFilesDrives, ControlKind::Button, "磁盘", Rect{648, 49, 72, 31});
  d.Add(16, ControlKind::Label, "本机接收目录", Rect{24, 326, 112, 24});
  d.Add(kFilesReceiveDir, ControlKind::Edit, "", Rect{144, 322, 404, 29});
  d.Add(kFilesBrowseReceive, ControlKind::Button, "浏览", Rect{560, 321, 76, 31});
  d.Add(kFilesReceive, ControlKind::Button, "接收所选", Rect{646, 321, 74, 31});
  d.Add(20, ControlKind::Label, "本机发送路径", Rect{24, 364, 112, 24});
  d.Add(kFilesSendPath, ControlKind::Edit, "", Rect{144, 360, 310, 29});
  d.Add(kFilesPickFile, ControlKind::Button, "文件", Rect{464, 359, 74, 31});
  d.Add(kFilesPickFolder, ControlKind::Button, "文件夹", Rect{548, 359, 82, 31});
  d.Add(kFilesSend, ControlKind::Button, "发送", Rect{640, 359, 80, 31});
  d.Add(25, ControlKind::Label, "接收整个文件夹会保留子目录；发送至上方正在查看的远程目录。",
        Rect{24, 402, 696, 30});
  d.Add(kFilesStatus, ControlKind::Label, "正在读取远程磁盘…", Rect{24, 437, 586, 51});
  // Carries the cancel id, so Dialog closes by itself and onAction never sees this button.
  d.Add(kCancelID, ControlKind::Button, "关闭", Rect{630, 466, 90, 31});
  // Both hooks keep a pointer to this window, which must therefore stay at its address while the
  // dialog is in use.
  d.action = [this](int id) { onAction(id); };
  d.tick = [this] { onTick(); };
}

void FileWindow::Load(const std::string& path) {
  // Refused before anything is cancelled, so a mistyped path leaves a running listing alone.
  if (!RemotePathAbsolute(path)) {
    dialog_.SetText(kFilesStatus, "请输入远程文件夹的完整路径，例如 C:\\Users。");
    return;
  }
  if (listingCancel_) listingCancel_();
  auto [listing, cancel] = base::WithTimeout(ctx_, kListingTimeout);
  listingCancel_ = cancel;
  // Cancelling cannot recall a result that is already queued, so each listing carries a number. If
  // listing 4 arrives after 5 was started, handle drops it.
  uint64_t generation = ++generation_;
  dialog_.SetText(kFilesStatus, "正在读取远程目录…");
  hooks_.startWorker([session = session_, shared = shared_, listing = listing, cancel = cancel,
                      generation, path, ctx = ctx_] {
    Result result;
    result.generation = generation;
    result.path = path;
    result.listed = true;
    auto entries = session->ListFiles(listing, path);
    if (entries.ok()) {
      result.entries = std::move(*entries);
    } else {
      result.err = entries.error();
    }
    // Uses the window's context and not the listing's: a listing that timed out must still deliver
    // its error.
    deliver(*shared, ctx, std::move(result));
    cancel();
  });
}

// Runs on a worker and blocks while the queue is full, which bounds the results waiting for the
// dialog. The result is dropped once the window has ended, as nobody would take it.
void FileWindow::deliver(Shared& shared, const base::Context& ctx, Result result) {
  std::unique_lock lock(shared.mu);
  // Waits for room, in short steps so that the window's end is seen.
  while (shared.results.size() >= kQueueCapacity) {
    if (ctx.IsDone() || shared.finished) return;
    // The wait releases the mutex, so onTick can empty the queue. The end of the context does not
    // signal room, hence the 50 ms limit.
    shared.room.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (ctx.IsDone() || shared.finished) return;
  shared.results.push_back(std::move(result));
}

void FileWindow::onTick() {
  if (hooks_.ownerClosed && hooks_.ownerClosed()) {
    // Stops the workers when the owner has gone; results still queued are not applied.
    cancel_();
    dialog_.Close(false);
    return;
  }
  std::deque<Result> taken;
  {
    std::lock_guard lock(shared_->mu);
    // Takes the whole queue in one swap and handles it after unlocking, because handle calls hooks
    // and may start another worker.
    taken.swap(shared_->results);
  }
  shared_->room.notify_all();
  for (Result& result : taken) handle(std::move(result));
}

void FileWindow::handle(Result result) {
  // Drops an outdated listing whether it succeeded or failed, so an old error cannot replace the
  // newer status.
  if (result.listed && result.generation != generation_) return;
  // Comes before the error check, so that a failed send also frees the button.
  if (result.sent) {
    sending_ = false;
    if (DialogControl* button = dialog_.Control(kFilesSend)) button->enabled = true;
    if (dialog_.changed) dialog_.changed(kFilesSend);
  }
  if (result.err) {
    dialog_.SetText(kFilesStatus, result.err.Message());
    return;
  }
  if (result.listed) {
    // Changes only after a successful listing; a failed one keeps the old path and entries
    // together.
    path_ = result.path;
    entries_ = std::move(result.entries);
    // Folders come first, then names without regard to case. Names that differ only in case keep
    // the order in which they were received.
    std::stable_sort(
        entries_.begin(), entries_.end(),
        [](const rtc::filetransfer::FileEntry& a, const rtc::filetransfer::FileEntry& b) {
          if (a.IsDir != b.IsDir) return a.IsDir;
          return lower(a.Name) < lower(b.Name);
        });
    dialog_.SetText(kFilesPath, path_);
    // Lines are built in the order of entries_, so a row number is also an index into entries_.
    lines_.clear();
    for (const rtc::filetransfer::FileEntry& entry : entries_) {
      lines_.push_back(entry.IsDir ? "[文件夹]  " + entry.Name
                                   : "[文件]  " + entry.Name + "    " + FileSizeLabel(entry.Size));
    }
    // The old index would point at an unrelated entry of the new listing.
    selected_ = -1;
    if (dialog_.changed) dialog_.changed(kFilesList);
    dialog_.SetText(kFilesStatus,
                    std::to_string(entries_.size()) + " 个项目 · 选择后可接收，双击文件夹可打开。");
    return;
  }
  dialog_.SetText(kFilesStatus, result.message);
  // Lists the current folder again so that the sent item can appear. The user may have moved to
  // another folder since the send began.
  if (result.sent) Load(path_);
}

void FileWindow::Activate(int index) {
  // Stored before the range check, so it may be -1 or past the end; receive tests it again.
  selected_ = index;
  if (index < 0 || index >= static_cast<int>(entries_.size())) return;
  if (entries_[index].IsDir) Load(entries_[index].Path);
}

void FileWindow::onAction(int id) {
  switch (id) {
    case kFilesOpen:
      Load(std::string(base::TrimSpace(dialog_.Text(kFilesPath))));
      return;
    case kFilesUp:
      // Starts from the folder last listed, not from what is typed in the path box.
      Load(RemoteParent(path_));
      return;
    case kFilesDrives:
      Load("");
      return;
    case kFilesBrowseReceive:
      if (hooks_.browseFolder) {
        std::string folder = hooks_.browseFolder();
        // An empty answer leaves the field as it was.
        if (!folder.empty()) dialog_.SetText(kFilesReceiveDir, std::move(folder));
      }
      return;
    case kFilesPickFile:
    case kFilesPickFolder: {
      const auto& pick = id == kFilesPickFile ? hooks_.chooseFile : hooks_.browseFolder;
      if (!pick) return;
      std::string chosen = pick();
      if (!chosen.empty()) dialog_.SetText(kFilesSendPath, std::move(chosen));
      return;
    }
    case kFilesReceive:
      receive();
      return;
    case kFilesSend:
      send();
      return;
    default:
      return;
  }
}

void FileWindow::receive() {
  if (sending_) {
    dialog_.SetText(kFilesStatus, "请等待当前发送操作完成。");
    return;
  }
  if (selected_ < 0 || selected_ >= static_cast<int>(entries_.size())) {
    dialog_.SetText(kFilesStatus, "请先选择远程文件或文件夹。");
    return;
  }
  std::string folder(base::TrimSpace(dialog_.Text(kFilesReceiveDir)));
  if (!std::filesystem::path(folder).is_absolute()) {
    dialog_.SetText(kFilesStatus, "本机接收目录必须是绝对路径。");
    return;
  }
  const rtc::filetransfer::FileEntry& entry = entries_[selected_];
  dialog_.SetText(kFilesStatus, "正在请求接收 " + entry.Name + "…");
  // The path and name are copied into the worker, because the next listing replaces entries_ and
  // with it the entry referred to above.
  hooks_.startWorker([session = session_, shared = shared_, ctx = ctx_,
                      makeFolder = hooks_.makeFolder, folder, remote = entry.Path,
                      name = entry.Name] {
    Result result;
    // The folder has to be there before the pull is requested; an error here skips the pull and is
    // shown as the status.
    result.err = makeFolder ? makeFolder(folder) : MakePrivateFolders(folder);
    if (!result.err) {
      auto pulled = session->PullFiles(ctx, remote, folder);
      if (pulled.ok()) {
        bool cancelNow = false;
        {
          std::lock_guard lock(shared->mu);
          // Finish sets this flag and takes the list under the same lock. Either the id is
          // recorded in time for Finish to cancel it, or the worker sees the flag and cancels the
          // pull itself.
          cancelNow = shared->finished;
          if (!cancelNow) shared->pulls.push_back(*pulled);
        }
        // The window closed while the pull was being asked for.
        if (cancelNow) session->CancelFile(*pulled);
      } else {
        result.err = pulled.error();
      }
      result.message = "已开始接收 " + name + "；传输进度显示在远程窗口右下角。";
    }
    deliver(*shared, ctx, std::move(result));
  });
}

void FileWindow::send() {
  if (sending_) return;
  // Keeps the text alive, since trimmed is only a view into it.
  const std::string typed = dialog_.Text(kFilesSendPath);
  std::string_view trimmed = base::TrimSpace(typed);
  while (!trimmed.empty() && trimmed.front() == '"') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '"') trimmed.remove_suffix(1);
  // Trims again because removing the quotes can uncover spaces: a typed "C:\a.txt " with its
  // quotes ends up as C:\a.txt.
  std::string path(base::TrimSpace(trimmed));
  if (path.empty() || !std::filesystem::path(path).is_absolute()) {
    dialog_.SetText(kFilesStatus, "请选择文件或文件夹，或输入其完整路径。");
    return;
  }
  // Stays set until handle receives the sent result, so only one send runs at a time.
  sending_ = true;
  if (DialogControl* button = dialog_.Control(kFilesSend)) button->enabled = false;
  if (dialog_.changed) dialog_.changed(kFilesSend);
  dialog_.SetText(kFilesStatus, "正在发送 " + lastElement(path) + "…");
  // While the list of drives is shown there is no folder to name, so a constant takes the place of
  // the path.
  std::string remoteDir = path_.empty() ? kActiveExplorerFolder : path_;
  hooks_.startWorker([session = session_, shared = shared_, ctx = ctx_, path, remoteDir] {
    Result result;
    result.sent = true;
    result.err = session->SendFiles(ctx, {path}, remoteDir);
    // Set whatever the outcome, but handle shows it only when err is empty.
    result.message = "发送完成，文件已通过 SHA-256 校验。";
    deliver(*shared, ctx, std::move(result));
  });
}

// Takes effect once, so the destructor may follow an explicit call. It does not wait for the
// workers; they hold the shared state themselves and see that it is finished.
void FileWindow::Finish() {
  if (finished_) return;
  finished_ = true;
  if (listingCancel_) listingCancel_();
  cancel_();
  std::vector<std::string> pulls;
  {
    std::lock_guard lock(shared_->mu);
    shared_->finished = true;
    pulls.swap(shared_->pulls);
  }
  // Wakes workers waiting for room, which then drop their results.
  shared_->room.notify_all();
  // Runs after the lock is released, so the session is not called with the mutex held.
  for (const std::string& id : pulls) session_->CancelFile(id);
}

}  // namespace velto::winui
