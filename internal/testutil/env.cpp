/*
 * Implements env.h for POSIX with C library calls and std::filesystem. The functions share no
 * state: a failed mkdtemp, chmod or link creation comes back as an empty path or false, while
 * SetEnv reports nothing.
 */
#include "internal/testutil/env.h"

#include <stdlib.h>
#include <sys/stat.h>

namespace velto::testutil {

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

std::filesystem::path MakeTempDir(const std::string& prefix) {
  // mkdtemp needs a template ending in six X's and overwrites them in place, hence the mutable
  // string: prefix "cfg" gives "/tmp/cfgXXXXXX", which may become "/tmp/cfgA1b2C3".
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

bool SetMode(const std::filesystem::path& path, unsigned mode) {
  return ::chmod(path.c_str(), static_cast<::mode_t>(mode)) == 0;
}

bool CreateFileSymlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::error_code ec;
  std::filesystem::create_symlink(target, link, ec);
  return !ec;
}

bool CreateDirectorySymlink(const std::filesystem::path& target,
                            const std::filesystem::path& link) {
  std::error_code ec;
  std::filesystem::create_directory_symlink(target, link, ec);
  return !ec;
}

std::FILE* OpenTempFile() { return std::tmpfile(); }

std::FILE* OpenFile(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

}  // namespace velto::testutil
