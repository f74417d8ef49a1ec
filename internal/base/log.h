// The program's log: one line per message, prefixed with the local date and
// time to the second ("2026/12/15 13:04:05 message").
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace velto::base {

// The log line for message at the given moment, with its final newline.
std::string FormatLogLine(std::chrono::system_clock::time_point when, std::string_view message);

// Sends every later log line to out (standard error at start). The caller
// keeps out open until it sets another output.
void SetLogOutput(std::FILE* out);

// Sends every later log line to file, which the log owns from now on and
// which lives at path. Once it holds maxBytes it is closed, renamed to path
// + ".1" (replacing the one before) and reopened empty through reopen, so the
// log never takes much more than twice maxBytes. When reopen gives nothing,
// logging goes on to standard error.
void SetLogFile(std::FILE* file, std::filesystem::path path, uintmax_t maxBytes,
                std::function<std::FILE*()> reopen);
// Closes the file given to SetLogFile, if any; logging goes back to
// standard error.
void CloseLogFile();

// Writes one line (safe from any thread).
void Log(std::string_view message);

// Lines that a remote party can cause, thinned to bursts of 50 and then 10 a
// second so that a flood cannot fill the disk or drown the rest; the next
// line written says how many were left out. Safe from any thread.
class ThrottledLog {
 public:
  void Write(std::string_view message);

 private:
  static constexpr double kBurst = 50;
  static constexpr double kPerSecond = 10;

  std::mutex mu;
  double tokens = kBurst;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  unsigned long long leftOut = 0;
};

}  // namespace velto::base
