/*
 * Implements the file operations of incoming transfers on Windows, plus drive listing and the
 * default folder. A destination is first created and resolved to its final path; safeTarget then
 * walks down from a base path, making folders and refusing links, and returns a Target that holds
 * the parent folder open. A PartFile is created beside that target, filled by Write and moved to
 * its final name by Commit, or deleted if it is dropped before that. Paths are kept as narrow
 * strings and widened for the system calls.
 */
#include "internal/rtc/filetransfer/file_system.h"

#include <windows.h>

#include <array>
#include <utility>

#include "internal/base/random.h"
#include "internal/base/win32/wide.h"
#include "internal/rtc/filetransfer/relative_path.h"

namespace velto::rtc::filetransfer {

using base::win32::FromWide;
using base::win32::ToWide;

namespace {

// Without delete sharing: a folder held open this way cannot be renamed,
// deleted or replaced (nor can any folder above it) until it is closed.
constexpr DWORD kShareAllButDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Items of one folder a sweep looks at, at most.
constexpr size_t kMaxSweptItems = 100000;

HANDLE handleOf(intptr_t native) { return reinterpret_cast<HANDLE>(native); }

base::Error systemError(const std::string& what, DWORD code) {
  return base::MakeError(what + ": " + base::win32::SystemMessage(code));
}

const base::Error& errLink() {
  static const base::Error err = base::Error::New("transfer path contains a link or junction");
  return err;
}

const base::Error& errNotFolder() {
  static const base::Error err = base::Error::New("transfer parent is not a directory");
  return err;
}

// The folder at path itself, not what a junction or link there points to.
base::Result<FolderHandle> openFolderItself(const std::wstring& path, const std::string& shown) {
  // FILE_LIST_DIRECTORY is needed for more than listing: a handle with attribute access alone
  // takes no part in share checks, so leaving out delete sharing would hold nothing in place.
  // Backup semantics are what lets CreateFileW open a folder at all.
  HANDLE folder = ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                kShareAllButDelete, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return systemError(shown, ::GetLastError());
  // Owned from here on, so the returns below close it.
  FolderHandle held(reinterpret_cast<intptr_t>(folder));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(folder, &info)) return systemError(shown, ::GetLastError());
  // Tested before the directory bit, because a junction carries both.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return errLink();
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return errNotFolder();
  return held;
}

std::wstring environment(const wchar_t* name) {
  std::array<wchar_t, 32768> value{};
  DWORD size = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  // Zero means unset or empty. A size that is not below the buffer's is the room the value would
  // need, not a length copied.
  if (size == 0 || size >= value.size()) return L"";
  return std::wstring(value.data(), size);
}

}  // namespace

FolderHandle::~FolderHandle() {
  // -1 marks a handle that was moved away; it is also the value of INVALID_HANDLE_VALUE.
  if (native_ >= 0) ::CloseHandle(handleOf(native_));
}

FolderHandle::FolderHandle(FolderHandle&& other) noexcept
    : native_(std::exchange(other.native_, -1)) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  // Without this test, assigning a handle to itself would close the folder it should keep.
  if (this != &other) {
    if (native_ >= 0) ::CloseHandle(handleOf(native_));
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

base::Result<std::string> prepareDestination(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path absolute =
      std::filesystem::absolute(std::filesystem::path(ToWide(folder)), ec);
  if (ec) return base::Errorf("create transfer destination: %w", base::MakeError(ec.message()));
  // A folder that already exists is no error here.
  std::filesystem::create_directories(absolute, ec);
  if (ec) return base::Errorf("create transfer destination: %w", base::MakeError(ec.message()));
  const std::string shown = FromWide(absolute.wstring());
  // Opened through its links and junctions, the handle knows the folder
  // they lead to.
  HANDLE opened = ::CreateFileW(absolute.wstring().c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    return base::Errorf("resolve transfer destination " + shown + ": %w",
                        systemError("open", ::GetLastError()));
  }
  std::array<wchar_t, 32768> buffer{};
  DWORD size = ::GetFinalPathNameByHandleW(opened, buffer.data(), static_cast<DWORD>(buffer.size()),
                                           FILE_NAME_NORMALIZED);
  // Read before CloseHandle, which may overwrite the last error.
  DWORD code = ::GetLastError();
  ::CloseHandle(opened);
  if (size == 0 || size >= buffer.size()) {
    return base::Errorf("resolve transfer destination " + shown + ": %w",
                        systemError("final path", code));
  }
  std::wstring resolved(buffer.data(), size);
  // The UNC form is tested first because it also starts with the shorter prefix.
  // "\\?\UNC\srv\share" keeps "\srv\share" from index 7 and gains one backslash, giving
  // "\\srv\share"; "\\?\C:\in" becomes "C:\in".
  if (resolved.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    resolved = L"\\" + resolved.substr(7);
  } else if (resolved.rfind(L"\\\\?\\", 0) == 0) {
    resolved = resolved.substr(4);
  }
  return FromWide(resolved);
}

base::Result<FolderHandle> openFolder(const std::string& path) {
  return openFolderItself(ToWide(path), path);
}

// Goes down one component at a time, holding the folder reached so far so that it cannot be
// swapped while the next is opened. Names are joined as they come, so the components must already
// have passed validateRelative. With createLast the last one is made as a folder too; otherwise it
// names a file that is only looked at. Folders made before a failure are left in place.
base::Result<Target> safeTarget(const FolderHandle&, const std::string& basePath,
                                const std::vector<std::string>& components, bool createLast) {
  if (components.empty()) return base::MakeError("invalid relative transfer path");
  std::wstring path = ToWide(basePath);
  std::string shown = basePath;
  base::Result<FolderHandle> current = openFolderItself(path, shown);
  if (!current.ok()) return current.error();
  for (size_t i = 0; i < components.size(); ++i) {
    const std::string& name = components[i];
    bool last = i + 1 == components.size();
    std::wstring childPath = path + L"\\" + ToWide(name);
    std::string childShown = shown + "\\" + name;
    if (last && !createLast) {
      // The file itself: absent, or an existing file the final move
      // replaces; never a link.
      DWORD attributes = ::GetFileAttributesW(childPath.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD code = ::GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
          return systemError(childShown, code);
        }
      } else if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        return errLink();
      }
      return Target{std::move(current).value(), name, childShown};
    }
    // A plain file of that name also reports ERROR_ALREADY_EXISTS; opening it below then fails
    // with errNotFolder.
    if (!::CreateDirectoryW(childPath.c_str(), nullptr) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return systemError(childShown, ::GetLastError());
    }
    // Held before the parent is let go: the way to it cannot change.
    base::Result<FolderHandle> child = openFolderItself(childPath, childShown);
    if (!child.ok()) return child.error();
    // The new folder's own handle closes on return. What the target holds is its parent, as in the
    // file case.
    if (last) return Target{std::move(current).value(), name, childShown};
    // Closes the parent's handle, which is no longer needed: the open child keeps the folders
    // above it in place.
    current = std::move(child);
    path = std::move(childPath);
    shown = std::move(childShown);
  }
  return base::MakeError("invalid relative transfer path");
}

base::Result<std::string> createNewFolder(const FolderHandle&, const std::string& parentPath,
                                          const std::string& name) {
  for (int n = 0; n < kMaxNumberedNames; ++n) {
    // Folder names have no extension to keep: "photos.2024" is followed by "photos.2024 (1)". The
    // name that worked is returned, so later paths must be built from it.
    std::string candidate = numberedName(name, n, false);
    std::string path = parentPath + "\\" + candidate;
    // Made, not found: a folder, or a junction, already there is never used.
    if (::CreateDirectoryW(ToWide(path).c_str(), nullptr)) return candidate;
    DWORD code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS) return systemError(path, code);
  }
  return base::MakeError("no free name for " + parentPath + "\\" + name);
}

void sweepStaleParts(const Target& target, std::chrono::system_clock::duration age) {
  // Relies on path ending in name: "D:\in\a.txt" less "a.txt" leaves "D:\in\", with the separator
  // kept.
  std::string folder = target.path.substr(0, target.path.size() - target.name.size());
  WIN32_FIND_DATAW item{};
  HANDLE find = ::FindFirstFileExW(ToWide(folder + ".velto-transfer-*.part").c_str(),
                                   FindExInfoBasic, &item, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return;
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  // The high half is widened before the shift, which would otherwise lose it: high 1 and low 5
  // give 4294967301.
  auto ticks = [](const FILETIME& time) {
    return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) |
                                time.dwLowDateTime);
  };
  // File times count 100-nanosecond ticks.
  const int64_t cutoff =
      ticks(now) - std::chrono::duration_cast<std::chrono::nanoseconds>(age).count() / 100;
  size_t seen = 0;
  do {
    // Skipped items count as well, which bounds the time spent in a crowded folder. A continue
    // below still runs FindNextFileW in the loop condition, so it moves on to the next item.
    if (++seen > kMaxSweptItems) break;
    if (item.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    if (ticks(item.ftLastWriteTime) >= cutoff) continue;
    // The pattern also matches short 8.3 names: the long name decides.
    std::string name = FromWide(item.cFileName);
    // A failed deletion is ignored. A part file still being written was opened without sharing, so
    // Windows refuses to delete it however old its last write looks.
    if (isPartFileName(name)) ::DeleteFileW(ToWide(folder + name).c_str());
  } while (::FindNextFileW(find, &item));
  ::FindClose(find);
}

PartFile::PartFile(FolderHandle folder, intptr_t file, std::string name, std::string path)
    : folder_(std::move(folder)), file_(file), name_(std::move(name)), path_(std::move(path)) {}

PartFile::~PartFile() {
  // Covers a transfer given up midway as well as a Commit that failed.
  if (!committed_) discard();
}

// The part file goes into the target's own folder, so the final move stays on one volume and needs
// no copying. Its name carries 16 hex digits from 8 random bytes.
base::Result<std::unique_ptr<PartFile>> PartFile::Create(const Target& target) {
  std::string folder = target.path.substr(0, target.path.size() - target.name.size());
  for (int attempt = 0;; ++attempt) {
    std::array<uint8_t, 8> random{};
    if (base::Error err = base::RandomBytes(random.data(), random.size())) return err;
    std::string name = ".velto-transfer-";
    for (uint8_t b : random) {
      // High half first: the byte 0xa7 adds "a" and then "7".
      name += "0123456789abcdef"[b >> 4];
      name += "0123456789abcdef"[b & 15];
    }
    name += ".part";
    std::string path = folder + name;
    // CREATE_NEW fails on a name already present, so no existing file is opened or emptied. Share
    // mode 0 keeps others from opening the file until it is closed.
    HANDLE file = ::CreateFileW(ToWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      // The part file gets an empty folder handle; the target passed in goes on holding the
      // parent.
      return std::unique_ptr<PartFile>(
          new PartFile(FolderHandle(), reinterpret_cast<intptr_t>(file), name, path));
    }
    DWORD code = ::GetLastError();
    // Only a name clash is retried, for nine attempts in all. Other errors return at once.
    if (code != ERROR_FILE_EXISTS || attempt >= 8) return systemError(folder, code);
  }
}

base::Error PartFile::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    // WriteFile takes a 32-bit length, so larger data goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes at least three calls.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 30));
    DWORD written = 0;
    if (!::WriteFile(handleOf(file_), data.data(), chunk, &written, nullptr)) {
      return systemError("write " + path_, ::GetLastError());
    }
    // Without this, a write that makes no progress would loop forever.
    if (written == 0) return base::MakeError("write " + path_ + ": short write");
    data = data.subspan(written);
    written_ += written;
  }
  return {};
}

// Clears file_ before anything can fail, so discard does not close the handle a second time. On an
// error committed_ stays false and the destructor deletes the part file. Call it once, after the
// last Write.
base::Result<std::string> PartFile::Commit(const Target& target, bool, ExistingTarget existing) {
  // Windows has no cheaper way to put the content ahead of the move: every
  // file is flushed.
  HANDLE file = handleOf(std::exchange(file_, -1));
  if (!::FlushFileBuffers(file)) {
    DWORD code = ::GetLastError();
    ::CloseHandle(file);
    return systemError("sync " + path_, code);
  }
  if (!::CloseHandle(file)) return systemError("close " + path_, ::GetLastError());
  if (existing == ExistingTarget::Replace) {
    if (!::MoveFileExW(ToWide(path_).c_str(), ToWide(target.path).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return systemError("rename " + path_, ::GetLastError());
    }
    // Set only once the move has succeeded, when nothing is left at path_ to delete.
    committed_ = true;
    return target.name;
  }
  std::string folder = target.path.substr(0, target.path.size() - target.name.size());
  for (int n = 0; n < kMaxNumberedNames; ++n) {
    // If "notes.txt" is taken, "notes (1).txt" is tried next. The caller gets back the name that
    // was free, which may differ from target.name.
    std::string candidate = numberedName(target.name, n, true);
    // Without MOVEFILE_REPLACE_EXISTING the move takes the name only if
    // nothing has it, in one step.
    if (::MoveFileExW(ToWide(path_).c_str(), ToWide(folder + candidate).c_str(),
                      MOVEFILE_WRITE_THROUGH)) {
      committed_ = true;
      return candidate;
    }
    DWORD code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS) {
      return systemError("rename " + path_, code);
    }
  }
  return base::MakeError("no free name for " + target.path);
}

void PartFile::discard() {
  // Closed first, because the file was opened without delete sharing and could not be deleted
  // while open. Commit leaves -1 here, and then only the deletion remains.
  if (file_ >= 0) ::CloseHandle(handleOf(std::exchange(file_, -1)));
  ::DeleteFileW(ToWide(path_).c_str());
}

std::vector<FileEntry> listRoots() {
  std::vector<FileEntry> roots;
  DWORD drives = ::GetLogicalDrives();
  for (int letter = 0; letter < 26; ++letter) {
    // Bit 0 stands for A, so a mask of 12 means C and D.
    if (!(drives & (1u << letter))) continue;
    std::string root = std::string(1, static_cast<char>('A' + letter)) + ":\\";
    DWORD attributes = ::GetFileAttributesW(ToWide(root).c_str());
    // A drive letter can exist with nothing behind it, such as a card reader without a card; those
    // are left out.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    roots.push_back(FileEntry{root, root, true, 0, 0});
  }
  return roots;
}

std::string defaultTransferDir() {
  std::wstring profile = environment(L"USERPROFILE");
  // With no profile folder the answer is "", not a path relative to the current folder. The folder
  // is only named here, not created.
  if (profile.empty()) return "";
  return FromWide(profile + L"\\Downloads\\Velto");
}

}  // namespace velto::rtc::filetransfer
