// The version check and the staging of a release.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include <openssl/evp.h>

#include "internal/base/url.h"
#include "internal/base/version.h"
#include "internal/discovery/config/paths.h"
#include "internal/serverstore/semver.h"
#include "internal/updater/check_url.h"
#include "internal/updater/pending.h"
#include "internal/updater/platform.h"
#include "internal/updater/release_signature.h"
#include "internal/updater/update_client.h"
#include "internal/updater/updater.h"

// The build names the key (internal/updater/CMakeLists.txt); a build without
// that setting has none and does not update itself.
#ifndef VELTO_UPDATE_PUBLIC_KEY
#define VELTO_UPDATE_PUBLIC_KEY ""
#endif
#ifndef VELTO_UPDATE_DEVELOPMENT_KEY
#define VELTO_UPDATE_DEVELOPMENT_KEY 0
#endif

namespace velto::updater {

using base::Error;
using base::Result;

namespace {

// Bounds the version check only; the download in stage runs under the caller's own context.
constexpr std::chrono::seconds kCheckLimit{15};

// Only one staging at a time in the process: two would download into the
// same names and race for the record.
std::mutex stagingLock;

// The format must contain "%d", since replace throws when find comes back empty-handed. With 404,
// "update download returned HTTP %d" ends in "HTTP 404".
Error httpStatusError(std::string_view format, int status) {
  std::string text(format);
  text.replace(text.find("%d"), 2, std::to_string(status));
  return Error::New(text);
}

Error oversized() { return Error::New("update download is empty, incomplete, or oversized"); }

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Needs a host and refuses user names and fragments. Plain http is accepted here even where the
// version check insists on https, because the bytes are compared with the signed digest
// afterwards.
bool validDownloadURL(std::string_view text) {
  Result<base::URL> url = base::ParseURL(text);
  return url.ok() && !url->Hostname().empty() && !url->has_user && !url->has_fragment &&
         (url->scheme == "http" || url->scheme == "https");
}

// The record already names this release (or a newer one) and it still
// verifies: nothing to download.
bool alreadyStaged(const std::string& folder, const UpdateCheckResult& answer,
                   const serverstore::SemanticVersion& latest, const Settings& settings) {
  // A record that cannot be read or parsed counts as not staged, so a damaged one leads to a new
  // download and not to an error.
  Result<PendingUpdate> pending = ReadPending(folder);
  if (!pending.ok()) return false;
  Result<serverstore::SemanticVersion> version = serverstore::ParseVersion(pending->version);
  if (!version.ok()) return false;
  const int order = serverstore::Compare(*version, latest);
  // For the same version the digests must agree too. A newer staged release is kept without that
  // comparison: with 2.2.0 staged and 2.1.0 offered, order is positive and only the checks below
  // decide.
  if (order < 0 || (order == 0 && !EqualDigests(pending->sha256, answer.sha256))) return false;
  // An Error is true when it holds a failure, so this leaves on a failed check, and the negation
  // below means that the signature verified.
  if (VerifyPending(folder, *pending)) return false;
  return !VerifyRelease(settings.publicKey, settings.platform, pending->version, pending->sha256,
                        pending->signature);
}

// Downloads into a temporary file in the updates folder, hashing on the way, and gives the file
// its final name only after size and digest hold. The record is written last, so a download that
// fails leaves the earlier record as it was. The caller holds stagingLock and has already verified
// the signature over answer.sha256.
Error stage(const base::Context& ctx, const std::string& folder, const UpdateCheckResult& answer,
            const serverstore::SemanticVersion& latest, const Settings& settings) {
  if (!validDownloadURL(answer.downloadUrl)) return Error::New("invalid update download URL");
  if (alreadyStaged(folder, answer, latest, settings)) return Error();

  TempFile temp;
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return Error::New("SHA-256 unavailable");
  }
  // Stays negative when the response gives no length; the final size comparison is then left out.
  int64_t declared = -1;
  uint64_t received = 0;
  bool copying = false;
  // One shared object, so that err.Is(tooMuch) can recognise it once Get has handed it back.
  static const Error tooMuch = Error::New("update download exceeds the size limit");

  Error err = UpdateClient().Get(
      ctx, answer.downloadUrl,
      [&](const net::http::ResponseHead& head) -> Error {
        if (head.status != 200)
          return httpStatusError("update download returned HTTP %d", head.status);
        // Refuses by the declared length before the temporary file is created. The running count
        // below is still needed for responses that declare none.
        if (head.contentLength > static_cast<int64_t>(kMaxUpdateBytes)) {
          return Error::New("update exceeds download size limit");
        }
        declared = head.contentLength;
        if (Error created = temp.Create(folder, ".download-")) return created;
        // From here on an error concerns the transfer and gets the "download update" prefix;
        // earlier ones, such as a wrong status, already say what happened.
        copying = true;
        return Error();
      },
      [&](std::string_view data) -> Error {
        received += data.size();
        // Counted before the write, so the file never grows past the limit.
        if (received > kMaxUpdateBytes) return tooMuch;
        if (Error written = temp.Write(data)) return written;
        EVP_DigestUpdate(digest.get(), data.data(), data.size());
        return Error();
      });
  if (err) {
    if (err.Is(tooMuch) || err.Find<net::http::IncompleteBody>()) return oversized();
    return copying ? base::Errorf("download update: %w", err) : err;
  }
  // Catches an empty body, and a body of 999 bytes where 1000 were declared.
  if (received < 1 || received > kMaxUpdateBytes ||
      (declared >= 0 && received != static_cast<uint64_t>(declared))) {
    return oversized();
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int sumSize = 0;
  EVP_DigestFinal_ex(digest.get(), sum, &sumSize);
  std::string computed;
  // Two lower-case hex digits per byte, so 0x3f becomes "3f" and the 32 bytes of SHA-256 become 64
  // characters.
  for (unsigned int i = 0; i < sumSize; ++i) {
    static const char digits[] = "0123456789abcdef";
    computed += digits[sum[i] >> 4];
    computed += digits[sum[i] & 15];
  }
  if (!EqualDigests(computed, answer.sha256)) {
    return Error::New("update SHA-256 verification failed");
  }

  // The last look at cancellation before anything gets its final name.
  if (Error done = ctx.Err()) return done;
  // Done under the temporary name, so the file is already executable when it appears under its
  // final one.
  if (Error mode = MakeOwnerExecutable(temp.path())) return mode;
  const std::string staged =
      (std::filesystem::path(folder) / StagedFileName(answer.latestVersion)).string();
  if (Error committed = temp.CommitAs(staged)) return committed;

  PendingUpdate pending;
  pending.version = answer.latestVersion;
  pending.path = staged;
  pending.sha256 = computed;
  pending.releaseNotes = answer.releaseNotes;
  // Kept with the record because applyPending verifies the signature again at start-up, when the
  // server's answer is long gone.
  pending.signature = answer.signature;
  return WritePending(folder, pending);
}

}  // namespace

const Error& ErrNoPublisherKey() {
  static const Error err = Error::New("this build has no publisher key: self-update is off");
  return err;
}

const Error& ErrPlainHTTPCheck() {
  static const Error err = Error::New(
      "version check over plain http refused: this build checks for updates over https only");
  return err;
}

Settings DefaultSettings() {
  Settings settings;
  settings.publicKey = VELTO_UPDATE_PUBLIC_KEY;
  // Plain http is allowed only in a build that carries the development key.
  settings.allowPlainHTTP = VELTO_UPDATE_DEVELOPMENT_KEY != 0;
  settings.platform = PlatformName();
  settings.currentVersion = std::string(kVersion);
  return settings;
}

Result<std::string> UpdatesDir() {
  Result<std::string> config = discovery::UserConfigDir();
  if (!config.ok()) return config.error();
  std::error_code ec;
  std::filesystem::path folder =
      std::filesystem::absolute(std::filesystem::path(*config) / "Velto" / "updates", ec);
  if (ec) return Error::New("updates folder: " + ec.message());
  return CleanPath(folder.string());
}

Result<std::string> ResolveUpdatesDir(const Settings& settings) {
  // A folder named in settings is only cleaned, not made absolute as UpdatesDir does with its own.
  if (!settings.updatesDir.empty()) return CleanPath(settings.updatesDir);
  return UpdatesDir();
}

// Asks the server, checks the answer and stages the release it names. The checks run from cheap to
// costly: key, address and version before the request, then newer version, digest form and
// signature before the download. The answer is returned both when there is nothing to stage and
// when staging succeeded; a failed staging returns the error instead.
Result<UpdateCheckResult> CheckAndStage(const base::Context& ctx, std::string_view signalServer,
                                        std::string_view currentVersion, const Settings& settings) {
  // Without a key nothing the server names could be checked: no request is
  // made at all.
  if (settings.publicKey.empty()) return ErrNoPublisherKey();
  Result<std::string> url = CheckURL(signalServer, settings.platform, currentVersion);
  if (!url.ok()) return url.error();
  // The answer decides what is fetched next; with the publisher's key it
  // comes from a server that proved who it is.
  if (!settings.allowPlainHTTP && url->rfind("https://", 0) != 0) return ErrPlainHTTPCheck();
  Result<serverstore::SemanticVersion> current = serverstore::ParseVersion(currentVersion);
  if (!current.ok()) return current.error();

  std::string body;
  {
    // The shorter limit ends with this block, and cancel is called before the error is looked at,
    // so it runs on failure too.
    auto [checkCtx, cancel] = base::WithTimeout(ctx, kCheckLimit);
    Error err = UpdateClient().Get(
        checkCtx, *url,
        [](const net::http::ResponseHead& head) -> Error {
          if (head.status != 200)
            return httpStatusError("version check returned HTTP %d", head.status);
          return Error();
        },
        [&body](std::string_view data) -> Error {
          // Tested before appending, so body never holds more than kMaxMetadataBytes.
          if (body.size() + data.size() > kMaxMetadataBytes) {
            return Error::New("version response exceeds limit");
          }
          body.append(data);
          return Error();
        });
    cancel();
    if (err) return err;
  }
  Result<UpdateCheckResult> decoded = DecodeCheckAnswer(body);
  if (!decoded.ok()) return decoded.error();
  const UpdateCheckResult& answer = *decoded;
  // Nothing to fetch: the answer goes back before its version, digest and signature are looked at.
  if (!answer.updateAvailable || answer.downloadUrl.empty()) return answer;

  Result<serverstore::SemanticVersion> latest = serverstore::ParseVersion(answer.latestVersion);
  // An equal version is refused as well: a server that offers 2.0.1 to a running 2.0.1 gets this
  // error.
  if (!latest.ok() || serverstore::Compare(*latest, *current) <= 0) {
    return Error::New("server returned an invalid or non-newer update version");
  }
  if (!IsHex64(answer.sha256)) return Error::New("server returned an invalid SHA-256 digest");
  // Only what the publisher signed is installed; checked before anything is
  // downloaded, and the download must then match the signed digest.
  if (Error err = VerifyRelease(settings.publicKey, settings.platform, answer.latestVersion,
                                answer.sha256, answer.signature)) {
    return err;
  }

  Result<std::string> folder = ResolveUpdatesDir(settings);
  if (!folder.ok()) return folder.error();
  // Held until the function returns, so a second caller finds the finished record and
  // alreadyStaged can spare it the download.
  std::lock_guard lock(stagingLock);
  // Waiting for the lock may have taken as long as a whole download, so the caller may have given
  // up by now.
  if (Error err = ctx.Err()) return err;
  if (Error err = MakeOwnerOnlyDirs(*folder)) return err;
  if (Error err = stage(ctx, *folder, answer, *latest, settings)) return err;
  return answer;
}

}  // namespace velto::updater
