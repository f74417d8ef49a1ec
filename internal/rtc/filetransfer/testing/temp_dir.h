// A private folder for a test, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/testutil/env.h"

namespace velto::rtc::filetransfer::testing {

// Gives a test a fresh directory and takes it down in the destructor, which uses error codes
// because an exception leaving it would end the program. The helpers below write and read whole
// files in binary mode, so line endings survive unchanged. Copying is off because two owners would
// both remove the folder.
class TempDir {
 public:
  TempDir() : path_(testutil::MakeTempDir("velto-ft-")) {}
  ~TempDir() {
    std::error_code ec;
    // Folders a test made unreadable must open again to be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // is_directory follows links; the second test keeps the change off a link's target.
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        // Done before the iterator moves on, since that step opens the folder.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
      }
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace velto::rtc::filetransfer::testing
