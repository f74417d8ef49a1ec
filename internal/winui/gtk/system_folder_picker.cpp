/*
 * Runs a modal folder chooser to its end in one call and hands back the chosen path, with the
 * empty string standing for every outcome that yields no path.
 */
#include "internal/winui/gtk/system_folder_picker.h"

namespace velto::winui::gtk {

std::string browseFolder(GtkWindow* owner, const std::function<void(GtkDialog*)>& shown) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      kFolderPickerTitle, owner, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消", GTK_RESPONSE_CANCEL,
      "选择", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // File-system folders only: no network locations without a local path.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  if (shown) {
    // Connected before gtk_dialog_run, which shows and so maps the dialog. Only the address of
    // shown is passed; it stays valid because the dialog is destroyed before this call returns.
    g_signal_connect(
        dialog, "map", G_CALLBACK(+[](GtkWidget* widget, gpointer hook) {
          (*static_cast<const std::function<void(GtkDialog*)>*>(hook))(GTK_DIALOG(widget));
        }),
        const_cast<std::function<void(GtkDialog*)>*>(&shown));
  }
  std::string path;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // An allocated string the caller must free, or null.
    if (gchar* chosen = gtk_file_chooser_get_filename(chooser)) {
      path = chosen;
      g_free(chosen);
    }
  }
  gtk_widget_destroy(dialog);
  return path;
}

}  // namespace velto::winui::gtk
