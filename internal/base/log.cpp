#include "internal/base/log.h"

#include <algorithm>
#include <ctime>
#include <mutex>

namespace velto::base {

namespace {
std::mutex logMu;
std::FILE* logOut = nullptr;  // nullptr means standard error

// The file of SetLogFile; log_out points to it while it is open.
struct OwnedFile {
  std::FILE* file = nullptr;
  std::filesystem::path path;
  uintmax_t maxBytes = 0;
  uintmax_t written = 0;
  std::function<std::FILE*()> reopen;
};
OwnedFile owned;

// Lock held. Closes the owned file, moves it aside and starts a new one.
void rotateLocked() {
  std::fclose(owned.file);
  owned.file = nullptr;
  logOut = nullptr;
  std::error_code ec;
  std::filesystem::path old = owned.path;
  old += ".1";
  // A failed rename leaves the full file in place; reopening it appends,
  // and the next rotation tries again.
  std::filesystem::rename(owned.path, old, ec);
  owned.written = 0;
  owned.file = owned.reopen ? owned.reopen() : nullptr;
  logOut = owned.file;
}
}  // namespace

std::string FormatLogLine(std::chrono::system_clock::time_point when, std::string_view message) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  {
    // std::localtime shares one result between threads.
    static std::mutex localTimeMu;
    std::lock_guard lock(localTimeMu);
    if (const std::tm* converted = std::localtime(&seconds)) local = *converted;
  }
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void SetLogOutput(std::FILE* out) {
  std::lock_guard lock(logMu);
  logOut = out;
}

void SetLogFile(std::FILE* file, std::filesystem::path path, uintmax_t maxBytes,
                std::function<std::FILE*()> reopen) {
  std::lock_guard lock(logMu);
  if (owned.file) std::fclose(owned.file);
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  owned = OwnedFile{file, std::move(path), maxBytes, ec ? 0 : size, std::move(reopen)};
  logOut = file;
}

void CloseLogFile() {
  std::lock_guard lock(logMu);
  if (owned.file) std::fclose(owned.file);
  if (logOut == owned.file) logOut = nullptr;
  owned = OwnedFile{};
}

void Log(std::string_view message) {
  std::string line = FormatLogLine(std::chrono::system_clock::now(), message);
  std::lock_guard lock(logMu);
  std::FILE* out = logOut ? logOut : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  if (owned.file && out == owned.file) {
    owned.written += line.size();
    if (owned.written >= owned.maxBytes) rotateLocked();
  }
}

void ThrottledLog::Write(std::string_view message) {
  std::string text;
  {
    std::lock_guard lock(mu);
    const auto now = std::chrono::steady_clock::now();
    const double refill = std::chrono::duration<double>(now - last).count() * kPerSecond;
    tokens = std::min(kBurst, tokens + refill);
    last = now;
    if (tokens < 1) {
      ++leftOut;
      return;
    }
    tokens -= 1;
    text = message;
    if (leftOut > 0) {
      text += " (" + std::to_string(leftOut) + " similar lines left out)";
      leftOut = 0;
    }
  }
  Log(text);
}

}  // namespace velto::base
