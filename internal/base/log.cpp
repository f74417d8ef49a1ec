#include "internal/base/log.h"

#include <algorithm>
#include <ctime>
#include <mutex>

namespace velto::base {

namespace {
std::mutex log_mu;
std::FILE* log_out = nullptr;  // nullptr means standard error
}  // namespace

std::string FormatLogLine(std::chrono::system_clock::time_point when, std::string_view message) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void SetLogOutput(std::FILE* out) {
  std::lock_guard lock(log_mu);
  log_out = out;
}

void Log(std::string_view message) {
  std::string line = FormatLogLine(std::chrono::system_clock::now(), message);
  std::lock_guard lock(log_mu);
  std::FILE* out = log_out ? log_out : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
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
