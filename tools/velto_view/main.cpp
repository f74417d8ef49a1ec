// Opens the remote window on one host, as "velto -connect" does in window
// mode, without the rest of the program: for trying the window against a
// headless host.
//
//   velto_view -connect ADDRESS_OR_ID [-pin PIN] [-signal wss://...] [-theme light]
#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/flags.h"
#include "internal/winui/gtk/remote_window_gtk.h"
#include "internal/winui/gtk/ui.h"

namespace {

struct Options {
  std::string connect;
  std::string pin;
  std::string signal;
  std::string theme = "dark";
};

// Built on the first call and kept for the whole run. Parsing and the usage text both read this
// one table, so a flag added here shows up in both.
const std::vector<velto::base::flags::Flag<Options>>& allFlags() {
  namespace flags = velto::base::flags;
  static const std::vector<flags::Flag<Options>> all = {
      flags::Text("connect", "host address (host[:port]) or nine-digit device ID", "",
                  &Options::connect),
      flags::Text("pin", "the host's PIN (asked for when empty)", "", &Options::pin),
      flags::Text("signal", "rendezvous server address, for device IDs", "", &Options::signal),
      flags::Text("theme", "\"dark\" or \"light\"", "dark", &Options::theme),
  };
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  namespace flags = velto::base::flags;
  Options options;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const flags::Outcome outcome =
      flags::Parse(args, allFlags(), flags::Positional::IsAnError, options);
  // Three cases end here: a request for help, a parse error, and a clean parse without -connect.
  // The last prints the usage alone, since there is no error text for it. Only help exits with 0;
  // the other two give 2, apart from the 1 used when there is no display.
  if (outcome.kind != flags::Outcome::Kind::Run || options.connect.empty()) {
    if (outcome.kind == flags::Outcome::Kind::Error) {
      std::fprintf(stderr, "%s\n", outcome.error.c_str());
    }
    std::fprintf(stderr, "%s", flags::Usage("velto_view", allFlags()).c_str());
    return outcome.kind == flags::Outcome::Kind::Help ? 0 : 2;
  }
  if (!velto::winui::gtk::Init()) {
    std::fprintf(stderr, "velto_view: no display\n");
    return 1;
  }
  // Comes after Init has succeeded, because GTK styling needs an open display.
  velto::winui::gtk::ApplyTheme(options.theme);
  velto::winui::gtk::RemoteWindowOptions windowOptions;
  windowOptions.signalingAddress = options.signal;
  std::string why;
  const int status =
      velto::winui::gtk::RunRemoteWindow(options.connect, options.pin, windowOptions, &why);
  // The reason in why is printed only for a nonzero status, which also becomes the exit code.
  if (status != 0) std::fprintf(stderr, "velto_view: %s\n", why.c_str());
  return status;
}
