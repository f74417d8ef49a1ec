// Whole-file reads and writes that never leave a half-written file behind,
// and the checks that a file or folder is the current user's alone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace velto::discovery {

// The cause inside the error of a read of a file that does not exist
// (check with Error::Is).
const base::Error& ErrFileNotExist();
// The cause inside the error of PublishFileExclusive when the file exists.
const base::Error& ErrFileExist();
// The cause inside the error of a file or folder that another user owns or
// that others (group or world) may change, or a private file that they may
// read.
const base::Error& ErrNotPrivate();
// The cause inside the error of ReadPrivateFile for a file over its limit.
const base::Error& ErrFileTooLarge();

// The whole content of the file at path.
base::Result<std::string> ReadWholeFile(const std::string& path);

// The content of the regular file at path when it belongs to the current
// user and no one else may read or write it (ErrNotPrivate otherwise; a
// symbolic link is refused, not followed). A file larger than max_size is
// not read (ErrFileTooLarge).
base::Result<std::string> ReadPrivateFile(const std::string& path, size_t maxSize);

// Succeeds when the folder at path belongs to the current user and no one
// else may change what is in it; ErrNotPrivate naming the owner or mode
// otherwise, ErrFileNotExist when there is no such folder.
base::Error CheckPrivateFolder(const std::string& path);

// The folder a file at path lives in ("." for a bare name).
std::string FolderOf(const std::string& path);

// Renames the file at path to "<path>.<tag>-<UTC time>" (another free name
// if that one is taken, never replacing a file) and returns the new path.
base::Result<std::string> SetFileAside(const std::string& path, std::string_view tag);

// Replaces the file at path with text atomically: the folder is created
// (owner-only) as needed, text goes to a new owner-only temporary file named
// temp_prefix plus a random suffix in the same folder, is flushed to stable
// storage and renamed onto path. The temporary file is removed on every
// failure, and a failure leaves the old file as it was.
base::Error WriteFileAtomic(const std::string& path, std::string_view text,
                            std::string_view tempPrefix);

// Creates the file at path with bytes, owner-only, only if no file of that
// name exists (ErrFileExist otherwise). The file never appears partly
// written, so a concurrent reader sees either nothing or all of it.
base::Error PublishFileExclusive(const std::string& path, std::string_view bytes,
                                 std::string_view tempPrefix);

}  // namespace velto::discovery
