// Window mode on Windows has no desktop shell yet: no hooks, so such a start
// serves as a host, logging to its file, until interrupted.
#include "cmd/velto/desktop_ui.h"

namespace velto::app {

UIHooks DesktopUI() { return {}; }

}  // namespace velto::app
