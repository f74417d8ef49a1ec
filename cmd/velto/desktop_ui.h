// The desktop UI that window mode runs, from the platform's UI shell.
#pragma once

#include "cmd/velto/startup.h"

namespace velto::app {

// Start-up's hooks into the desktop UI: the display check, the update
// question, consent questions and device notices, and the main phase (the
// launcher window).
UIHooks DesktopUI();

}  // namespace velto::app
