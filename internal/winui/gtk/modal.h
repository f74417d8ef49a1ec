// Modal dialogs on GTK: a themed top-level window over its owner, drawn by
// the portable Dialog through the cairo canvas, with GTK entries for its
// edit boxes, run by a nested main loop while the owner is insensitive.
#pragma once

#include <gtk/gtk.h>

#include "internal/winui/dialog.h"

namespace velto::winui::gtk {

class ModalRunner final : public DialogRunner {
 public:
  // owner may be null (the dialog is then centred on the screen); dpi 0
  // takes the owner's, or the screen's without an owner.
  explicit ModalRunner(GtkWindow* owner = nullptr, int dpi = 0) : owner_(owner), dpi_(dpi) {}

  bool Run(Dialog& dialog) override;

  // Called once the dialog's window is on the screen (tests look at it).
  std::function<void(GtkWidget* window)> shown;

 private:
  GtkWindow* owner_;
  int dpi_;
};

// The window of a dialog that is running; null for any other.
GtkWindow* DialogWindow(const Dialog* dialog);

// The code of a GDK key value for the dialogs' keyboard handling ("Tab",
// "Enter", "NumpadEnter", "Escape", "Space"; "" for every other key).
const char* DialogKeyCode(guint keyval);

}  // namespace velto::winui::gtk
