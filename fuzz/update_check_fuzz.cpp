// The version check's answer as the updater reads it from the rendezvous
// server, and judged as the updater judges it before anything is fetched:
// whatever decodes reads back the same, and no signature a server makes up
// verifies under the publisher's key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/base/json.h"
#include "internal/serverstore/semver.h"
#include "internal/updater/check_url.h"
#include "internal/updater/pending.h"
#include "internal/updater/release_signature.h"

using namespace velto;

namespace {

// A key whose private half nobody has; any signature that verifies under it
// was forged by the input.
const std::string& publisherKey() {
  static const std::string key = [] {
    base::Result<updater::KeyPair> pair = updater::GenerateKey();
    FUZZ_CHECK(pair.ok());
    return pair->publicKey;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<updater::UpdateCheckResult> answer = updater::DecodeCheckAnswer(text);
  if (!answer.ok()) {
    FUZZ_CHECK(answer.error().Message().rfind("version response: ", 0) == 0);
    return 0;
  }

  // The members, written back, decode to the same record.
  base::json::Value written = {
      {"latestVersion", answer->latestVersion}, {"updateAvailable", answer->updateAvailable},
      {"downloadUrl", answer->downloadUrl},     {"sha256", answer->sha256},
      {"releaseNotes", answer->releaseNotes},   {"signature", answer->signature}};
  base::Result<updater::UpdateCheckResult> again =
      updater::DecodeCheckAnswer(base::json::Write(written));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->latestVersion == answer->latestVersion);
  FUZZ_CHECK(again->updateAvailable == answer->updateAvailable);
  FUZZ_CHECK(again->downloadUrl == answer->downloadUrl);
  FUZZ_CHECK(again->sha256 == answer->sha256);
  FUZZ_CHECK(again->releaseNotes == answer->releaseNotes);
  FUZZ_CHECK(again->signature == answer->signature);

  // The checks an offer passes before any download.
  (void)serverstore::ParseVersion(answer->latestVersion);
  (void)updater::IsHex64(answer->sha256);
  FUZZ_CHECK(updater::VerifyRelease(publisherKey(), "linux-x86_64", answer->latestVersion,
                                    answer->sha256, answer->signature)
                 .Is(updater::ErrSignature()));
  return 0;
}
