// Start-up and orderly shutdown of the program.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cmd/velto/flags.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace velto::app {

// What the desktop UI lends start-up. Each may be empty: there is then no
// one to ask.
struct UIHooks {
  // Asks the local user whether to install a staged update (version, release
  // notes) in the named theme; true for yes.
  std::function<bool(const std::string& version, const std::string& notes,
                     const std::string& theme)>
      confirmUpdate;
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
