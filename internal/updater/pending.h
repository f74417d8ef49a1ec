// The pending-update record ("pending.json") and the files of the updates
// folder: the record's reading, writing and verification, the staged file's
// digest, and temporary files that never outlive the operation that made
// them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace velto::updater {

constexpr uint64_t kMaxUpdateBytes = 536870912;  // 512 MiB
constexpr size_t kMaxMetadataBytes = 1048576;    // a version answer or a record
constexpr std::string_view kPendingName = "pending.json";

struct PendingUpdate {
  std::string version;
  std::string path;    // the staged executable, absolute
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::string releaseNotes;
  std::string signature;  // the publisher's, when the release carried one
};

// "pending update metadata exceeds limit", "pending update has an invalid
// path or digest", "pending update is not a regular executable file",
// "staged update SHA-256 verification failed".
const base::Error& ErrPendingTooLarge();
const base::Error& ErrPendingInvalid();
const base::Error& ErrNotRegularExecutable();
const base::Error& ErrStagedDigest();

// The cause inside the error of a file that does not exist (Error::Is).
const base::Error& ErrNotExist();

// 64 hexadecimal digits, either case.
bool IsHex64(std::string_view text);
// a and b equal ignoring ASCII letter case.
bool EqualDigests(std::string_view a, std::string_view b);

struct Settings;
// settings.updatesDir, cleaned, or UpdatesDir() when it is empty.
base::Result<std::string> ResolveUpdatesDir(const Settings& settings);

// path without "." and ".." parts, doubled or final separators.
std::string CleanPath(const std::string& path);

// The record's JSON text (one line, no newline) and back; decoding ignores
// other keys and checks nothing but the types.
std::string EncodePending(const PendingUpdate& pending);
base::Result<PendingUpdate> DecodePending(std::string_view text);

// The record of the updates folder (ErrNotExist inside when there is none).
base::Result<PendingUpdate> ReadPending(const std::string& updatesDir);
// Replaces the record through a temporary ".pending-*.tmp" file.
base::Error WritePending(const std::string& updatesDir, const PendingUpdate& pending);
// Checks that the record names this folder's staged file for its version,
// that the file is a regular file within the size limit and that its digest
// is the recorded one.
base::Error VerifyPending(const std::string& updatesDir, const PendingUpdate& pending);

// The SHA-256 of the file at path as 64 lower-case hexadecimal digits,
// reading at most maxBytes + 1 bytes.
base::Result<std::string> FileDigest(const std::string& path, uint64_t maxBytes);

// A new file named prefix + random + ".tmp" in folder, removed when the
// object goes away unless Keep was called after it was renamed.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  base::Error Create(const std::string& folder, std::string_view prefix);
  std::FILE* file() const { return file_; }
  const std::string& path() const { return path_; }
  base::Error Write(std::string_view data);
  // Flushes to stable storage, closes and renames the file to target.
  base::Error CommitAs(const std::string& target);

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
  bool committed_ = false;
};

// "op path: reason" for the last C library failure, with ErrNotExist inside
// for a missing file.
base::Error SystemError(std::string_view op, const std::string& path, int err);

}  // namespace velto::updater
