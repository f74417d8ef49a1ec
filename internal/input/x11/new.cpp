// The X11 side of the input factory, the copied-file list and the file
// manager's folder.
#include "internal/input/injector.h"
#include "internal/input/x11/clipboard.h"
#include "internal/input/x11/xtest_sink.h"

namespace velto::input {

base::Result<std::unique_ptr<Injector>> New(const std::string& display) {
  auto sink = x11::XTestSink::Open(display);
  if (!sink.ok()) return base::Wrap("input injector", sink.error());
  auto clipboard = x11::X11Clipboard::Open(display);
  if (!clipboard.ok()) return base::Wrap("input injector", clipboard.error());
  return NewInjector(std::move(*sink), std::move(*clipboard));
}

base::Result<std::vector<std::string>> ReadClipboardFiles(const base::Context& ctx,
                                                          const std::string& display) {
  return x11::ReadCopiedFiles(ctx, display);
}

// No X11 desktop says which folder its file manager shows.
base::Result<std::string> ActiveExplorerFolder() { return std::string(); }

}  // namespace velto::input
