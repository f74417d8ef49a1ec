#include "internal/rendezvous/releases.h"

#include <charconv>
#include <fstream>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/base/url.h"
#include "internal/rendezvous/refusal.h"

namespace velto::rendezvous {

namespace json = base::json;
using base::Error;
using base::Result;

namespace {

constexpr size_t kMaxManifestBytes = 65536;
constexpr size_t kMaxPlatformBytes = 32;

constexpr auto kManifestFields =
    json::Fields(json::Member("version", &ReleaseManifest::version),
                 json::Member("downloadUrl", &ReleaseManifest::downloadUrl),
                 json::Member("sha256", &ReleaseManifest::sha256),
                 json::Member("releaseNotes", &ReleaseManifest::releaseNotes),
                 json::Member("signature", &ReleaseManifest::signature));

constexpr auto kCheckFields =
    json::Fields(json::Member("latestVersion", &UpdateCheckResult::latestVersion),
                 json::Member("updateAvailable", &UpdateCheckResult::updateAvailable),
                 json::Member("downloadUrl", &UpdateCheckResult::downloadUrl),
                 json::Member("sha256", &UpdateCheckResult::sha256),
                 json::Member("releaseNotes", &UpdateCheckResult::releaseNotes),
                 json::OmitEmpty("signature", &UpdateCheckResult::signature));

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool parseNumber(std::string_view text, uint64_t& value) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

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

bool validIdentifiers(std::string_view text, bool numericWithoutLeadingZero) {
  for (std::string_view part : split(text, '.')) {
    if (part.empty()) return false;
    bool numeric = true;
    for (char c : part) {
      bool alnum = isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      if (!isDigit(c)) numeric = false;
    }
    if (numericWithoutLeadingZero && numeric && part.size() > 1 && part[0] == '0') return false;
  }
  return true;
}

bool validPlatform(std::string_view platform) {
  if (platform.empty() || platform.size() > kMaxPlatformBytes) return false;
  for (char c : platform) {
    if (!(isDigit(c) || (c >= 'a' && c <= 'z') || c == '-' || c == '_')) return false;
  }
  return true;
}

bool isHex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!(isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool validDownloadURL(std::string_view text) {
  Result<base::URL> url = base::ParseURL(text);
  if (!url.ok()) return false;
  return (url->scheme == "https" || url->scheme == "http") && !url->Hostname().empty() &&
         !url->has_user && !url->has_fragment;
}

}  // namespace

std::optional<SemanticVersion> ParseSemanticVersion(std::string_view text) {
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    if (!validIdentifiers(text.substr(plus + 1), false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  SemanticVersion version;
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    version.prerelease = std::string(text.substr(dash + 1));
    if (!validIdentifiers(version.prerelease, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::vector<std::string_view> core = split(text, '.');
  if (core.size() != 3 || !parseNumber(core[0], version.major) ||
      !parseNumber(core[1], version.minor) || !parseNumber(core[2], version.patch)) {
    return std::nullopt;
  }
  return version;
}

int CompareVersions(const SemanticVersion& a, const SemanticVersion& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release ranks above its pre-releases.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    return cmp(a.prerelease.empty(), b.prerelease.empty());
  }
  std::vector<std::string_view> left = split(a.prerelease, '.');
  std::vector<std::string_view> right = split(b.prerelease, '.');
  for (size_t i = 0; i < left.size() && i < right.size(); ++i) {
    uint64_t x = 0, y = 0;
    bool leftNumeric = parseNumber(left[i], x);
    bool rightNumeric = parseNumber(right[i], y);
    if (leftNumeric && rightNumeric) {
      if (int c = cmp(x, y)) return c;
    } else if (leftNumeric != rightNumeric) {
      return leftNumeric ? -1 : 1;  // numeric identifiers rank lower
    } else if (int c = left[i].compare(right[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  return cmp(left.size(), right.size());
}

json::Value WriteUpdateCheckResult(const UpdateCheckResult& result) {
  return json::WriteRecord(result, kCheckFields);
}

Result<UpdateCheckResult> Releases::Check(std::string_view platform, std::string_view current) {
  if (!validPlatform(platform)) return Refuse(400, "invalid platform");
  std::optional<SemanticVersion> running = ParseSemanticVersion(current);
  if (!running) return Refuse(400, "invalid current version");

  UpdateCheckResult none;
  none.latestVersion = std::string(current);
  if (folder_.empty()) return none;

  const std::filesystem::path file = folder_ / (std::string(platform) + ".json");
  std::ifstream in(file, std::ios::binary);
  if (!in) return none;  // nothing released for this platform
  std::string text(kMaxManifestBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  auto reject = [&](std::string_view why) {
    log_.Write("releases: " + file.string() + ": " + std::string(why) + "; no update offered");
    return none;
  };
  if (text.size() > kMaxManifestBytes) return reject("larger than 64 KiB");
  Result<json::Value> value = json::Parse(text);
  if (!value.ok()) return reject(value.error().Message());
  ReleaseManifest manifest;
  if (Error err = json::ReadRecord(*value, manifest, kManifestFields)) return reject(err.Message());
  std::optional<SemanticVersion> latest = ParseSemanticVersion(manifest.version);
  if (!latest) return reject("invalid version");
  if (!validDownloadURL(manifest.downloadUrl)) return reject("invalid downloadUrl");
  if (!isHex64(manifest.sha256)) return reject("invalid sha256");

  UpdateCheckResult result;
  result.latestVersion = manifest.version;
  result.updateAvailable = CompareVersions(*latest, *running) > 0;
  result.downloadUrl = manifest.downloadUrl;
  result.sha256 = manifest.sha256;
  result.releaseNotes = manifest.releaseNotes;
  result.signature = manifest.signature;
  return result;
}

}  // namespace velto::rendezvous
