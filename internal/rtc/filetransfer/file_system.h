// What receiving and listing need of the operating system. Every path below
// a transfer's destination is reached from the destination's open folder
// one component at a time, refusing links, so that nothing planted inside
// the destination (a link, or a folder swapped for one between a check and
// its use) can send a received file elsewhere.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/rtc/filetransfer/file_message.h"

namespace velto::rtc::filetransfer {

// An open folder. Closes on destruction.
class FolderHandle {
 public:
  FolderHandle() = default;
  explicit FolderHandle(intptr_t native) : native_(native) {}
  ~FolderHandle();
  FolderHandle(FolderHandle&& other) noexcept;
  FolderHandle& operator=(FolderHandle&& other) noexcept;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;

  bool valid() const { return native_ >= 0; }
  intptr_t native() const { return native_; }

 private:
  intptr_t native_ = -1;
};

// The folder made absolute, created with every missing parent ("create
// transfer destination: %w") and with its links resolved ("resolve transfer
// destination %s: %w").
base::Result<std::string> prepareDestination(const std::string& folder);

// Opens a folder prepareDestination returned.
base::Result<FolderHandle> openFolder(const std::string& path);

// Where one entry goes: the open folder that holds it and its name there.
struct Target {
  FolderHandle parent;
  std::string name;
  std::string path;  // the full path, as the acknowledgement reports it
};

// Walks the components (validated relative path) from base, whose path is
// basePath. A missing folder on the way is created, and so is the last
// component when createLast is set. An existing component must not be a
// link ("transfer path contains a link or junction"); each folder on the
// way, and the last component when createLast is set, must be a folder
// ("transfer parent is not a directory").
base::Result<Target> safeTarget(const FolderHandle& base, const std::string& basePath,
                                const std::vector<std::string>& components, bool createLast);

// A hidden temporary file ".velto-transfer-*.part" beside a target, written
// while the content arrives and renamed into place only when complete. It
// is removed on every other way out.
class PartFile {
 public:
  static base::Result<std::unique_ptr<PartFile>> Create(const Target& target);
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // All of data or an error.
  base::Error Write(std::span<const uint8_t> data);
  // Writes the content out to the disk, closes the file and renames it to
  // the target in the given folder, replacing an existing file there.
  // flushDevice also waits until the disk holds it (and everything written
  // before it) for good.
  base::Error Commit(const Target& target, bool flushDevice = true);
  const std::string& path() const { return path_; }

 private:
  PartFile(FolderHandle folder, intptr_t file, std::string name, std::string path);
  void discard();

  FolderHandle folder_;
  intptr_t file_ = -1;
  std::string name_;
  std::string path_;
  int64_t written_ = 0;
  int64_t started_ = 0;  // written_ when the writing out last began
  bool committed_ = false;
};

// The folders a listing of "" shows: the root and the user's home folder,
// and mounted removable volumes.
std::vector<FileEntry> listRoots();

// The home folder joined with "Downloads" and "Velto"; "" when no home
// folder is known.
std::string defaultTransferDir();

}  // namespace velto::rtc::filetransfer
