/*
 * Receives files into a destination folder on Linux and names the folders browsing can start from.
 * prepareDestination resolves the destination, openFolder opens it, and safeTarget walks down from
 * there one component at a time on open descriptors, so renaming or replacing a folder already
 * passed does not redirect the work. PartFile then writes under a random hidden name in the parent
 * which that walk returned, and Commit renames the file to its final name. sweepStaleParts deletes
 * part files that were left behind and have not been written to for a given time.
 */
#include "internal/rtc/filetransfer/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <utility>

#include "internal/base/random.h"
#include "internal/rtc/filetransfer/relative_path.h"

namespace velto::rtc::filetransfer {

namespace fs = std::filesystem;

namespace {

// Bytes that collect before Write starts sending them to the disk. 8 << 20 is 8 MiB: a 20 MiB file
// arriving in 1 MiB pieces starts writing at 8 and at 16 MiB and leaves the last 4 to Commit.
constexpr int64_t kWriteBehindBytes = 8 << 20;
// Items of one folder a sweep looks at, at most.
constexpr size_t kMaxSweptItems = 100000;

// Takes the code instead of reading errno, so a caller can save errno before a cleanup call such
// as close overwrites it.
base::Error systemError(int code) { return base::MakeError(std::strerror(code)); }

const base::Error& errLink() {
  static const base::Error err = base::Error::New("transfer path contains a link or junction");
  return err;
}

const base::Error& errNotFolder() {
  static const base::Error err = base::Error::New("transfer parent is not a directory");
  return err;
}

// Lends the descriptor without giving it up: the result is valid only while the folder handle
// lives, and must not be closed.
int fd(const FolderHandle& folder) { return static_cast<int>(folder.native()); }

// Avoids a double slash below the root: "/" and "a" give "/a", while "/srv" and "a" give "/srv/a".
std::string joinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Opens an existing folder below parent without following a link in its
// place.
base::Result<FolderHandle> openChild(const FolderHandle& parent, const std::string& name,
                                     const std::string& path) {
  // O_NOFOLLOW guards just the last part of a path, so name has to be a single component for a
  // link to be refused.
  int child = ::openat(fd(parent), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (child >= 0) return FolderHandle(child);
  int code = errno;
  if (code == ELOOP) return errLink();
  // Linux can answer ENOTDIR for a link too when O_DIRECTORY is set, so a second look at the item
  // itself tells a link from a plain file.
  if (code == ENOTDIR) {
    struct stat st {};
    if (::fstatat(fd(parent), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return errLink();
    }
    return errNotFolder();
  }
  return base::Wrap(path, systemError(code));
}

// A relative HOME is ignored, because the result would depend on the working directory. The
// account database is the fallback, and "" means neither source gave a folder.
std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "";
}

}  // namespace

FolderHandle::~FolderHandle() {
  if (native_ >= 0) ::close(static_cast<int>(native_));
}

// The source is left at -1, which the destructor skips, so the descriptor is closed once.
FolderHandle::FolderHandle(FolderHandle&& other) noexcept
    : native_(std::exchange(other.native_, -1)) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

base::Result<std::string> prepareDestination(const std::string& folder) {
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(folder), ec);
  if (ec) return base::Errorf("create transfer destination: %w", base::MakeError(ec.message()));
  fs::create_directories(absolute, ec);
  if (ec) return base::Errorf("create transfer destination: %w", base::MakeError(ec.message()));
  // canonical needs an existing path, so it runs after the folders are made. Its result has no
  // links left in it, which openFolder relies on when it refuses a link as the last component.
  fs::path resolved = fs::canonical(absolute, ec);
  if (ec) {
    return base::Errorf("resolve transfer destination " + absolute.string() + ": %w",
                        base::MakeError(ec.message()));
  }
  return resolved.string();
}

base::Result<FolderHandle> openFolder(const std::string& path) {
  int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return base::Wrap(path, systemError(errno));
  return FolderHandle(folder);
}

// Walks to the parent of the last component, making missing folders on the way. {"new", "deeper",
// "f.txt"} without createLast makes new and deeper and returns a handle on deeper with the name
// f.txt. With createLast the last folder is made as well, but the handle returned is still its
// parent.
base::Result<Target> safeTarget(const FolderHandle& base, const std::string& basePath,
                                const std::vector<std::string>& components, bool createLast) {
  if (components.empty()) return base::MakeError("invalid relative transfer path");
  // The walk closes each folder as it moves to the next, so it starts from a duplicate and the
  // caller's base stays open.
  int start = ::fcntl(fd(base), F_DUPFD_CLOEXEC, 0);
  if (start < 0) return base::Wrap(basePath, systemError(errno));
  FolderHandle current(start);
  std::string path = basePath;
  for (size_t i = 0; i < components.size(); ++i) {
    const std::string& name = components[i];
    bool last = i + 1 == components.size();
    std::string childPath = joinPath(path, name);
    if (last && !createLast) {
      // The file itself: it may be absent, or an existing file that the
      // rename at the end replaces; never a link.
      struct stat st {};
      if (::fstatat(fd(current), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return errLink();
      } else if (errno != ENOENT) {
        return base::Wrap(childPath, systemError(errno));
      }
      return Target{std::move(current), name, childPath};
    }
    // EEXIST is accepted whatever has the name, even a file or a link; openChild decides next
    // whether it is a real folder.
    if (::mkdirat(fd(current), name.c_str(), 0777) != 0 && errno != EEXIST) {
      return base::Wrap(childPath, systemError(errno));
    }
    base::Result<FolderHandle> child = openChild(current, name, childPath);
    if (!child.ok()) return child.error();
    // The child was opened only to prove that it is a folder; its handle closes here.
    if (last) return Target{std::move(current), name, childPath};
    current = std::move(child).value();
    path = std::move(childPath);
  }
  return base::MakeError("invalid relative transfer path");
}

base::Result<std::string> createNewFolder(const FolderHandle& parent, const std::string& parentPath,
                                          const std::string& name) {
  // Tries the plain name first and then numbered ones: with "share" and "share (1)" taken, the
  // result is "share (2)". mkdirat tests and creates in one step, so two callers cannot both get
  // the same folder.
  for (int n = 0; n < kMaxNumberedNames; ++n) {
    std::string candidate = numberedName(name, n, false);
    // Made, not found: a folder, or a link, already there is never used.
    if (::mkdirat(fd(parent), candidate.c_str(), 0777) == 0) return candidate;
    if (errno != EEXIST) return base::Wrap(joinPath(parentPath, candidate), systemError(errno));
  }
  return base::MakeError("no free name for " + joinPath(parentPath, name));
}

// Best effort: no failure is reported, and an item that cannot be examined or removed is passed
// over.
void sweepStaleParts(const Target& target, std::chrono::system_clock::duration age) {
  // fdopendir takes over the descriptor and closedir closes it, so a duplicate is used to keep
  // target.parent open.
  int copy = ::fcntl(fd(target.parent), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return;
  }
  const int folder = ::dirfd(dir);
  const auto cutoff = std::chrono::system_clock::now() - age;
  size_t seen = 0;
  while (const dirent* item = ::readdir(dir)) {
    // Counts every item read, including "." and "..", not just part files, so a huge folder cannot
    // hold up the caller.
    if (++seen > kMaxSweptItems) break;
    if (!isPartFileName(item->d_name)) continue;
    struct stat st {};
    // The item itself is examined, so a link or folder that merely has a part file's name is left
    // alone.
    if (::fstatat(folder, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // The age has to exceed the longest pause between writes of a running transfer, since a recent
    // modification time is all that protects its part file.
    if (written < cutoff) ::unlinkat(folder, item->d_name, 0);
  }
  ::closedir(dir);
}

PartFile::PartFile(FolderHandle folder, intptr_t file, std::string name, std::string path)
    : folder_(std::move(folder)), file_(file), name_(std::move(name)), path_(std::move(path)) {}

PartFile::~PartFile() {
  if (!committed_) discard();
}

// Keeps its own duplicate of the parent folder, so the part file can outlive the target it was
// created from.
base::Result<std::unique_ptr<PartFile>> PartFile::Create(const Target& target) {
  int folder = ::fcntl(fd(target.parent), F_DUPFD_CLOEXEC, 0);
  if (folder < 0) return systemError(errno);
  FolderHandle handle(folder);
  std::string folderPath = fs::path(target.path).parent_path().string();
  for (int attempt = 0;; ++attempt) {
    std::array<uint8_t, 8> random{};
    if (base::Error err = base::RandomBytes(random.data(), random.size())) return err;
    std::string name = ".velto-transfer-";
    // High half of the byte first, then the low half: 0xA7 becomes "a7", and eight bytes give 16
    // digits.
    for (uint8_t b : random) name += "0123456789abcdef"[b >> 4], name += "0123456789abcdef"[b & 15];
    name += ".part";
    int file =
        ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (file >= 0) {
      return std::unique_ptr<PartFile>(
          new PartFile(std::move(handle), file, name, joinPath(folderPath, name)));
    }
    // Only a name clash is retried, with fresh random bytes, for nine tries in total (attempt 0 to
    // 8).
    if (errno != EEXIST || attempt >= 8) return base::Wrap(folderPath, systemError(errno));
  }
}

// write may take less than it was given, so the loop goes on with the remainder: if 6 of 10 bytes
// are taken, the next call gets the last 4. After an error the part file may hold some of the
// data.
base::Error PartFile::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(file_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Wrap("write " + path_, systemError(errno));
    }
    if (n == 0) return base::MakeError("write " + path_ + ": short write");
    data = data.subspan(static_cast<size_t>(n));
    written_ += n;
  }
  // Large files go out to the disk while they arrive, so that the commit
  // does not find a gigabyte still to write (and the page cache is not
  // filled with it). This only starts the writing.
  if (written_ - started_ >= kWriteBehindBytes) {
    ::sync_file_range(static_cast<int>(file_), started_, written_ - started_,
                      SYNC_FILE_RANGE_WRITE);
    // Moves on even if the call above failed, because Commit syncs the whole file anyway.
    started_ = written_;
  }
  return {};
}

base::Result<std::string> PartFile::Commit(const Target& target, bool flushDevice,
                                           ExistingTarget existing) {
  // From here on file_ is -1, so the destructor does not close the descriptor a second time. After
  // a failed commit it still removes the part file, because committed_ stays false.
  int file = static_cast<int>(std::exchange(file_, -1));
  // The content reaches the device before the rename can: the rename goes
  // to the file system's journal, whose commit flushes the device's cache
  // first, so after a crash the target is either absent or complete. The
  // last file of a transfer also waits for that flush, so a completed
  // transfer is on disk as a whole, at the price of one flush instead of
  // one per file.
  bool flushed = false;
  // Offset 0 with length 0 covers the file to its end. If the call fails, flushed stays false and
  // fdatasync does the work instead.
  if (!flushDevice) {
    flushed = ::sync_file_range(file, 0, 0,
                                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                    SYNC_FILE_RANGE_WAIT_AFTER) == 0;
  }
  if (!flushed && ::fdatasync(file) != 0) {
    int code = errno;
    ::close(file);
    return base::Wrap("sync " + path_, systemError(code));
  }
  // Some file systems report a failed write only at close, so an error here stops the rename.
  if (::close(file) != 0) return base::Wrap("close " + path_, systemError(errno));
  if (existing == ExistingTarget::Replace) {
    if (::renameat(fd(folder_), name_.c_str(), fd(target.parent), target.name.c_str()) != 0) {
      return base::Wrap("rename " + path_, systemError(errno));
    }
    committed_ = true;
    return target.name;
  }
  // RENAME_NOREPLACE fails with EEXIST on a taken name, a link included, and the next number is
  // tried. The caller must use the returned name, which may differ from target.name.
  for (int n = 0; n < kMaxNumberedNames; ++n) {
    std::string candidate = numberedName(target.name, n, true);
    if (::renameat2(fd(folder_), name_.c_str(), fd(target.parent), candidate.c_str(),
                    RENAME_NOREPLACE) == 0) {
      committed_ = true;
      return candidate;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return base::Wrap("rename " + path_, systemError(errno));
    }
    // A file system that cannot rename without replacing: the name is
    // taken by creating an empty file exclusively, which the rename then
    // replaces.
    int placeholder = ::openat(fd(target.parent), candidate.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (placeholder < 0) {
      if (errno == EEXIST) continue;
      return base::Wrap("rename " + path_, systemError(errno));
    }
    ::close(placeholder);
    // If this rename fails, the empty placeholder is removed so that it does not pass for a
    // received file.
    if (::renameat(fd(folder_), name_.c_str(), fd(target.parent), candidate.c_str()) != 0) {
      int code = errno;
      ::unlinkat(fd(target.parent), candidate.c_str(), 0);
      return base::Wrap("rename " + path_, systemError(code));
    }
    committed_ = true;
    return candidate;
  }
  return base::MakeError("no free name for " + target.path);
}

void PartFile::discard() {
  if (file_ >= 0) ::close(static_cast<int>(std::exchange(file_, -1)));
  ::unlinkat(fd(folder_), name_.c_str(), 0);
}

std::vector<FileEntry> listRoots() {
  std::vector<FileEntry> roots;
  std::set<std::string> seen;
  auto add = [&](const std::string& path) {
    std::error_code ec;
    // The order matters: a path enters seen only once it proved to be a folder, and a home of "/"
    // is not listed twice.
    if (path.empty() || !fs::is_directory(path, ec) || !seen.insert(path).second) return;
    roots.push_back(FileEntry{path, path, true, 0, 0});
  };
  add("/");
  add(homeFolder());
  // Removable and extra volumes, where desktops mount them.
  std::ifstream mounts("/proc/self/mounts");
  std::string device, mountPoint, rest;
  // The first two fields are read as words and getline drops the remainder of the line, so the
  // next pass starts at a new mount.
  while (roots.size() < 64 && mounts >> device >> mountPoint && std::getline(mounts, rest)) {
    if (mountPoint.starts_with("/media/") || mountPoint.starts_with("/mnt/") ||
        mountPoint.starts_with("/run/media/")) {
      add(mountPoint);
    }
  }
  return roots;
}

std::string defaultTransferDir() {
  // Only composes the path and does not create it: a home of "/home/user" gives
  // "/home/user/Downloads/Velto".
  std::string home = homeFolder();
  if (home.empty()) return "";
  return (fs::path(home) / "Downloads" / "Velto").string();
}

}  // namespace velto::rtc::filetransfer
