// The self-updater: a check with the rendezvous server that downloads a newer
// release into the per-user updates folder, verifies it and records it as
// pending (staging), and at the next start in window mode the hand-over of a
// verified pending release to a detached swap script that replaces the
// executable with a backup, restarts the program and rolls back on failure.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace velto::updater {

// The version check's answer. Other keys are ignored.
struct UpdateCheckResult {
  std::string latestVersion;
  bool updateAvailable = false;
  std::string downloadUrl;
  std::string sha256;
  std::string releaseNotes;
  // The publisher's signature of the release (release_signature.h), base64.
  std::string signature;
};

// Asks the local user whether to install version; true for yes.
using ConfirmFunc = std::function<bool(const std::string& version, const std::string& notes)>;

// What the operations work with; the defaults describe this process.
struct Settings {
  // The updates folder; "" for UpdatesDir().
  std::string updatesDir;
  // The publisher's Ed25519 public key (32 bytes, base64): a release without
  // its valid signature is neither staged nor applied. Empty: this build has
  // no publisher key and never updates itself (ErrNoPublisherKey). The
  // default is the build's key (VELTO_UPDATE_PUBLIC_KEY: the build tree's
  // development key unless set).
  std::string publicKey;
  // Whether the version check may go over plain http (a ws:// or http://
  // signaling address). Only a development key's build allows it, for tests
  // on loopback; with the publisher's key the answer that names the release
  // must come over https.
  bool allowPlainHTTP = false;
  // What the version check names as this platform.
  std::string platform;
  // The running version.
  std::string currentVersion;
  // Applying: the running executable ("" for this process's), the process
  // the swap script waits for (0 for this one) and the arguments the program
  // is restarted with (without the program name).
  std::string executable;
  int processId = 0;
  std::vector<std::string> arguments;
  // How long the swap script waits for the old process to end.
  std::chrono::seconds swapWaitLimit{120};
};
Settings DefaultSettings();

// "this build has no publisher key: self-update is off".
const base::Error& ErrNoPublisherKey();
// "version check over plain http refused: this build checks for updates
// over https only".
const base::Error& ErrPlainHTTPCheck();

// "updates" in the folder "Velto" of the per-user configuration folder,
// absolute.
base::Result<std::string> UpdatesDir();

// Asks the rendezvous server at signalServer (ws, wss, http or https) whether
// a release newer than currentVersion exists and, if so, downloads, verifies
// and stages it. Only one staging runs at a time in the process.
base::Result<UpdateCheckResult> CheckAndStage(const base::Context& ctx,
                                              std::string_view signalServer,
                                              std::string_view currentVersion,
                                              const Settings& settings = DefaultSettings());

// At start-up in window mode: when a verified release newer than the running
// one is pending and the user agrees (or autoUpdate is on), starts the swap
// script and returns true: the caller must then end at once. Failures are
// logged and give false; confirm may be empty (no one to ask).
bool ApplyPendingIfReady(bool autoUpdate, const ConfirmFunc& confirm,
                         const Settings& settings = DefaultSettings());

}  // namespace velto::updater
