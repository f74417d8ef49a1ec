// What the updater needs from the operating system, behind a portable
// surface: the platform's name for the version check, the staged file's
// name, a few file operations and the swap script with its launch.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace velto::updater {

// The platform the version check names ("linux-x86_64").
std::string PlatformName();

// The staged executable's file name for version ("velto-2.1.0").
std::string StagedFileName(std::string_view version);

// The running executable's path.
base::Result<std::string> RunningExecutable();

// This process's ID.
int CurrentProcessId();

// Creates path and its missing parents; the folders made are owner-only.
base::Error MakeOwnerOnlyDirs(const std::string& path);

// Flushes file's written bytes to stable storage.
base::Error SyncToStorage(std::FILE* file, const std::string& path);

// Makes the file at path executable by its owner alone.
base::Error MakeOwnerExecutable(const std::string& path);

// What the swap script is told. Every text is inserted as a literal of the
// script's language, never as code.
struct SwapPlan {
  std::string target;  // the running executable, replaced
  std::string staged;  // the verified staged executable
  std::string record;  // "pending.json"
  std::string sha256;  // the staged file's digest, lower case
  std::string folder;  // where the restarted program runs
  int processId = 0;   // the process to wait for
  std::vector<std::string> arguments;
  std::chrono::seconds waitLimit{120};
  std::string token;  // 32 hexadecimal digits naming this run's files
};

// The swap script: waits for the old process, claims the record, checks the
// staged file's digest, replaces the target atomically keeping a backup,
// starts the new program with the same arguments and cleans up; on a failure
// writes the error log, puts the backup back, marks the record failed and
// starts the old program again.
std::string SwapScript(const SwapPlan& plan);

// Starts script detached from this process (a session of its own, no
// inherited descriptors), without waiting for it.
base::Error LaunchSwapper(const std::string& script);

}  // namespace velto::updater
