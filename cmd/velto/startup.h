// Start-up and orderly shutdown of the program.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/velto/flags.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace velto::discovery {
class Config;
}

namespace velto::app {

// What start-up hands the desktop UI for window mode's main phase.
struct WindowModeInputs {
  std::shared_ptr<discovery::Config> store;
  int port = 0;
  // The "connect" option: a device ID or address to open at start, or "".
  std::string connect;
  // Whether the signaling client is registered with the rendezvous server.
  std::function<bool()> signalConnected;
  // Whether a remote controller is connected to this host, and the
  // suspension of its input (returning the resume function) while the local
  // user answers a question.
  std::function<bool()> hasExternalSession;
  std::function<std::function<void()>()> suspendExternalInput;
};

// What the desktop UI lends start-up. Each may be empty: there is then no
// one to ask, and window mode serves as a host until interrupted.
struct UIHooks {
  // Prepares the desktop UI on the initial thread, which later runs it. Its
  // error (no display) ends a start in window mode before anything else is
  // done, and goes to standard error.
  std::function<base::Error()> init;
  // Hands the "connect" target to an instance of this user that already
  // runs and brings it forward; true when there was one (this start then
  // ends at once).
  std::function<bool(const std::string& target)> handOver;
  // Asks the local user whether to install a staged update (version, release
  // notes) in the named theme; true for yes.
  std::function<bool(const std::string& version, const std::string& notes,
                     const std::string& theme)>
      confirmUpdate;
  // Asks the local user whether a controller (user name, device ID) may
  // connect; called on the worker handling the offer, false when nobody
  // answers in time or ctx ends first.
  std::function<bool(const base::Context& ctx, const std::string& name,
                     const std::string& deviceId)>
      confirm;
  // A device of the account came online (device ID, name).
  std::function<void(const std::string& deviceId, const std::string& name)> deviceOnline;
  // Window mode's main phase, on the initial thread: runs the UI until the
  // user quits it or ctx ends. Its error becomes the program's result.
  std::function<base::Error(const base::Context& ctx, const WindowModeInputs& inputs)> run;
};

// Runs the program with its options until the run context ends, then shuts
// everything down. arguments are the command line without the program name,
// passed on when an update restarts the program. run_parent is cancelled by
// the interrupt and terminate signals. In window mode the log goes to the log
// file from then on; the caller writes the final error line into it and
// closes it last (base::CloseLogFile).
base::Error Run(const Options& options, const std::vector<std::string>& arguments,
                const base::Context& runParent, const UIHooks& ui = {});

// The entry routine: parses args (without the program name) and returns the
// process's exit status (0 success, 1 error, 2 malformed command line).
int Main(const std::string& program, const std::vector<std::string>& args, const UIHooks& ui = {});

}  // namespace velto::app
