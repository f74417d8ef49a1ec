// Test-only: the process's environment and private temporary folders, the
// same way on every platform.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace velto::testutil {

// Sets name to value, or removes it with nullopt.
void SetEnv(const std::string& name, const std::optional<std::string>& value);

// A new, empty folder in the system's temporary folder whose name starts
// with prefix; empty when none could be made.
std::filesystem::path MakeTempDir(const std::string& prefix);

// std::fopen for a path in the platform's own form, so that a name outside
// the process's code page opens too.
std::FILE* OpenFile(const std::filesystem::path& path, const char* mode);

// A new, empty temporary file open for update in binary mode, removed when
// it is closed; nullptr when none could be made. std::tmpfile on Windows
// makes its file in the root of the drive, which a user without
// administrator rights may not write to; this uses the temporary folder.
std::FILE* OpenTempFile();

// A symbolic link at link to the file target (std::filesystem's own
// create_symlink is not implemented for Windows by GCC's library); false
// when it could not be made.
bool CreateFileSymlink(const std::filesystem::path& target, const std::filesystem::path& link);
// The same for a link to the folder target.
bool CreateDirectorySymlink(const std::filesystem::path& target, const std::filesystem::path& link);

// Gives the file or folder at path the POSIX permission bits mode (chmod).
// Windows has no such bits; there the closest access list stands in: the
// current user's alone when mode grants group and others nothing, else one
// that also lets Everyone read, and change too when mode lets group or
// others write. False when that could not be set.
bool SetMode(const std::filesystem::path& path, unsigned mode);

}  // namespace velto::testutil
