#include "internal/winui/gtk/input_clipboard.h"

#include <gtk/gtk.h>

#include <string_view>

#include "internal/input/clipboard_files.h"

namespace velto::winui::gtk {
namespace {

// The bytes of one target, nullopt when the owner does not offer it.
std::optional<std::string> clipboardTarget(GtkClipboard* clipboard, const char* target) {
  GtkSelectionData* data =
      gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern(target, FALSE));
  if (data == nullptr) return std::nullopt;
  gint length = 0;
  const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
  std::optional<std::string> text;
  if (bytes != nullptr && length >= 0) {
    text.emplace(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
  }
  gtk_selection_data_free(data);
  return text;
}

}  // namespace

base::Result<std::vector<std::string>> ReadClipboardFiles() {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // GNOME's list also says whether the files were cut; the paths are the
  // same, and the list is what Nautilus and its kin put first.
  if (std::optional<std::string> gnome =
          clipboardTarget(clipboard, "x-special/gnome-copied-files")) {
    return input::ParseGnomeCopiedFiles(*gnome);
  }
  if (std::optional<std::string> uris = clipboardTarget(clipboard, "text/uri-list")) {
    return input::ParseURIList(*uris);
  }
  return std::vector<std::string>{};
}

}  // namespace velto::winui::gtk
