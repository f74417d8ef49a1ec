// The interrupt and terminate requests that end the probe's session early.
#pragma once

namespace velto::probe {

// Calls handler (from a signal handler: it may only set a flag) on an
// interrupt (Ctrl+C) or a terminate request.
void OnStopSignals(void (*handler)(int));

}  // namespace velto::probe
