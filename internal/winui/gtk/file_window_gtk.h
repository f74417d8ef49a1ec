// The file transfer window on GTK: the portable FileWindow run as a modal
// dialog over the remote window, with a GTK list for the remote entries at
// its layout place, and GTK's file chooser for the local side.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "internal/winui/file_window.h"

namespace velto::winui::gtk {

inline constexpr const char* kTransferFileTitle = "选择要发送的文件";

struct FileWindowShellOptions {
  // The folder pulls go to at first.
  std::string receiveDir;
  // True once the remote window or its tab has closed.
  std::function<bool()> ownerClosed;
  // Called once the window is on the screen (tests drive it from there).
  std::function<void(FileWindow& window, GtkWidget* dialog)> shown;
};

// Runs the file transfer window over owner (may be null) until it closes,
// then ends what it started and waits for its workers.
void RunFileWindow(GtkWindow* owner, std::shared_ptr<FileSession> session,
                   FileWindowShellOptions options);

// The system's open-file dialog over owner: the chosen file, or "" when
// cancelled. Runs a nested main loop; shown, when given, gets the dialog
// before it runs (tests answer it there).
std::string chooseTransferFile(GtkWindow* owner, const std::function<void(GtkDialog*)>& shown = {});

// The list of remote entries of the running file window (tests); null when
// none is open.
GtkTreeView* FileWindowList();

}  // namespace velto::winui::gtk
