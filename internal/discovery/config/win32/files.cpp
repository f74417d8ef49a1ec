// Windows implementation of the whole-file helpers: wide-character calls,
// owner and access checks on the security descriptor, MoveFileEx for the
// atomic replace.
#include "internal/discovery/config/files.h"

#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

#include "internal/base/random.h"
#include "internal/base/win32/wide.h"

namespace velto::discovery {

using base::Error;
using base::win32::FromWide;
using base::win32::ToWide;

namespace {

// "op path: reason", with the shared causes for a missing or taken name.
Error SystemError(std::string_view op, const std::string& path, DWORD code) {
  // A missing parent folder counts as a missing file too, so callers have one cause to test for.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return base::Errorf(std::string(op) + " " + path + ": %w", ErrFileNotExist());
  }
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
    return base::Errorf(std::string(op) + " " + path + ": %w", ErrFileExist());
  }
  // The reason follows a colon, so its first letter is lowered if it is an ASCII capital: "Access
  // is denied" becomes "access is denied".
  std::string reason = base::win32::SystemMessage(code);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return Error::New(std::string(op) + " " + path + ": " + reason);
}

Error NotPrivate(const std::string& path, const std::string& why) {
  return base::Errorf(path + " is " + why + ": %w", ErrNotPrivate());
}

// Sole owner of a Win32 handle, closed on destruction or reset. Copying is disabled because two
// owners would close the same handle twice.
class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  // CreateFileW reports failure with INVALID_HANDLE_VALUE while other Win32 calls return null, so
  // both count as nothing to close.
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  void reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

// The current user's SID, read once.
PSID currentUser() {
  // The initialiser runs once, even with several threads calling. If it fails, the empty result is
  // kept for the life of the process and the function returns null; foreignAccess then accepts
  // only administrators and the system as owners.
  static std::vector<unsigned char> sid = [] {
    std::vector<unsigned char> out;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    DWORD size = 0;
    // This first call has no buffer and serves only to learn the size needed.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
      auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
      DWORD length = GetLengthSid(user->User.Sid);
      // The SID inside TOKEN_USER points into buffer, which ends with this lambda, so the bytes
      // are copied out.
      out.resize(length);
      CopySid(length, out.data(), user->User.Sid);
    }
    CloseHandle(token);
    return out;
  }();
  return sid.empty() ? nullptr : sid.data();
}

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!sid || !ConvertSidToStringSidW(sid, &text)) return "unknown";
  std::string out = FromWide(text);
  LocalFree(text);
  return out;
}

// Why someone other than the current user (and the system and
// administrators, who can take any file anyway) can change (or, with
// readToo, read) the object behind handle; "" when no one can. The broad
// groups are what a misplaced file would grant access to.
std::string foreignAccess(HANDLE handle, bool readToo) {
  // owner and dacl will point into descriptor's memory, so neither may be used after descriptor is
  // freed.
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD rc = GetSecurityInfo(handle, SE_FILE_OBJECT,
                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                             nullptr, &dacl, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return "of unknown owner (" + base::win32::SystemMessage(rc) + ")";
  std::unique_ptr<void, decltype(&LocalFree)> freeDescriptor(descriptor, LocalFree);
  PSID user = currentUser();
  bool ownerOk = user && owner && EqualSid(owner, user);
  // Files made by an elevated process can belong to the Administrators group instead of the user,
  // so that owner and the system account are accepted as well.
  if (!ownerOk && owner) {
    ownerOk = IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
              IsWellKnownSid(owner, WinLocalSystemSid);
  }
  if (!ownerOk) return "owned by another user (" + sidText(owner) + ")";
  // A null access list grants everyone full access, unlike an empty one, which grants nothing.
  if (!dacl) return "open to everyone (no access list)";
  const WELL_KNOWN_SID_TYPE broad[] = {WinWorldSid, WinBuiltinUsersSid, WinAuthenticatedUserSid,
                                       WinAnonymousSid, WinBuiltinGuestsSid};
  // WRITE_DAC and WRITE_OWNER count as write access because a holder could use them to grant
  // itself the rest. On a folder the bits of FILE_WRITE_DATA and FILE_APPEND_DATA mean adding
  // files and adding subfolders, so the same mask serves CheckPrivateFolder.
  ACCESS_MASK forbidden = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | DELETE;
  if (readToo) forbidden |= FILE_READ_DATA;
  for (WELL_KNOWN_SID_TYPE type : broad) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    if (!CreateWellKnownSid(type, nullptr, sid, &size)) continue;
    TRUSTEE_W trustee{};
    BuildTrusteeWithSidW(&trustee, sid);
    ACCESS_MASK rights = 0;
    if (GetEffectiveRightsFromAclW(dacl, &trustee, &rights) != ERROR_SUCCESS) continue;
    // One shared bit is enough. If Users may only read, the object passes with readToo false, but
    // with readToo true FILE_READ_DATA is in the mask and the object is refused.
    if (rights & forbidden) {
      std::string who = readToo ? "readable or writable" : "writable";
      return who + " by other users (" + sidText(sid) + ")";
    }
  }
  return "";
}

// Folders created as needed; they inherit the parent's access list, which
// under the user's profile is the user's alone.
Error makeFolders(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path path(ToWide(folder));
  // An error from this probe is not reported; the create call below sets ec afresh.
  if (std::filesystem::is_directory(path, ec)) return Error();
  std::filesystem::create_directories(path, ec);
  if (ec) return Error::New("mkdir " + folder + ": " + ec.message());
  return Error();
}

// A temporary file in folder that is written, flushed and closed; removed
// when the object goes away unless keep was called.
class TempFile {
 public:
  ~TempFile() {
    // The file was opened with no sharing, so it has to be closed before it can be deleted.
    file_.reset();
    if (!path_.empty()) DeleteFileW(ToWide(path_).c_str());
  }
  // The name is prefix plus six random bytes as twelve hex digits; a byte 0x3f adds "3f".
  // CREATE_NEW refuses an existing name, so a file already there is not overwritten.
  Error create(const std::string& folder, std::string_view prefix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      unsigned char random[6];
      if (Error err = base::RandomBytes(random, sizeof random)) return err;
      static constexpr char kHex[] = "0123456789abcdef";
      std::string name(prefix);
      for (unsigned char b : random) {
        name += kHex[b >> 4];
        name += kHex[b & 15];
      }
      std::string path = folder + "\\" + name;
      HANDLE h = CreateFileW(ToWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        // Only a taken name is worth another draw; other errors would come back on each attempt.
        if (code == ERROR_FILE_EXISTS) continue;
        return SystemError("open", path, code);
      }
      file_.reset(h);
      // Set only after the file was created, so the destructor cannot delete a file that this
      // object did not make.
      path_ = path;
      return Error();
    }
    return Error::New("open " + folder + "\\" + std::string(prefix) + "*: too many attempts");
  }
  Error writeFlushClose(std::string_view bytes) {
    while (!bytes.empty()) {
      // WriteFile takes a 32-bit length, so the text goes out in pieces of at most 1 MiB; 2.5 MiB
      // takes pieces of 1, 1 and 0.5 MiB if each is written whole.
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 20));
      DWORD written = 0;
      if (!WriteFile(file_.get(), bytes.data(), chunk, &written, nullptr)) {
        return SystemError("write", path_, GetLastError());
      }
      // Advances by what was written, not by what was asked for, so a short write continues where
      // it stopped.
      bytes.remove_prefix(written);
    }
    // Flushed before the caller renames the file, so the final name does not come to stand for
    // data that has not reached the disk.
    if (!FlushFileBuffers(file_.get())) return SystemError("sync", path_, GetLastError());
    // The rename that follows would fail with a sharing violation while this unshared handle is
    // open.
    file_.reset();
    return Error();
  }
  const std::string& path() const { return path_; }
  // To be called once the file has been moved. The old name is then no longer ours, and an empty
  // path tells the destructor to delete nothing.
  void keep() { path_.clear(); }

 private:
  Handle file_;
  std::string path_;
};

}  // namespace

std::string FolderOf(const std::string& path) {
  // A bare name such as "a.txt" has an empty parent and gives ".", so that joining a file name to
  // the result stays in the current folder and does not start at the root.
  std::string folder = FromWide(std::filesystem::path(ToWide(path)).parent_path().wstring());
  return folder.empty() ? "." : folder;
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  Handle file(CreateFileW(ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return SystemError("open", path, GetLastError());
  std::string content;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
      return SystemError("read", path, GetLastError());
    }
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) break;
    content.append(buffer, n);
  }
  return content;
}

// Reads a file only after its attributes, type, owner and access list have passed, all queried
// through the one open handle. Refusals carry ErrNotPrivate and oversize carries ErrFileTooLarge,
// so callers can tell them from system errors. Writers are not shared in, so a file that someone
// holds open for writing fails to open.
base::Result<std::string> ReadPrivateFile(const std::string& path, size_t maxSize) {
  // FILE_FLAG_OPEN_REPARSE_POINT: a link in the file's place is opened
  // itself (and refused below), never followed.
  Handle file(CreateFileW(ToWide(path).c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ,
                          nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return SystemError("open", path, GetLastError());
  // Checked on the open file, so the file read is the file checked.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) {
    return SystemError("stat", path, GetLastError());
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return NotPrivate(path, "a symbolic link");
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    return NotPrivate(path, "not a regular file");
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return NotPrivate(path, "not a regular file");
  std::string why = foreignAccess(file.get(), true);
  if (!why.empty()) return NotPrivate(path, why);
  // The size comes in two 32-bit halves: high 1 and low 5 give 4294967301. Without the cast the
  // shift would act on a 32-bit value.
  unsigned long long size =
      (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // Refused before the buffer is allocated or anything is read.
  if (size > maxSize) return base::Errorf("read " + path + ": %w", ErrFileTooLarge());
  // Never more than maxSize + 1 bytes, even if the file grows meanwhile.
  std::string content(maxSize + 1, '\0');
  size_t filled = 0;
  while (filled < content.size()) {
    DWORD want = static_cast<DWORD>(std::min<size_t>(content.size() - filled, 1u << 20));
    DWORD n = 0;
    if (!ReadFile(file.get(), content.data() + filled, want, &n, nullptr)) {
      return SystemError("read", path, GetLastError());
    }
    if (n == 0) break;
    filled += n;
  }
  // The extra byte reveals growth after the size check. With maxSize 32 the buffer holds 33 bytes:
  // a file that has grown to 40 fills 33 and is refused, while one of exactly 32 passes.
  if (filled > maxSize) return base::Errorf("read " + path + ": %w", ErrFileTooLarge());
  content.resize(filled);
  return content;
}

Error CheckPrivateFolder(const std::string& path) {
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS. READ_CONTROL is what
  // foreignAccess needs to read the owner and access list.
  Handle folder(CreateFileW(ToWide(path).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder.valid()) return SystemError("stat", path, GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(folder.get(), &info)) {
    return SystemError("stat", path, GetLastError());
  }
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return SystemError("stat", path, ERROR_DIRECTORY);
  }
  // Only changes by others matter here; a folder that others may list still passes.
  std::string why = foreignAccess(folder.get(), false);
  if (!why.empty()) return NotPrivate(path, why);
  return Error();
}

base::Result<std::string> SetFileAside(const std::string& path, std::string_view tag) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  // Stays empty if the time cannot be converted; the name then ends in the tag and a dash, and the
  // numbered attempts still keep names apart.
  char stamp[32] = "";
  if (gmtime_s(&utc, &now) == 0) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string base = path + "." + std::string(tag) + "-" + stamp;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // For "config.json" and tag "bad" the first name is "config.json.bad-" plus the UTC stamp; if
    // that is taken, "-1", "-2" and so on are added, up to "-99".
    std::string aside = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    // Without MOVEFILE_REPLACE_EXISTING a taken name is refused: an earlier
    // file set aside in the same second stays.
    if (MoveFileExW(ToWide(path).c_str(), ToWide(aside).c_str(), MOVEFILE_WRITE_THROUGH)) {
      return aside;
    }
    DWORD code = GetLastError();
    // Only a taken name leads to another attempt; a missing source, for one, is returned at once.
    if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS) {
      return SystemError("rename", path, code);
    }
  }
  return Error::New("rename " + path + ": too many files set aside");
}

Error WriteFileAtomic(const std::string& path, std::string_view text, std::string_view tempPrefix) {
  // The temporary file goes into the target's own folder because the final move has no permission
  // to copy between volumes. Each early return below runs temp's destructor, which removes the
  // unfinished file.
  std::string folder = FolderOf(path);
  if (Error err = makeFolders(folder)) return err;
  TempFile temp;
  if (Error err = temp.create(folder, tempPrefix)) return err;
  if (Error err = temp.writeFlushClose(text)) return err;
  if (!MoveFileExW(ToWide(temp.path()).c_str(), ToWide(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return SystemError("rename", temp.path(), GetLastError());
  }
  // Only after the move succeeded; any earlier and a failed move would leave the temporary file
  // behind.
  temp.keep();
  return Error();
}

Error PublishFileExclusive(const std::string& path, std::string_view bytes,
                           std::string_view tempPrefix) {
  std::string folder = FolderOf(path);
  if (Error err = makeFolders(folder)) return err;
  TempFile temp;
  if (Error err = temp.create(folder, tempPrefix)) return err;
  if (Error err = temp.writeFlushClose(bytes)) return err;
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is
  // taken: the complete file appears under its name only if none was there.
  if (!MoveFileExW(ToWide(temp.path()).c_str(), ToWide(path).c_str(), MOVEFILE_WRITE_THROUGH)) {
    // A taken name turns into ErrFileExist inside SystemError, which lets a caller that lost the
    // race go on to read the winner's file.
    return SystemError("link", path, GetLastError());
  }
  temp.keep();
  return Error();
}

}  // namespace velto::discovery
