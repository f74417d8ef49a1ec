/*
 * Hands the command line and desktop hooks to start-up, returning its exit status.
 */
#include <string>
#include <vector>

#include "cmd/velto/desktop_ui.h"
#include "cmd/velto/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The program name is used only in the usage text.
  return velto::app::Main(argc > 0 ? argv[0] : "velto", args, velto::app::DesktopUI());
}
