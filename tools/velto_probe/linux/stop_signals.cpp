/*
 * Installs one handler for both SIGINT and SIGTERM, with no flags and no extra signals blocked.
 */
#include <csignal>

#include "tools/velto_probe/stop_signals.h"

namespace velto::probe {

void OnStopSignals(void (*handler)(int)) {
  struct sigaction stop {};
  stop.sa_handler = handler;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
}

}  // namespace velto::probe
