// The Windows side of the input factory, the copied-file list and
// Explorer's folder.
#include "internal/input/injector.h"
#include "internal/input/win32/clipboard.h"
#include "internal/input/win32/explorer_folder.h"
#include "internal/input/win32/send_input_sink.h"

namespace velto::input {

// There is one desktop per session: the display name has no meaning here.
base::Result<std::unique_ptr<Injector>> New(const std::string&) {
  return NewInjector(win32::NewSendInputSink(), win32::NewClipboard());
}

base::Result<std::vector<std::string>> ReadClipboardFiles(const base::Context&,
                                                          const std::string&) {
  return win32::ReadCopiedFiles();
}

base::Result<std::string> ActiveExplorerFolder() { return win32::ActiveExplorerFolder(); }

}  // namespace velto::input
