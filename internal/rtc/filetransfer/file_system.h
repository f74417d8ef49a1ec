// What receiving and listing need of the operating system. Every path below
// a transfer's destination is reached from the destination's open folder
// one component at a time, refusing links, so that nothing planted inside
// the destination (a link, or a folder swapped for one between a check and
// its use) can send a received file elsewhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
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

// How many numbered names are tried before a taken name is given up on.
inline constexpr int kMaxNumberedNames = 1000;

// Makes a new folder for name in parent (whose path is parentPath): under
// name itself when it is free, else under the first free numberedName, so
// that nothing already there is merged into. Returns the name it got.
base::Result<std::string> createNewFolder(const FolderHandle& parent, const std::string& parentPath,
                                          const std::string& name);

// How old a temporary file must be before a receiver takes it for the
// leftover of a receiver that died: far longer than any live transfer
// leaves its file untouched, so that another process's transfer into the
// same folder is never hit.
inline constexpr std::chrono::hours kStalePartAge{1};

// Whether name is that of a temporary file a receiver writes.
inline bool isPartFileName(std::string_view name) {
  return name.size() > 21 && name.starts_with(".velto-transfer-") && name.ends_with(".part");
}

// Removes the ".velto-transfer-*.part" files in the folder that holds the
// target that were last written more than age ago. Only regular files go,
// never what a link points to; a failure leaves the file.
void sweepStaleParts(const Target& target, std::chrono::system_clock::duration age = kStalePartAge);

// What a commit does when something already has the target's name.
enum class ExistingTarget {
  Replace,  // the received file takes its place
  Keep,     // it stays; the file gets the first free numberedName
};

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
  // the target in the given folder, and returns the name it got there.
  // With ExistingTarget::Keep the rename never replaces anything: each
  // name is taken only if free, in one step, trying the next one otherwise.
  // flushDevice also waits until the disk holds it (and everything written
  // before it) for good.
  base::Result<std::string> Commit(const Target& target, bool flushDevice = true,
                                   ExistingTarget existing = ExistingTarget::Replace);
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
