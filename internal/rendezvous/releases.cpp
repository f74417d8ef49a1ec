/*
 * Answers a version check from a manifest read anew from the release folder on each call. Check
 * validates the caller's input first and refuses it with 400, then reads, parses and validates the
 * manifest. A fault in the manifest is the operator's, so it is logged and the caller gets an
 * ordinary answer without an update, carrying its own version as the latest.
 */
#include "internal/rendezvous/releases.h"

#include <fstream>

#include "internal/base/json_record.h"
#include "internal/base/url.h"
#include "internal/rendezvous/refusal.h"
#include "internal/serverstore/semver.h"

namespace velto::rendezvous {

namespace json = base::json;
using base::Error;
using base::Result;

namespace {

// The log text in Check spells this limit out as 64 KiB; change both together.
constexpr size_t kMaxManifestBytes = 65536;
constexpr size_t kMaxPlatformBytes = 32;

constexpr auto kManifestFields =
    json::Fields(json::Member("version", &ReleaseManifest::version),
                 json::Member("downloadUrl", &ReleaseManifest::downloadUrl),
                 json::Member("sha256", &ReleaseManifest::sha256),
                 json::Member("releaseNotes", &ReleaseManifest::releaseNotes),
                 json::Member("signature", &ReleaseManifest::signature));

// The written JSON has its keys in this order, and a test compares it as text.
constexpr auto kCheckFields =
    json::Fields(json::Member("latestVersion", &UpdateCheckResult::latestVersion),
                 json::Member("updateAvailable", &UpdateCheckResult::updateAvailable),
                 json::Member("downloadUrl", &UpdateCheckResult::downloadUrl),
                 json::Member("sha256", &UpdateCheckResult::sha256),
                 json::Member("releaseNotes", &UpdateCheckResult::releaseNotes),
                 json::OmitEmpty("signature", &UpdateCheckResult::signature));

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The name becomes part of a file path in Check. With neither dots nor slashes allowed it stays a
// single name inside the folder.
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

json::Value WriteUpdateCheckResult(const UpdateCheckResult& result) {
  return json::WriteRecord(result, kCheckFields);
}

Result<UpdateCheckResult> Releases::Check(std::string_view platform, std::string_view current) {
  if (!validPlatform(platform)) return Refuse(400, "invalid platform");
  Result<serverstore::SemanticVersion> running = serverstore::ParseVersion(current);
  if (!running.ok()) return Refuse(400, "invalid current version");

  UpdateCheckResult none;
  none.latestVersion = std::string(current);
  // Comes after the two checks above, so bad input is refused even where no releases are
  // configured.
  if (folder_.empty()) return none;

  const std::filesystem::path file = folder_ / (std::string(platform) + ".json");
  std::ifstream in(file, std::ios::binary);
  if (!in) return none;  // nothing released for this platform
  // One byte more than allowed, so that a file over the limit shows without reading all of it:
  // 65,536 bytes pass, and a longer file yields 65,537 and is rejected.
  std::string text(kMaxManifestBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  // Returns a copy of none, so each rejection below gives the same answer and differs just in the
  // log.
  auto reject = [&](std::string_view why) {
    log_.Write("releases: " + file.string() + ": " + std::string(why) + "; no update offered");
    return none;
  };
  if (text.size() > kMaxManifestBytes) return reject("larger than 64 KiB");
  Result<json::Value> value = json::Parse(text);
  if (!value.ok()) return reject(value.error().Message());
  ReleaseManifest manifest;
  if (Error err = json::ReadRecord(*value, manifest, kManifestFields)) return reject(err.Message());
  Result<serverstore::SemanticVersion> latest = serverstore::ParseVersion(manifest.version);
  if (!latest.ok()) return reject("invalid version");
  if (!validDownloadURL(manifest.downloadUrl)) return reject("invalid downloadUrl");
  if (!isHex64(manifest.sha256)) return reject("invalid sha256");

  UpdateCheckResult result;
  result.latestVersion = manifest.version;
  // Strictly newer: an equal or older release gives false, though the manifest's version and
  // download are still filled in below.
  result.updateAvailable = serverstore::Compare(*latest, *running) > 0;
  result.downloadUrl = manifest.downloadUrl;
  result.sha256 = manifest.sha256;
  result.releaseNotes = manifest.releaseNotes;
  result.signature = manifest.signature;
  return result;
}

}  // namespace velto::rendezvous
