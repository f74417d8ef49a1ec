// A release manifest ("<platform>.json" in velto-server's release folder) as
// the server reads it for the version check: whatever it holds, the server
// answers, offers only a newer version with a well-formed digest, and its
// answer reads back the same in the updater.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/rendezvous/releases.h"
#include "internal/serverstore/semver.h"
#include "internal/updater/check_url.h"
#include "internal/updater/pending.h"

using namespace velto;

namespace {

const std::filesystem::path& releaseFolder() {
  // Never destroyed: the clean-up at exit still reads it.
  static const std::filesystem::path* folder = [] {
    char pattern[] = "/tmp/velto-release-manifest-fuzz-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    FUZZ_CHECK(made);
    // The server logs every manifest it rejects.
    std::FILE* sink = std::fopen("/dev/null", "w");
    if (sink) base::SetLogOutput(sink);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(releaseFolder(), ec);
    });
    return new std::filesystem::path(made);
  }();
  return *folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path& folder = releaseFolder();
  {
    std::ofstream out(folder / "linux-x86_64.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  rendezvous::Releases releases(folder);
  base::Result<rendezvous::UpdateCheckResult> result = releases.Check("linux-x86_64", "2.0.1");
  FUZZ_CHECK(result.ok());
  if (result->updateAvailable) {
    FUZZ_CHECK(updater::IsHex64(result->sha256));
    base::Result<int> order = serverstore::CompareVersions(result->latestVersion, "2.0.1");
    FUZZ_CHECK(order.ok() && *order > 0);
    FUZZ_CHECK(!result->downloadUrl.empty());
  }

  base::Result<updater::UpdateCheckResult> answer =
      updater::DecodeCheckAnswer(base::json::Write(rendezvous::WriteUpdateCheckResult(*result)));
  FUZZ_CHECK(answer.ok());
  FUZZ_CHECK(answer->latestVersion == result->latestVersion);
  FUZZ_CHECK(answer->updateAvailable == result->updateAvailable);
  FUZZ_CHECK(answer->downloadUrl == result->downloadUrl);
  FUZZ_CHECK(answer->sha256 == result->sha256);
  FUZZ_CHECK(answer->releaseNotes == result->releaseNotes);
  FUZZ_CHECK(answer->signature == result->signature);
  return 0;
}
