/*
 * Puts the launcher on screen in a GTK 3 window and runs it until that window is gone. GtkLauncher
 * is the host and Launcher the logic: GTK callbacks turn events into design units and pass them to
 * Launcher, which calls back here to repaint, read the entries, open menus or create remote
 * windows. Drawing, input and layout share dpi_ and the widget scale factor. Once destroyed_ is
 * set the widgets are gone, so methods that touch them check it first. RunLauncher fills in the
 * services, then builds the launcher, listens for hand-overs and runs the main loop, in that
 * order.
 */
#include "internal/winui/gtk/launcher_gtk.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "internal/base/log.h"
#include "internal/discovery/account/auth_client.h"
#include "internal/discovery/lan/lan_discovery.h"
#include "internal/winui/dialog.h"
#include "internal/winui/gtk/login_gtk.h"
#include "internal/winui/gtk/preferences_gtk.h"
#include "internal/winui/gtk/remote_window_gtk.h"
#include "internal/winui/gtk/settings_gtk.h"
#include "internal/winui/gtk/ui.h"
#include "internal/winui/system/system_integration.h"

namespace velto::winui::gtk {

namespace {

constexpr guint kTimerPeriodMs = 2000;

// Adapts a GtkRemoteWindow to the interface Launcher works with. Window() is for this file's own
// use, to set hooks that LauncherRemote does not offer.
class GtkLauncherRemote final : public LauncherRemote {
 public:
  explicit GtkLauncherRemote(GtkWindow* owner)
      : window_(std::make_unique<GtkRemoteWindow>(owner)) {}
  RemoteWindow& Model() override { return window_->Model(); }
  void Show() override { window_->ShowWindow(); }
  void Destroy() override { window_->Close(); }
  GtkRemoteWindow& Window() { return *window_; }

 private:
  std::unique_ptr<GtkRemoteWindow> window_;
};

// The PIN box takes digits only.
void onPINInsert(GtkEditable* editable, const gchar* text, gint length, gint* position, gpointer) {
  std::string digits;
  // GTK passes a negative length for NUL-terminated text; otherwise length counts bytes and the
  // text need not end in a NUL.
  const std::string_view typed(text, length < 0 ? std::strlen(text) : static_cast<size_t>(length));
  for (char c : typed) {
    if (c >= '0' && c <= '9') digits += c;
  }
  // Nothing was dropped, so GTK's own handler inserts the text as it came.
  if (digits.size() == typed.size()) return;
  // Inserting "12-34" gets here with "1234". The insert below emits the same signal again, so this
  // handler is blocked meanwhile; that nested call also moves position on for the caller.
  g_signal_handlers_block_by_func(editable, reinterpret_cast<gpointer>(onPINInsert), nullptr);
  gtk_editable_insert_text(editable, digits.data(), static_cast<gint>(digits.size()), position);
  g_signal_handlers_unblock_by_func(editable, reinterpret_cast<gpointer>(onPINInsert), nullptr);
  // Stops the outer emission, or the unfiltered text would be inserted after the digits.
  g_signal_stop_emission_by_name(editable, "insert-text");
}

// Runs one queued function. Removing the source afterwards makes GLib call the destroy notify
// given in PostLater, which frees the function, so it must not be deleted here.
gboolean runDeferred(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  // A work item must not take the loop down with it.
  try {
    (*fn)();
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void PostLater(std::function<void()> fn) {
  // Unlike Post, never runs fn at once, even on the UI thread: a work item
  // queued by another must not run inside it.
  g_idle_add_full(
      G_PRIORITY_DEFAULT, runDeferred, new std::function<void()>(std::move(fn)),
      +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Builds the widgets first, then Launcher, which gets this object as its host, then the fonts and
// sizes. Both launcher_ and fonts_ have to exist before the window is shown, because onDraw uses
// them unchecked.
GtkLauncher::GtkLauncher(LauncherServices services, LauncherOptions options,
                         const base::Context& parent) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), std::string(kLauncherTitle).c_str());
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_set_icon_name(GTK_WINDOW(window_), "velto");
  RegisterThemedWindow(window_);
  runner_ = ModalRunner(GTK_WINDOW(window_));
  // Taken before options is moved into Launcher further down. NewRemoteWindow needs it later.
  config_ = options.Config;

  GtkWidget* overlay = gtk_overlay_new();
  area_ = gtk_drawing_area_new();
  gtk_widget_set_can_focus(area_, TRUE);
  gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_SCROLL_MASK);
  gtk_container_add(GTK_CONTAINER(overlay), area_);
  fixed_ = gtk_fixed_new();
  gtk_widget_set_halign(fixed_, GTK_ALIGN_START);
  gtk_widget_set_valign(fixed_, GTK_ALIGN_START);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), fixed_);
  // The container of the entries lies over the drawing area. With pass-through, clicks beside the
  // entries still reach area_.
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), fixed_, TRUE);
  gtk_container_add(GTK_CONTAINER(window_), overlay);

  target_ = gtk_entry_new();
  gtk_entry_set_max_length(GTK_ENTRY(target_), kTargetMaxChars);
  gtk_entry_set_has_frame(GTK_ENTRY(target_), FALSE);
  pin_ = gtk_entry_new();
  gtk_entry_set_max_length(GTK_ENTRY(pin_), kPINMaxChars);
  gtk_entry_set_has_frame(GTK_ENTRY(pin_), FALSE);
  gtk_entry_set_visibility(GTK_ENTRY(pin_), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(pin_), GTK_INPUT_PURPOSE_PIN);
  g_signal_connect(pin_, "insert-text", G_CALLBACK(onPINInsert), nullptr);
  // The position is provisional; layoutEdits moves both entries once the DPI is known.
  gtk_fixed_put(GTK_FIXED(fixed_), target_, 0, 0);
  gtk_fixed_put(GTK_FIXED(fixed_), pin_, 0, 0);

  g_signal_connect(area_, "draw", G_CALLBACK(onDraw), this);
  g_signal_connect(area_, "button-press-event", G_CALLBACK(onButton), this);
  g_signal_connect(area_, "button-release-event", G_CALLBACK(onButton), this);
  g_signal_connect(area_, "scroll-event", G_CALLBACK(onScroll), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(onKey), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
  g_signal_connect(window_, "notify::scale-factor",
                   G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                     static_cast<GtkLauncher*>(self)->updateDpi();
                   }),
                   this);
  // Disconnected in the destructor.
  g_signal_connect(gtk_settings_get_default(), "notify::gtk-xft-dpi",
                   G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                     static_cast<GtkLauncher*>(self)->updateDpi();
                   }),
                   this);

  launcher_ = std::make_unique<Launcher>(*this, std::move(services), std::move(options), parent);
  // Zero differs from a real DPI, so the first updateDpi does not return early and creates the
  // fonts and the layout.
  dpi_ = 0;
  updateDpi();
  timer_ = g_timeout_add(kTimerPeriodMs, onTimer, this);
  gtk_widget_show_all(window_);
  launcher_->Start();
  gtk_window_present(GTK_WINDOW(window_));
}

// Destroying the window runs onDestroy, which still calls into launcher_, so this comes while
// launcher_ is alive. If the user closed the window already, that has happened and is not
// repeated.
GtkLauncher::~GtkLauncher() {
  if (!destroyed_) gtk_widget_destroy(window_);
  // The settings object belongs to GTK and outlives this launcher; a handler left on it would be
  // called with a dangling pointer.
  g_signal_handlers_disconnect_by_data(gtk_settings_get_default(), this);
  launcher_->Finish();
}

// Device pixels per GTK unit. GTK's sizes, positions and event coordinates are in its own units,
// so code here divides by this on the way to GTK and multiplies on the way back.
int GtkLauncher::scale() const { return std::max(1, gtk_widget_get_scale_factor(window_)); }

// Refits everything that depends on the DPI: fonts, window size, entries. It runs from the
// constructor and on changes of the scale factor or the font DPI setting, and does nothing if the
// DPI stayed the same.
void GtkLauncher::updateDpi() {
  if (destroyed_) return;
  const int dpi = WindowDpi(window_);
  if (dpi == dpi_) return;
  dpi_ = dpi;
  fonts_ = std::make_unique<FontSet>(dpi);
  const int s = scale();
  // Scale gives device pixels and GTK wants its own units. At a scale factor of 2, 901 pixels
  // become a request of 450, the fraction being dropped.
  gtk_widget_set_size_request(area_, Scale(kLauncherWidth, dpi) / s,
                              Scale(kLauncherHeight, dpi) / s);
  layoutEdits();
  // GTK does not go below the size its contents request, so asking for 1 by 1 shrinks the window
  // to fit after the DPI has dropped.
  gtk_window_resize(GTK_WINDOW(window_), 1, 1);
  Invalidate();
}

void GtkLauncher::layoutEdits() {
  const int s = scale();
  for (auto [entry, rect] : {std::pair{target_, kTargetEditRect}, std::pair{pin_, kPINEditRect}}) {
    const Rect px = ScaleRect(rect, dpi_);
    gtk_fixed_move(GTK_FIXED(fixed_), entry, px.x / s, px.y / s);
    gtk_widget_set_size_request(entry, px.w / s, px.h / s);
  }
  styleEdits();
}

// Gives the entries the theme's colours and font through CSS. It is called on each draw, so it
// returns at once unless the theme name or the DPI changed since the last time.
void GtkLauncher::styleEdits() {
  const Theme& theme = CurrentTheme();
  if (styledTheme_ == theme.name && styledDpi_ == dpi_) return;
  styledTheme_ = std::string(theme.name);
  styledDpi_ = dpi_;
  const FontSpec font = FontOf(FontStyle::Normal);
  char css[512];
  // Colours are padded to six hex digits, so 0x0000FF prints as #0000FF and not as #FF. The font
  // size is divided by the scale factor because GTK enlarges CSS pixels by it again.
  std::snprintf(css, sizeof css,
                "* { background: #%06X; color: #%06X; caret-color: #%06X; "
                "font-family: \"%s\"; font-size: %dpx; box-shadow: none; border: none; "
                "background-image: none; min-height: 0; padding: 0 2px; }",
                theme.input, theme.text, theme.text, LocalFace(font.face),
                Scale(font.size, dpi_) / scale());
  for (GtkWidget* entry : {target_, pin_}) {
    GtkStyleContext* context = gtk_widget_get_style_context(entry);
    auto* old = static_cast<GtkStyleProvider*>(g_object_get_data(G_OBJECT(entry), "velto-css"));
    // The previous provider has to leave the style context first, or one more would pile up with
    // every theme or DPI change. The entry's data still holds it here, so the pointer is valid;
    // setting the new data below releases it.
    if (old) gtk_style_context_remove_provider(context, old);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The entry keeps the provider alive.
    g_object_set_data_full(G_OBJECT(entry), "velto-css", provider, g_object_unref);
  }
}

gboolean GtkLauncher::onDraw(GtkWidget*, cairo_t* cr, gpointer self) {
  auto* me = static_cast<GtkLauncher*>(self);
  // Catches a theme that changed without going through this object's ApplyTheme.
  me->styleEdits();
  const double s = me->scale();
  cairo_save(cr);
  // Cairo draws in GTK units here while the canvas works in device pixels. At a scale factor of 2,
  // pixel 200 lands on unit 100, which GTK shows at pixel 200 again.
  cairo_scale(cr, 1 / s, 1 / s);
  CairoCanvas canvas(cr, *me->fonts_);
  me->launcher_->Paint(canvas);
  cairo_restore(cr);
  return TRUE;
}

gboolean GtkLauncher::onButton(GtkWidget* widget, GdkEventButton* event, gpointer self) {
  auto* me = static_cast<GtkLauncher*>(self);
  const int s = me->scale();
  // From GTK units to device pixels, then to the design units Launcher lays out in: at a scale
  // factor of 2, an event at 100 is pixel 200 before Unscale.
  const int x = Unscale(static_cast<int>(event->x * s), me->dpi_);
  const int y = Unscale(static_cast<int>(event->y * s), me->dpi_);
  if (event->type == GDK_BUTTON_PRESS && event->button == 1) {
    // A click takes the keyboard away from the entries, as a click on a
    // window's background does.
    gtk_widget_grab_focus(widget);
    return TRUE;
  }
  // GDK reports a double click as press, release, press, double press, release. Launcher therefore
  // gets Click, DoubleClick and Click again, in that order.
  if (event->type == GDK_2BUTTON_PRESS && event->button == 1) {
    me->launcher_->DoubleClick(x, y);
    return TRUE;
  }
  // Clicks count on release. Presses of other buttons and triple presses end here.
  if (event->type != GDK_BUTTON_RELEASE) return TRUE;
  if (event->button == 1) me->launcher_->Click(x, y);
  if (event->button == 3) me->launcher_->RightClick(x, y);
  return TRUE;
}

gboolean GtkLauncher::onScroll(GtkWidget*, GdkEventScroll* event, gpointer self) {
  auto* me = static_cast<GtkLauncher*>(self);
  switch (event->direction) {
    case GDK_SCROLL_UP:
      me->launcher_->Wheel(120);
      break;
    case GDK_SCROLL_DOWN:
      me->launcher_->Wheel(-120);
      break;
    case GDK_SCROLL_SMOOTH:
      // A smooth event counts as one full notch whatever its size: a delta_y of -0.1 gives 120.
      // Purely sideways movement is ignored.
      if (event->delta_y != 0) me->launcher_->Wheel(event->delta_y < 0 ? 120 : -120);
      break;
    default:
      break;
  }
  return TRUE;
}

// Runs before the window's own key handling. Returning FALSE lets the key go on to the focused
// entry, so typing works only for keys that Launcher does not take.
gboolean GtkLauncher::onKey(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* me = static_cast<GtkLauncher*>(self);
  const char* code = DialogKeyCode(event->keyval);
  if (!*code) return FALSE;
  // Shift+Tab arrives as a keyval of its own, ISO_Left_Tab, and is treated as Tab with Shift.
  const bool shift = (event->state & GDK_SHIFT_MASK) || event->keyval == GDK_KEY_ISO_Left_Tab;
  LauncherFocus focus = LauncherFocus::Window;
  if (gtk_widget_has_focus(me->target_)) focus = LauncherFocus::Target;
  if (gtk_widget_has_focus(me->pin_)) focus = LauncherFocus::PIN;
  return me->launcher_->Key(code, shift, focus) ? TRUE : FALSE;
}

gboolean GtkLauncher::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkLauncher*>(self)->launcher_->CloseRequested();
  // FALSE lets GTK go on with its default for a close request, which leads to onDestroy.
  return FALSE;  // and the window is destroyed
}

// The one place where the window's end is recorded, whether the user, CloseWindow or the
// destructor caused it. destroyed_ is set before Launcher is told, so that anything it calls back
// here leaves the dead widgets alone.
void GtkLauncher::onDestroy(GtkWidget*, gpointer self) {
  auto* me = static_cast<GtkLauncher*>(self);
  if (me->destroyed_) return;
  me->destroyed_ = true;
  // The timer's callback holds a bare pointer to this object, so the source must not outlive the
  // window.
  if (me->timer_) g_source_remove(me->timer_);
  me->timer_ = 0;
  me->launcher_->Destroyed();
  Quit(0);
}

gboolean GtkLauncher::onTimer(gpointer self) {
  static_cast<GtkLauncher*>(self)->launcher_->Timer();
  return G_SOURCE_CONTINUE;
}

void GtkLauncher::Invalidate() {
  if (!destroyed_) gtk_widget_queue_draw(area_);
}

std::string GtkLauncher::TargetText() {
  return destroyed_ ? "" : gtk_entry_get_text(GTK_ENTRY(target_));
}

std::string GtkLauncher::PINText() { return destroyed_ ? "" : gtk_entry_get_text(GTK_ENTRY(pin_)); }

void GtkLauncher::SetTargetText(const std::string& text) {
  if (destroyed_) return;
  // A handed-over target comes from another process: only valid UTF-8
  // reaches the entry.
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  gtk_entry_set_text(GTK_ENTRY(target_), valid);
  g_free(valid);
}

void GtkLauncher::SetPINText(const std::string& text) {
  // Setting the text emits insert-text too, so onPINInsert drops anything but digits here as well.
  if (!destroyed_) gtk_entry_set_text(GTK_ENTRY(pin_), text.c_str());
}

void GtkLauncher::ShowEdits(bool visible) {
  if (destroyed_) return;
  gtk_widget_set_visible(target_, visible);
  gtk_widget_set_visible(pin_, visible);
}

void GtkLauncher::SetFocus(LauncherFocus focus) {
  if (destroyed_) return;
  switch (focus) {
    case LauncherFocus::Target:
      gtk_widget_grab_focus(target_);
      break;
    case LauncherFocus::PIN:
      gtk_widget_grab_focus(pin_);
      break;
    case LauncherFocus::Window:
      gtk_widget_grab_focus(area_);
      break;
  }
}

base::Error GtkLauncher::SetClipboard(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return base::Error::New("clipboard unavailable");
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  // Asks the clipboard manager, if there is one, to keep the text after this program exits.
  gtk_clipboard_store(clipboard);
  return base::Error();
}

bool GtkLauncher::AskConsent(const base::Context& ctx, const std::string& title,
                             const std::string& text) {
  // Above whatever dialog is open, so the question is neither hidden nor
  // blocked by it.
  GtkWindow* owner = destroyed_ ? nullptr : GTK_WINDOW(window_);
  int dpi = dpi_;
  // Only a topmost dialog that is still open can own the question; one that is already done is
  // about to go. The DPI follows the owner, which may differ from the launcher's.
  if (!ModalStack().empty() && !ModalStack().back()->Done()) {
    if (GtkWindow* dialog = DialogWindow(ModalStack().back())) {
      owner = dialog;
      dpi = WindowDpi(GTK_WIDGET(dialog));
    }
  }
  ModalRunner runner(owner, dpi);
  return Consent(runner, ctx, title, text);
}

// Shows a menu at design position x, y and blocks in a nested main loop until it closes. Returns
// the chosen item's command, or 0 if the menu was dismissed or the window is gone, so a command of
// 0 cannot be told from no choice.
int GtkLauncher::PopupMenu(const std::vector<MenuItem>& items, int x, int y) {
  if (destroyed_) return 0;
  struct Run {
    GMainLoop* loop = nullptr;
    int chosen = 0;
  } run;
  run.loop = g_main_loop_new(nullptr, FALSE);
  // A std::function because it calls itself for submenus. An item with a submenu only opens it;
  // its own command is not used.
  std::function<GtkWidget*(const std::vector<MenuItem>&)> build =
      [&](const std::vector<MenuItem>& list) {
        GtkWidget* menu = gtk_menu_new();
        for (const MenuItem& item : list) {
          GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
          if (!item.submenu.empty()) {
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), build(item.submenu));
          } else {
            g_object_set_data(G_OBJECT(entry), "velto-command", GINT_TO_POINTER(item.command));
            g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                               static_cast<Run*>(data)->chosen = GPOINTER_TO_INT(
                                   g_object_get_data(G_OBJECT(mi), "velto-command"));
                             }),
                             &run);
          }
          gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        }
        return menu;
      };
  GtkWidget* menu = build(items);
  gtk_menu_attach_to_widget(GTK_MENU(menu), area_, nullptr);
  // The item's activation follows the menu's deactivation: the loop ends
  // once both have been heard.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer data) {
                     g_idle_add(
                         +[](gpointer d) -> gboolean {
                           g_main_loop_quit(static_cast<Run*>(d)->loop);
                           return G_SOURCE_REMOVE;
                         },
                         data);
                   }),
                   &run);
  gtk_widget_show_all(menu);
  const Rect px = ScaleRect({x, y, 1, 1}, dpi_);
  const int s = scale();
  GdkRectangle at{px.x / s, px.y / s, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(menu), gtk_widget_get_window(area_), &at, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, nullptr);
  // If the menu could not be shown, no deactivation would follow to end the loop, so it is not
  // entered and the result stays 0.
  if (gtk_widget_get_visible(menu)) RunNested(run.loop);
  gtk_widget_destroy(menu);
  g_main_loop_unref(run.loop);
  return run.chosen;
}

base::Result<std::shared_ptr<LauncherRemote>> GtkLauncher::NewRemoteWindow(
    std::function<void()> onClosed) {
  if (destroyed_) return base::Error::New("launcher window is closed");
  auto remote = std::make_shared<GtkLauncherRemote>(GTK_WINDOW(window_));
  remote->Model().onClosed = std::move(onClosed);
  if (config_) {
    // Reads the configuration at each call, so a folder changed later applies to remote windows
    // that are already open.
    remote->Window().fileTransferDir = [config = config_] {
      return config->Snapshot().fileTransferDir;
    };
  }
  return std::shared_ptr<LauncherRemote>(remote);
}

void GtkLauncher::Present() {
  if (destroyed_) return;
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkLauncher::ApplyTheme(const std::string& name) {
  // The qualified name picks the namespace's function; without it this method would call itself.
  // The theme is switched even when the window is gone.
  gtk::ApplyTheme(name);
  if (destroyed_) return;
  styleEdits();
  Invalidate();
}

// Does what a click on the close button does: Launcher is told first, while the widgets still
// exist, then the window is destroyed.
void GtkLauncher::CloseWindow() {
  if (destroyed_) return;
  launcher_->CloseRequested();
  gtk_widget_destroy(window_);
}

// Blocks until the launcher's window is closed. Errors are returned only for a missing
// configuration or display; later failures are logged or go through the services.
base::Error RunLauncher(const base::Context& ctx, LauncherOptions options) {
  if (!options.Config) return base::Error::New(std::string(kConfigRequired));
  if (!Init()) return base::Error::New("no display for the window");
  std::shared_ptr<discovery::Config> config = options.Config;

  LauncherServices services;
  services.post = [](std::function<void()> fn) { PostLater(std::move(fn)); };
  services.lanIPs = [] { return discovery::LANIPs(); };
  services.scanLAN = [](std::chrono::milliseconds wait) { return discovery::ScanLAN(wait); };
  services.syncDevices = [config](const base::Context& syncCtx) {
    // Only success or failure goes back; the returned device book is not passed on.
    base::Result<discovery::DeviceBook> synced =
        discovery::NewAuthClient(config).SyncDevices(syncCtx);
    return synced.ok() ? base::Error() : synced.error();
  };
  services.createShortcut = [](const discovery::SavedDevice& device) {
    return createShortcut(device);
  };
  services.connector = NewNetworkConnector();

  // The account and settings buttons' dialogs stand over the launcher made
  // below.
  GtkLauncher* dialogOwner = nullptr;
  services.openLogin = [config, &dialogOwner] {
    if (dialogOwner) OpenLogin(*dialogOwner, config);
  };
  services.logout = [config, &dialogOwner] {
    if (dialogOwner) Logout(*dialogOwner, config);
  };
  services.openSettings = [config, &dialogOwner](std::string_view page) {
    GtkLauncher* shell = dialogOwner;
    // A request can still arrive after the window closed, and a dialog then has no owner to stand
    // over.
    if (!shell || shell->Destroyed()) return;
    SettingsShellHooks hooks;
    hooks.saved = [shell] { shell->Invalidate(); };
    hooks.closed = [shell] {
      if (!shell->Destroyed()) shell->SetFocus(LauncherFocus::Target);
    };
    // Any page other than "pin" opens the signal server settings.
    const SettingsKind kind = page == "pin" ? SettingsKind::PIN : SettingsKind::SignalServer;
    if (base::Error err = OpenSettings(config, kind, GTK_WINDOW(shell->Widget()), hooks)) {
      base::Log("settings dialog: " + err.Message());
    }
  };
  services.openPreferences = [config, &dialogOwner] {
    GtkLauncher* shell = dialogOwner;
    if (!shell || shell->Destroyed()) return;
    RunPreferences(config, shell->Model(), GTK_WINDOW(shell->Widget()));
    shell->Invalidate();
  };

  GtkLauncher shell(std::move(services), std::move(options), ctx);
  dialogOwner = &shell;
  // Later starts of the program hand their target to this window.
  Launcher* launcher = &shell.Model();
  base::Result<std::unique_ptr<HandOverListener>> listener =
      ListenForHandOver([launcher](std::string target) {
        // The target is copied and posted, so HandOver runs from the main loop and not inside the
        // listener's callback.
        launcher->post([launcher, target] { launcher->HandOver(target); });
      });
  // Not fatal: the launcher runs without receiving targets from later starts.
  if (!listener.ok()) base::Log("hand-over listener: " + listener.error().Message());
  // If the window went away during start-up, its Quit has already been called and nothing would be
  // left to end the loop.
  if (!shell.Destroyed()) RunMain();
  // The listener's callback uses launcher, so it is closed before Launcher is finished and shell
  // is destroyed.
  if (listener.ok()) (*listener)->Close();
  shell.Model().Finish();
  return base::Error();
}

}  // namespace velto::winui::gtk
