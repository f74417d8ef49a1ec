// Start-up and orderly shutdown of the program.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/velto/flags.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace velto::app {

// Runs the program with its options until the run context ends, then shuts
// everything down. run_parent is cancelled by the interrupt and terminate
// signals. In window mode the log goes to the log file from then on; the
// caller writes the final error line into it and closes it last
// (base::CloseLogFile).
base::Error Run(const Options& options, const base::Context& runParent);

// The entry routine: parses args (without the program name) and returns the
// process's exit status (0 success, 1 error, 2 malformed command line).
int Main(const std::string& program, const std::vector<std::string>& args);

}  // namespace velto::app
