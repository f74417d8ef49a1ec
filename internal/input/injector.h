// Input and clipboard of the host: the injector a host session drives with
// the controller's control messages, and the clipboard's copied-file list.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/geometry.h"
#include "internal/base/result.h"
#include "internal/protocol/control.h"

namespace velto::input {

class EventSink;
class ClipboardBackend;

class Injector {
 public:
  virtual ~Injector() = default;

  // Applies one input message ("key", "text", "mouse_move", "mouse_button",
  // "mouse_wheel"; "clipboard_set" goes to SetClipboard). bounds is the
  // streamed monitor in virtual-desktop pixels. The outcome is kept for
  // LastError, not returned.
  virtual void HandleControl(const protocol::ControlMessage& message, const base::Rect& bounds) = 0;

  // The clipboard text; empty when there is none.
  virtual base::Result<std::string> ReadClipboard(const base::Context& ctx) = 0;

  // Puts text on the clipboard ("clipboard text contains NUL", "clipboard
  // text is too large" before anything is touched).
  virtual base::Error SetClipboard(const std::string& text) = 0;

  // Runs on the calling thread until ctx is done or the injector is closed,
  // calling callback whenever the clipboard text changes through someone
  // other than this injector (at most once per 500 milliseconds).
  virtual void StartClipboardWatch(const base::Context& ctx,
                                   std::function<void(const std::string&)> callback) = 0;

  // Releases every key and button this injector holds down. A text being
  // typed by HandleControl on another thread, or waiting to be, stops at its
  // next character instead of holding the release up.
  virtual void ReleaseAll() = 0;

  // The result of the last injection.
  virtual base::Error LastError() const = 0;

  // Stops a text being typed as ReleaseAll does, releases what is still
  // held, ends clipboard watches and waits for them to return (so never call
  // it from a watch callback), gives up the clipboard and closes the system
  // connections. Once only; later calls return the first result. Other
  // operations fail or do nothing afterwards.
  virtual base::Error Close() = 0;
};

// The input factory, defined by the platform's library
// (velto_input_platform): an injector for the desktop's X display (display
// name as for XOpenDisplay; empty: the DISPLAY environment variable). Fails
// when the display cannot be opened or lacks the XTEST or XFIXES extension.
base::Result<std::unique_ptr<Injector>> New(const std::string& display = "");

// An injector over the given event sink and clipboard, which it owns.
std::unique_ptr<Injector> NewInjector(std::unique_ptr<EventSink> sink,
                                      std::unique_ptr<ClipboardBackend> clipboard);

// The local paths of the files copied to the clipboard by a file manager;
// empty when the clipboard holds no file list. Defined by the platform's
// library, as are New and ActiveExplorerFolder.
base::Result<std::vector<std::string>> ReadClipboardFiles(const base::Context& ctx,
                                                          const std::string& display = "");

// The folder shown in the focused file-manager window. Where the desktop does
// not say which folder that is, the answer is always empty text without
// error and callers fall back to their default folder.
base::Result<std::string> ActiveExplorerFolder();

}  // namespace velto::input
