// Applying a staged release at start-up: the record is read and verified
// again, the user is asked unless automatic updates are on, and the swap
// script takes over once this process has ended.
#include <filesystem>

#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/serverstore/semver.h"
#include "internal/updater/pending.h"
#include "internal/updater/platform.h"
#include "internal/updater/release_signature.h"
#include "internal/updater/updater.h"

namespace velto::updater {

using base::Error;
using base::Result;

namespace {

std::string newToken() {
  unsigned char random[16];
  static const char digits[] = "0123456789abcdef";
  std::string token;
  // Without randomness the names only need to differ from a previous run's.
  if (base::RandomBytes(random, sizeof random)) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (size_t i = 0; i < sizeof random; ++i) {
      random[i] = static_cast<unsigned char>(now >> (8 * (i % 8)));
    }
  }
  for (unsigned char c : random) {
    token += digits[c >> 4];
    token += digits[c & 15];
  }
  return token;
}

// Applied: true when the swap script has been started.
Result<bool> applyPending(const std::string& folder, const std::string& executable, bool autoUpdate,
                          const ConfirmFunc& confirm, const Settings& settings) {
  Result<PendingUpdate> pending = ReadPending(folder);
  // No record: nothing staged, nothing to say.
  if (!pending.ok() && pending.error().Is(ErrNotExist())) return false;
  if (!pending.ok()) return pending.error();
  Result<int> order = serverstore::CompareVersions(pending->version, settings.currentVersion);
  if (!order.ok()) return order.error();
  // An older or equal staged release stays where it is, ignored.
  if (*order <= 0) return false;
  if (settings.publicKey.empty()) return ErrNoPublisherKey();
  if (Error err = VerifyPending(folder, *pending)) return err;
  // Signed for this platform, this version and exactly this file: a record
  // or file changed in the updates folder since staging is not installed.
  if (Error err = VerifyRelease(settings.publicKey, settings.platform, pending->version,
                                pending->sha256, pending->signature)) {
    return err;
  }
  if (!autoUpdate && (!confirm || !confirm(pending->version, pending->releaseNotes))) return false;

  std::error_code ec;
  const std::string target = CleanPath(std::filesystem::absolute(executable, ec).string());
  if (ec) return Error::New("update executable: " + ec.message());
  const std::string staged = CleanPath(pending->path);
  if (target == staged) return Error::New("cannot replace the staged executable itself");

  SwapPlan plan;
  plan.target = target;
  plan.staged = staged;
  plan.record = (std::filesystem::path(folder) / kPendingName).string();
  plan.sha256 = pending->sha256;
  plan.folder = std::filesystem::path(target).parent_path().string();
  plan.processId = settings.processId;
  plan.arguments = settings.arguments;
  plan.waitLimit = settings.swapWaitLimit;
  plan.token = newToken();
  if (Error err = LaunchSwapper(SwapScript(plan))) return err;
  return true;
}

}  // namespace

bool ApplyPendingIfReady(bool autoUpdate, const ConfirmFunc& confirm, const Settings& settings) {
  Result<std::string> folder = ResolveUpdatesDir(settings);
  if (!folder.ok()) {
    base::Log("update unavailable: " + folder.error().Message());
    return false;
  }
  std::string executable = settings.executable;
  if (executable.empty()) {
    Result<std::string> running = RunningExecutable();
    if (!running.ok()) {
      base::Log("update executable: " + running.error().Message());
      return false;
    }
    executable = *running;
  }
  Settings effective = settings;
  if (effective.processId == 0) effective.processId = CurrentProcessId();
  Result<bool> applied = applyPending(*folder, executable, autoUpdate, confirm, effective);
  if (!applied.ok()) {
    base::Log("pending update not applied: " + applied.error().Message());
    return false;
  }
  return *applied;
}

}  // namespace velto::updater
