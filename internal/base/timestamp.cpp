/*
 * Converts between an instant, held as whole seconds plus nanoseconds, and calendar text. Writing
 * splits the seconds into a day number and a second of the day, then turns the day number into a
 * date; parsing checks the text field by field, converts the date back to a day number and
 * subtracts the offset. Divisions of values that may be negative round down, so the remainders
 * stay non-negative for times before 1970 too.
 */
#include "internal/base/timestamp.h"

#include <chrono>
#include <cstdio>

namespace velto::base {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date and back (the
// well-known civil-calendar formulas, valid far beyond years 1 to 9999).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // therefore belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Gives the day within the March-based year: March 1 yields 0 and April 1 yields 155 / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before dividing by 365. On the last day of an era, 146096,
  // they give 145999 / 365 = 399 rather than a 401st year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// C++ division truncates toward zero, so one is taken off when a remainder is left and the signs
// differ: -1 over 1,000,000,000 gives -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool Digits(std::string_view text, size_t at, size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

Timestamp Timestamp::Now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return FromUnixNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

Timestamp Timestamp::FromUnixNanos(int64_t nanos) {
  Timestamp t;
  // For -1 this gives second -1 and nanos 999,999,999, which keeps nanos in its range.
  t.seconds = FloorDiv(nanos, 1'000'000'000);
  t.nanos = static_cast<int32_t>(nanos - t.seconds * 1'000'000'000);
  return t;
}

std::string Timestamp::ToRFC3339() const {
  const int64_t days = FloorDiv(seconds, 86400);
  const int64_t secsOfDay = seconds - days * 86400;
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(year),
                month, day, static_cast<int>(secsOfDay / 3600),
                static_cast<int>(secsOfDay / 60 % 60), static_cast<int>(secsOfDay % 60));
  std::string out = buf;
  // All nine digits are written first, so leading zeros survive, then trailing zeros go:
  // 500,000,000 becomes ".500000000" and then ".5". A non-zero digit is left to stop the loop.
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", nanos);
    std::string fraction = frac;
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  out += 'Z';
  return out;
}

Result<Timestamp> Timestamp::ParseRFC3339(std::string_view text) {
  const Error bad = Error::New("invalid RFC 3339 time " + Quote(text));
  int year, month, day, hour, minute, second;
  // Digits checks its own bounds, and the size test comes before the first direct index. Twenty
  // characters are the 19 of date and time plus at least a "Z".
  if (!Digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
      !Digits(text, 5, 2, month) || text[7] != '-' || !Digits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't') || !Digits(text, 11, 2, hour) || text[13] != ':' ||
      !Digits(text, 14, 2, minute) || text[16] != ':' || !Digits(text, 17, 2, second)) {
    return bad;
  }
  static constexpr unsigned kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kMonthDays.
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return bad;
  unsigned monthDays = kMonthDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0);
  if (static_cast<unsigned>(day) > monthDays) return bad;

  size_t at = 19;
  int32_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits past the ninth are read but dropped, so the fraction is cut, not rounded, and nanos
      // cannot overflow.
      if (digits < 9) nanos = nanos * 10 + (text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return bad;
    // Scales a short fraction up to nanoseconds: ".25" is read as 25 and multiplied by ten seven
    // times.
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int offsetSeconds = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int oh, om;
    if (!Digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !Digits(text, at + 4, 2, om) || oh > 23 || om > 59) {
      return bad;
    }
    // The sign is read before the position moves past the six characters of "+hh:mm".
    offsetSeconds = (oh * 3600 + om * 60) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return bad;
  }
  if (at != text.size()) return bad;

  Timestamp t;
  t.seconds =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offsetSeconds;
  t.nanos = nanos;
  // An offset can carry a time written in years 1 or 9999 past the years
  // this type writes, which would turn it into text nothing reads back.
  if (t.seconds < kZeroSeconds || t.seconds > kMaxSeconds) return bad;
  return t;
}

int64_t UnixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace velto::base
