// POSIX implementation of the whole-file helpers.
#include "internal/discovery/config/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "internal/base/random.h"

namespace velto::discovery {

using base::Error;

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// "op path: reason", the reason in lower case as other file errors read.
Error SystemError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::error_code(err, std::generic_category()).message();
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  std::string message = std::string(op) + " " + path + ": " + reason;
  if (err == ENOENT) return base::Errorf(std::string(op) + " " + path + ": %w", ErrFileNotExist());
  if (err == EEXIST) return base::Errorf(std::string(op) + " " + path + ": %w", ErrFileExist());
  return Error::New(message);
}

std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why someone other than the current user can change (or, with
// read_too, read) what st describes; "" when no one can.
std::string ForeignAccess(const struct stat& st, bool readToo) {
  if (st.st_uid != ::geteuid()) {
    return "owned by another user (uid " + std::to_string(st.st_uid) + ")";
  }
  mode_t others = S_IWGRP | S_IWOTH;
  if (readToo) others |= S_IRGRP | S_IROTH;
  if ((st.st_mode & others) == 0) return "";
  std::string who = readToo ? "readable or writable" : "writable";
  return who + " by other users (mode " + OctalMode(st.st_mode) + ")";
}

Error NotPrivate(const std::string& path, const std::string& why) {
  return base::Errorf(path + " is " + why + ": %w", ErrNotPrivate());
}

// mkdir -p with owner-only permission for every folder it creates; existing
// folders keep their permission.
Error MakeFolders(const std::string& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return SystemError("mkdir", folder, ENOTDIR);
  }
  std::string parent = std::filesystem::path(folder).parent_path().string();
  if (!parent.empty() && parent != folder) {
    if (Error err = MakeFolders(parent)) return err;
  }
  if (::mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST) {
    return SystemError("mkdir", folder, errno);
  }
  return Error();
}

Error WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// A temporary file in folder that is written, flushed and closed; removed
// when the object goes away unless Keep was called.
class TempFile {
 public:
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Error Create(const std::string& folder, std::string_view prefix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      unsigned char random[6];
      if (Error err = base::RandomBytes(random, sizeof random)) return err;
      static constexpr char kHex[] = "0123456789abcdef";
      std::string name(prefix);
      for (unsigned char b : random) {
        name += kHex[b >> 4];
        name += kHex[b & 15];
      }
      std::string path = (std::filesystem::path(folder) / name).string();
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return SystemError("open", path, errno);
      }
      fd_ = fd;
      path_ = path;
      // The umask may have narrowed the mode, never widened it; set it
      // exactly so the result does not depend on the caller's umask.
      if (::fchmod(fd_, kFileMode) != 0) return SystemError("chmod", path_, errno);
      return Error();
    }
    return Error::New("open " + folder + "/" + std::string(prefix) + "*: too many attempts");
  }

  Error WriteFlushClose(std::string_view bytes) {
    if (Error err = WriteAll(fd_, bytes, path_)) return err;
    if (::fsync(fd_) != 0) return SystemError("sync", path_, errno);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return SystemError("close", path_, errno);
    return Error();
  }

  const std::string& path() const { return path_; }
  // The file now lives under another name (or was linked); nothing to remove.
  void Keep() { path_.clear(); }

 private:
  int fd_ = -1;
  std::string path_;
};

// Makes a rename or link inside folder durable; a failure only weakens the
// guarantee after a power loss, the new file is in place either way.
void SyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string FolderOf(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return SystemError("read", path, err);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

base::Result<std::string> ReadPrivateFile(const std::string& path, size_t maxSize) {
  // O_NONBLOCK: a FIFO put in the file's place must not stall the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return NotPrivate(path, "a symbolic link");
    return SystemError("open", path, errno);
  }
  // Checked on the open file, so the file read is the file checked.
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return SystemError("stat", path, err);
  }
  std::string why = !S_ISREG(st.st_mode) ? "not a regular file" : ForeignAccess(st, true);
  if (!why.empty()) {
    ::close(fd);
    return NotPrivate(path, why);
  }
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > maxSize) {
    ::close(fd);
    return base::Errorf("read " + path + ": %w", ErrFileTooLarge());
  }
  // Never more than max_size + 1 bytes, even if the file grows meanwhile.
  std::string content(maxSize + 1, '\0');
  size_t filled = 0;
  while (filled < content.size()) {
    ssize_t n = ::read(fd, content.data() + filled, content.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return SystemError("read", path, err);
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  ::close(fd);
  if (filled > maxSize) return base::Errorf("read " + path + ": %w", ErrFileTooLarge());
  content.resize(filled);
  return content;
}

Error CheckPrivateFolder(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return SystemError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return SystemError("stat", path, ENOTDIR);
  std::string why = ForeignAccess(st, false);
  if (!why.empty()) return NotPrivate(path, why);
  return Error();
}

base::Result<std::string> SetFileAside(const std::string& path, std::string_view tag) {
  time_t now = ::time(nullptr);
  struct tm utc;
  char stamp[32] = "";
  if (::gmtime_r(&now, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string base = path + "." + std::string(tag) + "-" + stamp;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string aside = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    // Never replacing: an earlier file set aside in the same second stays.
    int rc = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      // A file system without RENAME_NOREPLACE: link() refuses a taken name too.
      rc = ::link(path.c_str(), aside.c_str());
      if (rc == 0 && ::unlink(path.c_str()) != 0) return SystemError("unlink", path, errno);
    }
    if (rc == 0) {
      SyncFolder(FolderOf(path));
      return aside;
    }
    if (errno != EEXIST) return SystemError("rename", path, errno);
  }
  return Error::New("rename " + path + ": too many files set aside");
}

Error WriteFileAtomic(const std::string& path, std::string_view text, std::string_view tempPrefix) {
  std::string folder = FolderOf(path);
  if (Error err = MakeFolders(folder)) return err;
  TempFile temp;
  if (Error err = temp.Create(folder, tempPrefix)) return err;
  if (Error err = temp.WriteFlushClose(text)) return err;
  if (::rename(temp.path().c_str(), path.c_str()) != 0)
    return SystemError("rename", temp.path(), errno);
  temp.Keep();
  SyncFolder(folder);
  return Error();
}

Error PublishFileExclusive(const std::string& path, std::string_view bytes,
                           std::string_view tempPrefix) {
  std::string folder = FolderOf(path);
  if (Error err = MakeFolders(folder)) return err;
  TempFile temp;
  if (Error err = temp.Create(folder, tempPrefix)) return err;
  if (Error err = temp.WriteFlushClose(bytes)) return err;
  // link() fails when the name is taken, which rename() would not: the
  // complete file appears under its name only if none was there.
  if (::link(temp.path().c_str(), path.c_str()) != 0) return SystemError("link", path, errno);
  SyncFolder(folder);
  return Error();  // the temporary name is removed by temp's destructor
}

}  // namespace velto::discovery
