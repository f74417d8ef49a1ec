// What start-up needs from the operating system, behind a portable surface.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/result.h"

namespace velto::app {

// A TCP socket listening on every local address; closed when destroyed.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual int Port() const = 0;
  // The system handle, for the server that will accept on it.
  virtual intptr_t NativeHandle() const = 0;
};

// Listens on ":port" (IPv6 and IPv4). Errors read like
// "listen tcp :19384: bind: address already in use".
base::Result<std::unique_ptr<Listener>> ListenTCP(int port);

// Calls on_signal (on a watcher thread) when an interrupt (Ctrl+C) or the
// terminate signal arrives. Must be created before any other thread starts so
// that no other thread receives those signals. A second signal after the
// first ends the process at once with status 1, so a stuck shutdown can still
// be interrupted. Stops watching when destroyed.
class TerminationWatcher {
 public:
  virtual ~TerminationWatcher() = default;
};
base::Result<std::unique_ptr<TerminationWatcher>> WatchTermination(std::function<void()> onSignal);

// The per-user application-data folder, found as the configuration's is
// (discovery::UserConfigDir, never relative); empty when none is known.
std::string AppDataDir();

// "<AppDataDir>/Velto/velto.log"; empty when no folder is known.
std::string LogFilePath();

// Opens LogFilePath for appending (folder 0700, file 0600).
base::Result<std::FILE*> OpenLogFile();

}  // namespace velto::app
