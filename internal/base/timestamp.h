// Points in time with nanosecond precision over years 1 to 9999, written as
// RFC 3339 text in UTC ("2026-12-15T12:00:00.5Z"), and Unix milliseconds.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace velto::base {

struct Timestamp {
  // Seconds since 1970-01-01T00:00:00Z. The zero Timestamp is the start of
  // year 1 (0001-01-01T00:00:00Z), the conventional "no time".
  static constexpr int64_t kZeroSeconds = -62135596800;

  // Seconds of 9999-12-31T23:59:59Z, the last second this type writes.
  static constexpr int64_t kMaxSeconds = 253402300799;

  int64_t seconds = kZeroSeconds;
  int32_t nanos = 0;  // 0 ... 999,999,999

  static Timestamp Now();
  static Timestamp FromUnixNanos(int64_t nanos);
  bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }

  // UTC with "Z" and only the fractional digits needed (none, or up to nine).
  std::string ToRFC3339() const;
  // Accepts any RFC 3339 date-time, with "Z" or a numeric offset, whose
  // UTC time lies in years 1 to 9999.
  static Result<Timestamp> ParseRFC3339(std::string_view text);

  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// Milliseconds since the Unix epoch, now.
int64_t UnixMillisNow();

}  // namespace velto::base
