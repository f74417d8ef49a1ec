// The program's log: one line per message, prefixed with the local date and
// time to the second ("2026/12/15 13:04:05 message").
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

namespace velto::base {

// The log line for message at the given moment, with its final newline.
std::string FormatLogLine(std::chrono::system_clock::time_point when, std::string_view message);

// Sends every later log line to out (standard error at start). The caller
// keeps out open until it sets another output.
void SetLogOutput(std::FILE* out);

// Writes one line (safe from any thread).
void Log(std::string_view message);

}  // namespace velto::base
