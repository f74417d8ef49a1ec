// The system clipboard as the injector sees it: text in, text out, and a
// counter that moves whenever anyone changes the clipboard.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace velto::input {

class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;

  // Changes with every change of the clipboard, including this backend's
  // own writes (once WriteText has returned, its change is counted).
  virtual uint32_t SequenceNumber() = 0;

  // The clipboard text; empty without error when the clipboard holds none.
  virtual base::Result<std::string> ReadText(const base::Context& ctx) = 0;

  // Puts text on the clipboard. The text is valid: no NUL, within the limit.
  virtual base::Error WriteText(const std::string& text) = 0;

  // Gives up the clipboard and frees the backend's resources; later calls fail.
  virtual void Close() {}
};

}  // namespace velto::input
