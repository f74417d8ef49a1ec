/*
 * Stores, loads and checks the pending-update record, and supplies the digest and temporary-file
 * code this rests on. WritePending encodes the record into a TempFile and renames it over the old
 * one; ReadPending limits the size and hands the text to DecodePending. Neither judges the
 * contents, so VerifyPending has to succeed before the path and digest are relied on. C library
 * failures go through SystemError, which lets callers recognise a missing file by ErrNotExist.
 */
#include "internal/updater/pending.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "internal/base/json_record.h"
#include "internal/base/random.h"
#include "internal/serverstore/semver.h"
#include "internal/updater/platform.h"

namespace velto::updater {

namespace json = base::json;
using base::Error;
using base::Result;

namespace {

// EncodePending and DecodePending share this one table, so a field added here is both written and
// read under the same key.
constexpr auto kPendingFields = json::Fields(
    json::Member("version", &PendingUpdate::version), json::Member("path", &PendingUpdate::path),
    json::Member("sha256", &PendingUpdate::sha256),
    json::Member("releaseNotes", &PendingUpdate::releaseNotes),
    json::OmitEmpty("signature", &PendingUpdate::signature));

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Writes the high four bits first: the byte 0xA7 gives digits[10] and digits[7], "a7".
std::string hex(const unsigned char* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::string pendingPath(const std::string& updatesDir) {
  return (std::filesystem::path(updatesDir) / kPendingName).string();
}

}  // namespace

// The error is made on first use, which C++ guarantees to be thread-safe, and the same object is
// returned from then on. The four functions below work alike.
const Error& ErrPendingTooLarge() {
  static const Error err = Error::New("pending update metadata exceeds limit");
  return err;
}
const Error& ErrPendingInvalid() {
  static const Error err = Error::New("pending update has an invalid path or digest");
  return err;
}
const Error& ErrNotRegularExecutable() {
  static const Error err = Error::New("pending update is not a regular executable file");
  return err;
}
const Error& ErrStagedDigest() {
  static const Error err = Error::New("staged update SHA-256 verification failed");
  return err;
}
const Error& ErrNotExist() {
  static const Error err = Error::New("no such file or directory");
  return err;
}

// Pass errno before another call can change it. ENOENT is wrapped with %w so that ErrNotExist can
// be found inside; other reasons get a small first letter, as in "permission denied", to read on
// after the prefix.
Error SystemError(std::string_view op, const std::string& path, int err) {
  const std::string prefix = std::string(op) + " " + path + ": ";
  if (err == ENOENT) return base::Errorf(prefix + "%w", ErrNotExist());
  std::string reason = std::error_code(err, std::generic_category()).message();
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return Error::New(prefix + reason);
}

bool IsHex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool EqualDigests(std::string_view a, std::string_view b) { return base::EqualFold(a, b); }

std::string CleanPath(const std::string& path) {
  // Works on the text alone: nothing is looked up and links are not resolved. "/a/./b/../c/"
  // becomes "/a/c/" and then "/a/c"; "/" stays as it is, and an empty path gives ".".
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

Result<PendingUpdate> ReadPending(const std::string& updatesDir) {
  const std::string path = pendingPath(updatesDir);
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return SystemError("open", path, errno);
  // One byte more than the limit is asked for, so 1048576 bytes are accepted and 1048577 are
  // recognised as too many. With a buffer of just the limit, a longer file would look like a
  // complete one.
  std::string text(kMaxMetadataBytes + 1, '\0');
  size_t got = std::fread(text.data(), 1, text.size(), file.get());
  if (std::ferror(file.get())) return SystemError("read", path, errno);
  if (got > kMaxMetadataBytes) return ErrPendingTooLarge();
  text.resize(got);
  return DecodePending(text);
}

std::string EncodePending(const PendingUpdate& pending) {
  return json::Write(json::WriteRecord(pending, kPendingFields));
}

Result<PendingUpdate> DecodePending(std::string_view text) {
  Result<json::Value> value = json::Parse(text);
  if (!value.ok()) return value.error();
  PendingUpdate pending;
  if (Error err = json::ReadRecord(*value, pending, kPendingFields)) return err;
  return pending;
}

Error WritePending(const std::string& updatesDir, const PendingUpdate& pending) {
  // The temporary file lies in the record's own folder because a rename replaces its target in one
  // step only within a file system. On an early return its destructor removes it.
  TempFile temp;
  if (Error err = temp.Create(updatesDir, ".pending-")) return err;
  if (Error err = temp.Write(EncodePending(pending) + "\n")) {
    return err;
  }
  return temp.CommitAs(pendingPath(updatesDir));
}

Error VerifyPending(const std::string& updatesDir, const PendingUpdate& pending) {
  // The version has to parse before it becomes part of a file name below.
  Result<serverstore::SemanticVersion> version = serverstore::ParseVersion(pending.version);
  if (!version.ok()) return version.error();
  const std::string expected =
      CleanPath((std::filesystem::path(updatesDir) / StagedFileName(pending.version)).string());
  // Both sides are cleaned, so a different spelling of the same path still matches. From here on
  // the checks use expected, not the path from the record.
  if (CleanPath(pending.path) != expected || !IsHex64(pending.sha256)) return ErrPendingInvalid();
  std::error_code ec;
  // symlink_status does not follow a link, so a link in the staged file's place is refused by the
  // regular-file check, whatever it points to.
  std::filesystem::file_status status = std::filesystem::symlink_status(expected, ec);
  if (ec || !std::filesystem::exists(status)) {
    // A missing file may show in the status without an error code; ENOENT is then supplied, so the
    // caller finds ErrNotExist either way.
    return SystemError("lstat", expected, ec ? ec.value() : ENOENT);
  }
  if (!std::filesystem::is_regular_file(status)) return ErrNotRegularExecutable();
  uintmax_t size = std::filesystem::file_size(expected, ec);
  if (ec) return SystemError("stat", expected, ec.value());
  if (size < 1 || size > kMaxUpdateBytes) return ErrNotRegularExecutable();
  Result<std::string> digest = FileDigest(expected, kMaxUpdateBytes);
  if (!digest.ok()) return digest.error();
  if (!EqualDigests(*digest, pending.sha256)) return ErrStagedDigest();
  return Error();
}

Result<std::string> FileDigest(const std::string& path, uint64_t maxBytes) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return SystemError("open", path, errno);
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Error::New("SHA-256 unavailable");
  }
  std::string buffer(1 << 16, '\0');
  // At most maxBytes + 1 bytes are hashed, and a longer file is no error here: its digest covers
  // only that beginning. VerifyPending therefore checks the size first.
  uint64_t left = maxBytes + 1;
  while (left > 0) {
    // With maxBytes 100000, left starts at 100001, so the reads ask for 65536 and then 34465
    // bytes.
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    size_t got = std::fread(buffer.data(), 1, want, file.get());
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), got);
    left -= got;
  }
  // fread returns 0 both at the end and on a failure; without this check a partly read file would
  // yield a digest.
  if (std::ferror(file.get())) return SystemError("read", path, errno);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  return hex(digest, size);
}

TempFile::~TempFile() {
  if (file_) std::fclose(file_);
  if (!path_.empty() && !committed_) std::remove(path_.c_str());
}

Error TempFile::Create(const std::string& folder, std::string_view prefix) {
  unsigned char random[8];
  if (Error err = base::RandomBytes(random, sizeof random)) return err;
  const std::string path =
      (std::filesystem::path(folder) / (std::string(prefix) + hex(random, sizeof random) + ".tmp"))
          .string();
  // "x": a name that exists already is never opened (nor followed).
  file_ = std::fopen(path.c_str(), "wbx");
  if (!file_) return SystemError("create", path, errno);
  // Set only once the file is ours. After a failed Create path_ stays empty, so the destructor
  // does not delete a file of that name made by someone else.
  path_ = path;
  return Error();
}

// Needs a successful Create. Data may stay in the stream's buffer, so a full disk may not show
// until CommitAs flushes.
Error TempFile::Write(std::string_view data) {
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), file_) != data.size()) {
    return SystemError("write", path_, errno);
  }
  return Error();
}

// The bytes must reach storage before the rename; otherwise a crash could leave the target's name
// on an incomplete file. When a step fails, the target keeps its old contents and the destructor
// removes the temporary file.
Error TempFile::CommitAs(const std::string& target) {
  if (std::fflush(file_) != 0) return SystemError("write", path_, errno);
  if (Error err = SyncToStorage(file_, path_)) return err;
  std::FILE* file = file_;
  // fclose ends the stream even when it reports an error, so file_ is cleared first to keep the
  // destructor from closing it twice.
  file_ = nullptr;
  if (std::fclose(file) != 0) return SystemError("close", path_, errno);
  std::error_code ec;
  std::filesystem::rename(path_, target, ec);
  if (ec) return base::Error::New("rename " + path_ + " " + target + ": " + ec.message());
  committed_ = true;
  return Error();
}

}  // namespace velto::updater
