/*
 * Expands a selection of local paths into the list of entries to send, and lists one folder for
 * browsing. collectFiles brings each path into absolute form and passes it to a single Collector,
 * which recurses through folders and stops at the first item that cannot be sent. listDirectory is
 * more lenient: it leaves out items it cannot read and fails only when the folder itself cannot be
 * read or is too large. Both turn paths into UTF-8 text and compare names through lowered.
 */
#include "internal/rtc/filetransfer/local_files.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <unordered_set>

#include "internal/rtc/filetransfer/file_system.h"
#include "internal/rtc/filetransfer/relative_path.h"

namespace velto::rtc::filetransfer {

namespace fs = std::filesystem;

// Going through char8_t tells the library that the bytes are UTF-8; a plain char string would be
// read in the platform's own encoding.
std::filesystem::path pathFromText(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string textFromPath(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

namespace {

base::Error pathError(const fs::path& path, const std::error_code& ec) {
  return base::MakeError(textFromPath(path) + ": " + ec.message());
}

// Changes ASCII letters only and leaves other UTF-8 bytes as they are. "A\B.TXT" and "a/b.txt"
// come out equal.
std::string lowered(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

int64_t unixSeconds(fs::file_time_type time) {
  auto system = std::chrono::file_clock::to_sys(time);
  return std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
}

// The absolute form of a selected path without a trailing separator, so
// that its last element is the item's own name.
fs::path selectedPath(const std::string& path, std::error_code& ec) {
  // "/d/sub/../one.bin" becomes "/d/one.bin". "/d/Data/" has no file name after its slash, so the
  // parent step yields "/d/Data". "/" stays as it is and has an empty name, which validateRelative
  // then refuses.
  fs::path absolute = fs::absolute(pathFromText(path), ec).lexically_normal();
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return absolute;
}

// One instance serves the whole selection, so the duplicate check, the entry limit and the total
// size span all selected paths.
class Collector {
 public:
  base::Error visit(const fs::path& path, const std::string& relative) {
    std::error_code ec;
    fs::file_status status = fs::symlink_status(path, ec);
    if (ec) return pathError(path, ec);
    if (fs::is_symlink(status)) return base::MakeError("symbolic links are not transferable");
    bool isDir = fs::is_directory(status);
    if (!isDir && !fs::is_regular_file(status)) {
      return base::MakeError("only regular files and directories are transferable");
    }
    base::Result<std::string> valid = validateRelative(relative);
    if (!valid.ok()) return valid.error();
    // Selecting /x/Report.txt and /y/report.TXT fails here, as both reduce to "report.txt".
    if (!names_.insert(lowered(relative)).second) {
      return base::MakeError("selected files have duplicate destination names");
    }
    int64_t size = 0;
    if (!isDir) {
      uintmax_t bytes = fs::file_size(path, ec);
      if (ec) return pathError(path, ec);
      // Compares with the room that is left instead of adding first, so the sum below cannot
      // overflow.
      if (bytes >
          static_cast<uintmax_t>(std::numeric_limits<int64_t>::max() - result_.totalBytes)) {
        return base::MakeError("transfer size overflow");
      }
      size = static_cast<int64_t>(bytes);
    }
    if (static_cast<int64_t>(result_.entries.size()) >= kMaxTransferEntries) {
      return base::MakeError("too many transfer entries");
    }
    result_.totalBytes += size;
    // A folder is recorded before its contents, so a receiver working in order meets the parent
    // first.
    result_.entries.push_back(sendEntry{textFromPath(path), relative, size, isDir});
    if (!isDir) return {};

    std::vector<fs::path> children;
    fs::directory_iterator it(path, ec);
    if (ec) return pathError(path, ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // Bounded like the entries: a folder this large fails below anyway.
      if (children.size() > static_cast<size_t>(kMaxTransferEntries)) {
        return base::MakeError("too many transfer entries");
      }
      children.push_back(it->path());
    }
    if (ec) return pathError(path, ec);
    // The directory's own order is unspecified; sorting makes the result repeatable. Case counts
    // here, so "B" comes before "a", unlike in listDirectory.
    std::sort(children.begin(), children.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    for (const fs::path& child : children) {
      if (base::Error err = visit(child, relative + "/" + textFromPath(child.filename())))
        return err;
    }
    return {};
  }

  // Moves the result out, so the collector is finished afterwards.
  CollectedFiles take() { return std::move(result_); }

 private:
  CollectedFiles result_;
  std::unordered_set<std::string> names_;
};

}  // namespace

base::Result<CollectedFiles> collectFiles(const std::vector<std::string>& paths) {
  if (paths.empty()) return base::MakeError("no files selected");
  Collector collector;
  for (const std::string& given : paths) {
    std::error_code ec;
    fs::path path = selectedPath(given, ec);
    if (ec) return pathError(pathFromText(given), ec);
    if (base::Error err = collector.visit(path, textFromPath(path.filename()))) return err;
  }
  return collector.take();
}

base::Result<Listing> listDirectory(const std::string& path, std::string* absolute) {
  if (path.empty()) return Listing{"", listRoots()};
  std::error_code ec;
  fs::path folder = fs::absolute(pathFromText(path), ec);
  if (ec) return base::MakeError(ec.message());
  // Set before the folder is opened, so the caller has the path even when opening fails. For an
  // empty path it is not touched.
  if (absolute) *absolute = textFromPath(folder);
  fs::directory_iterator it(folder, ec);
  if (ec) return pathError(folder, ec);
  std::vector<fs::directory_entry> items;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // 5000 items pass and one more fails the whole listing; it is never cut short silently.
    if (items.size() >= kMaxListingEntries) {
      return base::MakeError("directory contains too many entries");
    }
    items.push_back(*it);
  }
  if (ec) return pathError(folder, ec);

  Listing listing{textFromPath(folder), {}};
  listing.entries.reserve(items.size());
  for (const fs::directory_entry& item : items) {
    // The item itself, not what a link points to; one that vanished or
    // cannot be read is left out.
    fs::file_status status = item.symlink_status(ec);
    if (ec) continue;
    FileEntry entry;
    entry.Name = textFromPath(item.path().filename());
    entry.Path = textFromPath(item.path());
    entry.IsDir = fs::is_directory(status);
    if (!entry.IsDir && fs::is_regular_file(status)) {
      uintmax_t size = item.file_size(ec);
      if (ec) continue;
      entry.Size = static_cast<int64_t>(size);
    }
    // last_write_time follows links, so a dangling link would fail and vanish from the list. Links
    // skip the call and report time 0, with ec still clear from the earlier status check.
    fs::file_time_type modified =
        fs::is_symlink(status) ? fs::file_time_type{} : item.last_write_time(ec);
    if (ec) continue;
    entry.ModTime = fs::is_symlink(status) ? 0 : unixSeconds(modified);
    listing.entries.push_back(std::move(entry));
  }
  std::sort(listing.entries.begin(), listing.entries.end(),
            [](const FileEntry& a, const FileEntry& b) {
              // When just one of the two is a folder, that one goes first.
              if (a.IsDir != b.IsDir) return a.IsDir;
              return lowered(a.Name) < lowered(b.Name);
            });
  return listing;
}

}  // namespace velto::rtc::filetransfer
