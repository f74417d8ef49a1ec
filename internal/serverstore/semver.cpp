/*
 * Parses semantic versions and ranks them by precedence. ParseVersion cuts the text from the back:
 * build metadata first, then the pre-release, and what remains must be three numbers. Compare
 * walks the fields in order of weight and returns at the first difference. It relies on the parser
 * having refused leading zeros, since it ranks long digit strings by their length.
 */
#include "internal/serverstore/semver.h"

#include <charconv>
#include <vector>

namespace velto::serverstore {

namespace {

constexpr size_t kMaxVersionBytes = 256;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isIdentifierChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool allDigits(std::string_view text) {
  for (char c : text) {
    if (!isDigit(c)) return false;
  }
  // Empty text is not a number, which also makes parseNumber refuse the missing part in "1..0".
  return !text.empty();
}

// Keeps empty parts, so callers can refuse them: "a..b" gives "a", "" and "b", and empty text
// gives one empty part. The views point into text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Dot-separated, non-empty identifiers of letters, digits and "-"; in a
// pre-release a numeric identifier may not carry leading zeros.
bool validIdentifiers(std::string_view text, bool prerelease) {
  for (std::string_view part : split(text, '.')) {
    if (part.empty()) return false;
    for (char c : part) {
      if (!isIdentifierChar(c)) return false;
    }
    // "0" and "0a" pass, "01" does not.
    if (prerelease && allDigits(part) && part.size() > 1 && part[0] == '0') return false;
  }
  return true;
}

bool parseNumber(std::string_view text, uint64_t& value) {
  if (!allDigits(text) || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports a value beyond 64 bits as an error, so 18446744073709551616 is refused
  // rather than wrapped.
  return ec == std::errc() && end == text.data() + text.size();
}

template <class T>
int order(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Numeric identifiers compare as numbers of any length: without leading
// zeros, the longer digit string is the larger number.
int compareIdentifiers(std::string_view a, std::string_view b) {
  const bool aNumeric = allDigits(a);
  const bool bNumeric = allDigits(b);
  if (aNumeric && bNumeric) {
    // 10 against 9 is decided here by two digits against one; for equal lengths, text order is
    // also number order.
    if (int c = order(a.size(), b.size())) return c;
    return order(a, b);
  }
  // A numeric identifier ranks below an alphanumeric one.
  if (aNumeric != bNumeric) return aNumeric ? -1 : 1;
  return order(a, b);
}

}  // namespace

const base::Error& ErrInvalidVersion() {
  static const base::Error err = base::Error::New("invalid semantic version");
  return err;
}

base::Result<SemanticVersion> ParseVersion(std::string_view text) {
  if (text.empty() || text.size() > kMaxVersionBytes) return ErrInvalidVersion();
  if (text[0] == 'v') text.remove_prefix(1);
  // Build metadata goes first, because it may itself contain "-", which would otherwise be taken
  // for the start of a pre-release.
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    if (!validIdentifiers(text.substr(plus + 1), false)) return ErrInvalidVersion();
    text = text.substr(0, plus);
  }
  SemanticVersion version;
  // Splits at the first "-" only: "1.0.0-x-y" has the pre-release "x-y".
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    if (!validIdentifiers(text.substr(dash + 1), true)) return ErrInvalidVersion();
    version.prerelease = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  std::vector<std::string_view> core = split(text, '.');
  if (core.size() != 3 || !parseNumber(core[0], version.major) ||
      !parseNumber(core[1], version.minor) || !parseNumber(core[2], version.patch)) {
    return ErrInvalidVersion();
  }
  return version;
}

int Compare(const SemanticVersion& a, const SemanticVersion& b) {
  if (int c = order(a.major, b.major)) return c;
  if (int c = order(a.minor, b.minor)) return c;
  if (int c = order(a.patch, b.patch)) return c;
  // A release ranks above its pre-releases.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    // Since false orders before true, a release against a pre-release gives 1, and two releases
    // give 0.
    return order(a.prerelease.empty(), b.prerelease.empty());
  }
  std::vector<std::string_view> left = split(a.prerelease, '.');
  std::vector<std::string_view> right = split(b.prerelease, '.');
  for (size_t i = 0; i < left.size() && i < right.size(); ++i) {
    if (int c = compareIdentifiers(left[i], right[i])) return c;
  }
  // With all shared identifiers equal, the longer list ranks higher: alpha is below alpha.1.
  return order(left.size(), right.size());
}

base::Result<int> CompareVersions(std::string_view a, std::string_view b) {
  base::Result<SemanticVersion> left = ParseVersion(a);
  if (!left.ok()) return left.error();
  base::Result<SemanticVersion> right = ParseVersion(b);
  if (!right.ok()) return right.error();
  return Compare(*left, *right);
}

}  // namespace velto::serverstore
