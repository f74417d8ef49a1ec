// The C runtime raises SIGINT for Ctrl+C and Ctrl+Break at the console;
// SIGTERM only when the program raises it, but it is kept for symmetry.
#include <csignal>

#include "tools/velto_probe/stop_signals.h"

namespace velto::probe {

void OnStopSignals(void (*handler)(int)) {
  std::signal(SIGINT, handler);
  std::signal(SIGTERM, handler);
}

}  // namespace velto::probe
