// The launcher on GTK: one top-level window with one drawing area that the
// portable Launcher paints, two GTK entries for the target and the PIN at
// their layout places, pop-up menus, and the remote windows it opens.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/winui/gtk/cairo_canvas.h"
#include "internal/winui/gtk/modal.h"
#include "internal/winui/launcher.h"

namespace velto::winui::gtk {

class GtkLauncher final : public LauncherHost {
 public:
  GtkLauncher(LauncherServices services, LauncherOptions options, const base::Context& parent);
  ~GtkLauncher() override;
  GtkLauncher(const GtkLauncher&) = delete;
  GtkLauncher& operator=(const GtkLauncher&) = delete;

  Launcher& Model() { return *launcher_; }
  GtkWidget* Widget() const { return window_; }
  GtkWidget* TargetEntry() const { return target_; }
  GtkWidget* PINEntry() const { return pin_; }
  bool Destroyed() const { return destroyed_; }

  // LauncherHost.
  void Invalidate() override;
  std::string TargetText() override;
  std::string PINText() override;
  void SetTargetText(const std::string& text) override;
  void SetPINText(const std::string& text) override;
  void ShowEdits(bool visible) override;
  void SetFocus(LauncherFocus focus) override;
  base::Error SetClipboard(const std::string& text) override;
  DialogRunner& Dialogs() override { return runner_; }
  bool AskConsent(const base::Context& ctx, const std::string& title,
                  const std::string& text) override;
  int PopupMenu(const std::vector<MenuItem>& items, int x, int y) override;
  base::Result<std::shared_ptr<LauncherRemote>> NewRemoteWindow(
      std::function<void()> onClosed) override;
  void Present() override;
  void ApplyTheme(const std::string& name) override;
  void CloseWindow() override;

 private:
  static gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer self);
  static gboolean onButton(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean onScroll(GtkWidget* widget, GdkEventScroll* event, gpointer self);
  static gboolean onKey(GtkWidget* widget, GdkEventKey* event, gpointer self);
  static gboolean onDelete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void onDestroy(GtkWidget* widget, gpointer self);
  static gboolean onTimer(gpointer self);

  int scale() const;
  void updateDpi();
  // The entries' place, size and look at the current DPI and theme.
  void layoutEdits();
  void styleEdits();

  GtkWidget* window_ = nullptr;
  GtkWidget* area_ = nullptr;
  GtkWidget* fixed_ = nullptr;
  GtkWidget* target_ = nullptr;
  GtkWidget* pin_ = nullptr;
  int dpi_ = 96;
  std::unique_ptr<FontSet> fonts_;
  ModalRunner runner_;
  std::shared_ptr<discovery::Config> config_;
  std::unique_ptr<Launcher> launcher_;
  guint timer_ = 0;
  bool destroyed_ = false;
  std::string styledTheme_;
  int styledDpi_ = 0;
};

// Runs fn on the UI thread from any thread, always later: never inside the
// caller, even when the caller is the UI thread. The launcher's work queue
// wakes through it.
void PostLater(std::function<void()> fn);

// Runs the launcher until its window is closed or ctx ends, with a
// hand-over listener for later starts of the program. Errors:
// kConfigRequired without a configuration, "no display for the window"
// when GTK cannot start.
base::Error RunLauncher(const base::Context& ctx, LauncherOptions options);

}  // namespace velto::winui::gtk
