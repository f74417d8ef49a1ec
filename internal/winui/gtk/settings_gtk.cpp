/*
 * Runs one settings dialog at a time: a SettingsDialog model paints itself into a drawing area,
 * and a real GtkEntry laid over it takes the text. Key presses, clicks and edits go from GTK
 * signals into the model, which answers through its repaint, saved, close and focusTo callbacks.
 * Sizes are computed in device pixels and divided by the scale factor where GTK wants logical
 * units. The shell lives in openShell() while its window exists; when the window is destroyed it
 * moves to retiredShell() and is deleted from an idle callback, because a handler of the same
 * object may still be on the stack.
 */
#include "internal/winui/gtk/settings_gtk.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "internal/winui/gtk/cairo_canvas.h"
#include "internal/winui/gtk/modal.h"
#include "internal/winui/gtk/ui.h"
#include "internal/winui/theme.h"

namespace velto::winui::gtk {

namespace {

// The PIN box takes digits only, whether typed or pasted.
void onDigitsInsert(GtkEditable* editable, const gchar* text, gint length, gint* position,
                    gpointer) {
  // A negative length means the text is NUL-terminated.
  const std::string_view typed(text, length < 0 ? std::strlen(text) : static_cast<size_t>(length));
  std::string digits;
  for (char c : typed) {
    if (c >= '0' && c <= '9') digits += c;
  }
  // Filtering can just remove characters, so equal sizes mean nothing was dropped and GTK's
  // default handler inserts the text itself.
  if (digits.size() == typed.size()) return;
  // Otherwise the digits are inserted by a nested call, with this handler blocked so that it
  // doesn't run again on text already filtered. The nested call moves position past what it
  // inserted. Stopping the emission then keeps the default handler from adding the original:
  // pasting "12a3" leaves "123", and "abc" leaves nothing.
  g_signal_handlers_block_by_func(editable, reinterpret_cast<gpointer>(onDigitsInsert), nullptr);
  gtk_editable_insert_text(editable, digits.data(), static_cast<gint>(digits.size()), position);
  g_signal_handlers_unblock_by_func(editable, reinterpret_cast<gpointer>(onDigitsInsert), nullptr);
  g_signal_stop_emission_by_name(editable, "insert-text");
}

// Ties the GTK widgets to the model. The object outlives its window for a short while, so the
// callbacks and handlers that touch widgets check destroyed_ first.
class SettingsShell {
 public:
  SettingsShell(std::shared_ptr<discovery::Config> config, SettingsKind kind, GtkWindow* owner,
                SettingsShellHooks hooks);
  ~SettingsShell();
  SettingsShell(const SettingsShell&) = delete;
  SettingsShell& operator=(const SettingsShell&) = delete;

  GtkWidget* Window() const { return window_; }
  const SettingsDialog& Model() const { return model_; }
  void Show();

 private:
  static gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer self);
  static gboolean onKey(GtkWidget* widget, GdkEventKey* event, gpointer self);
  static gboolean onRelease(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static void onDestroy(GtkWidget* widget, gpointer self);

  // Device pixels per logical GTK unit, at least 1 because it is used as a divisor.
  int scale() const { return std::max(1, gtk_widget_get_scale_factor(window_)); }
  void updateDpi();
  void styleEntry();
  void focusTo(int focus);

  SettingsDialog model_;
  GtkWindow* owner_;
  SettingsShellHooks hooks_;
  // True if Show() disabled the owner, which obliges onDestroy to enable it again.
  bool ownerWasSensitive_ = false;
  GtkWidget* window_ = nullptr;
  GtkWidget* area_ = nullptr;
  GtkWidget* fixed_ = nullptr;
  GtkWidget* entry_ = nullptr;
  // The DPI that fonts_ and the layout were made for; 0 makes the first updateDpi() do its work.
  int dpi_ = 0;
  std::unique_ptr<FontSet> fonts_;
  // Theme name and DPI of the entry's current CSS, compared in styleEntry() to skip needless
  // restyling.
  std::string styledTheme_;
  int styledDpi_ = 0;
  bool destroyed_ = false;
};

// The open dialog, and one whose window is gone but whose handlers may still
// be on the stack: it is deleted from the loop, later.
std::unique_ptr<SettingsShell>& openShell() {
  static std::unique_ptr<SettingsShell> shell;
  return shell;
}

// Holds a shell between the destruction of its window and the idle callback that deletes it.
std::unique_ptr<SettingsShell>& retiredShell() {
  static std::unique_ptr<SettingsShell> shell;
  return shell;
}

SettingsShell::SettingsShell(std::shared_ptr<discovery::Config> config, SettingsKind kind,
                             GtkWindow* owner, SettingsShellHooks hooks)
    : model_(std::move(config), kind), owner_(owner), hooks_(std::move(hooks)) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), model_.Title().c_str());
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_icon_name(GTK_WINDOW(window_), "velto");
  if (owner_) {
    gtk_window_set_transient_for(GTK_WINDOW(window_), owner_);
    // Destroying the owner also destroys this window, which then goes through onDestroy as an
    // ordinary close does.
    gtk_window_set_destroy_with_parent(GTK_WINDOW(window_), TRUE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER_ON_PARENT);
  } else {
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  }
  RegisterThemedWindow(window_);

  GtkWidget* overlay = gtk_overlay_new();
  area_ = gtk_drawing_area_new();
  // The area must be focusable: it holds the keyboard focus on behalf of the drawn buttons.
  gtk_widget_set_can_focus(area_, TRUE);
  gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  gtk_container_add(GTK_CONTAINER(overlay), area_);
  fixed_ = gtk_fixed_new();
  gtk_widget_set_halign(fixed_, GTK_ALIGN_START);
  gtk_widget_set_valign(fixed_, GTK_ALIGN_START);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), fixed_);
  // The container lies over the drawing area; pass-through lets clicks beside the entry reach the
  // area below it.
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), fixed_, TRUE);
  gtk_container_add(GTK_CONTAINER(window_), overlay);

  entry_ = gtk_entry_new();
  gtk_entry_set_max_length(GTK_ENTRY(entry_), static_cast<gint>(model_.MaxLength()));
  gtk_entry_set_has_frame(GTK_ENTRY(entry_), FALSE);
  // Set before the handlers are connected, so the initial text is neither filtered nor reported to
  // the model as an edit.
  gtk_entry_set_text(GTK_ENTRY(entry_), model_.Text().c_str());
  if (model_.DigitsOnly()) {
    gtk_entry_set_input_purpose(GTK_ENTRY(entry_), GTK_INPUT_PURPOSE_DIGITS);
    g_signal_connect(entry_, "insert-text", G_CALLBACK(onDigitsInsert), nullptr);
  }
  g_signal_connect(
      entry_, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer self) {
        static_cast<SettingsShell*>(self)->model_.EditedText(gtk_entry_get_text(GTK_ENTRY(e)));
      }),
      this);
  // A click into the entry gives it the keyboard, and the drawn buttons
  // lose their focus ring.
  g_signal_connect(entry_, "focus-in-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<SettingsShell*>(self)->model_.EditFocused();
                     // FALSE lets the entry's own focus handling run as well.
                     return FALSE;
                   }),
                   this);
  gtk_fixed_put(GTK_FIXED(fixed_), entry_, 0, 0);

  model_.repaint = [this] {
    if (!destroyed_) gtk_widget_queue_draw(area_);
  };
  model_.saved = [this] {
    if (hooks_.saved) hooks_.saved();
  };
  // May be called from inside Key() or Click(). Destroying the window runs onDestroy at once, but
  // the shell and this model stay alive until the main loop is idle.
  model_.close = [this] {
    if (!destroyed_) gtk_widget_destroy(window_);
  };
  model_.focusTo = [this](int focus) { focusTo(focus); };

  g_signal_connect(area_, "draw", G_CALLBACK(onDraw), this);
  g_signal_connect(area_, "button-release-event", G_CALLBACK(onRelease), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(onKey), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
  g_signal_connect(window_, "notify::scale-factor",
                   G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                     static_cast<SettingsShell*>(self)->updateDpi();
                   }),
                   this);
  // Disconnected when the window goes.
  g_signal_connect(gtk_settings_get_default(), "notify::gtk-xft-dpi",
                   G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                     static_cast<SettingsShell*>(self)->updateDpi();
                   }),
                   this);
  // Creates fonts_ and the first layout; onDraw dereferences fonts_, so this has to come before
  // the first paint.
  updateDpi();
}

SettingsShell::~SettingsShell() {
  // Destroying the window emits "destroy", so onDestroy runs here while the members still exist. A
  // retired shell has destroyed_ set and skips this.
  if (!destroyed_) gtk_widget_destroy(window_);
}

void SettingsShell::Show() {
  // The launcher takes no input while the dialog is open; if something else
  // already stopped it, that one gives it back.
  ownerWasSensitive_ = owner_ && gtk_widget_get_sensitive(GTK_WIDGET(owner_));
  if (ownerWasSensitive_) gtk_widget_set_sensitive(GTK_WIDGET(owner_), FALSE);
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
  gtk_widget_grab_focus(entry_);
  // Selects the whole text (-1 is the end), so that typing replaces the old value.
  gtk_editable_select_region(GTK_EDITABLE(entry_), 0, -1);
}

// Rebuilds what depends on the DPI: fonts, size requests, the entry's place and its CSS. Called
// from the constructor and on scale factor or font DPI changes; an unchanged DPI returns early.
void SettingsShell::updateDpi() {
  if (destroyed_) return;
  const int dpi = WindowDpi(window_);
  if (dpi == dpi_) return;
  dpi_ = dpi;
  fonts_ = std::make_unique<FontSet>(dpi);
  const int s = scale();
  // Size requests are in logical units: 600 device pixels at scale factor 2 are requested as 300.
  gtk_widget_set_size_request(area_, Scale(kSettingsWidth, dpi) / s,
                              Scale(kSettingsHeight, dpi) / s);
  const Rect px = ScaleRect(kSettingsEditBounds, dpi);
  gtk_fixed_move(GTK_FIXED(fixed_), entry_, px.x / s, px.y / s);
  gtk_widget_set_size_request(entry_, px.w / s, px.h / s);
  styleEntry();
  gtk_window_resize(GTK_WINDOW(window_), 1, 1);  // shrink to the new size request
  gtk_widget_queue_draw(area_);
}

// The entry in Input and Text with the "normal" font; redone when the theme
// or the DPI changes.
void SettingsShell::styleEntry() {
  const Theme& theme = CurrentTheme();
  if (styledTheme_ == theme.name && styledDpi_ == dpi_) return;
  styledTheme_ = std::string(theme.name);
  styledDpi_ = dpi_;
  const FontSpec font = FontOf(FontStyle::Normal);
  char css[512];
  // Colours are padded to six hex digits, so 0x1E90 becomes #001E90. The font size is in logical
  // pixels: 28 device pixels at scale factor 2 give 14px.
  std::snprintf(css, sizeof css,
                "* { background: #%06X; color: #%06X; caret-color: #%06X; "
                "font-family: \"%s\"; font-size: %dpx; box-shadow: none; border: none; "
                "background-image: none; min-height: 0; padding: 0 2px; }"
                "selection { background: #%06X; color: #%06X; }",
                theme.input, theme.text, theme.text, LocalFace(font.face),
                Scale(font.size, dpi_) / scale(), theme.selection, theme.text);
  GtkStyleContext* context = gtk_widget_get_style_context(entry_);
  auto* old = static_cast<GtkStyleProvider*>(g_object_get_data(G_OBJECT(entry_), "velto-css"));
  // The previous provider is taken off the context first, or the providers would pile up with
  // every theme or DPI change.
  if (old) gtk_style_context_remove_provider(context, old);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The entry keeps the provider alive.
  g_object_set_data_full(G_OBJECT(entry_), "velto-css", provider, g_object_unref);
}

void SettingsShell::focusTo(int focus) {
  if (destroyed_) return;
  // The buttons are drawn: their focus is the window's.
  gtk_widget_grab_focus(focus == SettingsDialog::EditFocus ? entry_ : area_);
}

gboolean SettingsShell::onDraw(GtkWidget*, cairo_t* cr, gpointer self) {
  auto* me = static_cast<SettingsShell*>(self);
  // A theme change is picked up here, at the next paint; otherwise the call returns after two
  // comparisons.
  me->styleEntry();
  const double s = me->scale();
  cairo_save(cr);
  // GTK's cairo context counts logical units while the model paints in device pixels. At scale
  // factor 2 the context shrinks by half, so one painted unit covers one device pixel.
  cairo_scale(cr, 1 / s, 1 / s);
  CairoCanvas canvas(cr, *me->fonts_);
  me->model_.Paint(canvas);
  cairo_restore(cr);
  return TRUE;
}

// Connected to the window, so it runs before the window passes the key to the focused widget.
// FALSE, for a key without a dialog code or one the model declines, lets it go on to the entry.
gboolean SettingsShell::onKey(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* me = static_cast<SettingsShell*>(self);
  if (me->destroyed_) return FALSE;
  const char* code = DialogKeyCode(event->keyval);
  if (!*code) return FALSE;
  // Shift+Tab usually arrives under X11 as its own key value, ISO_Left_Tab, so that counts as
  // shift too.
  const bool shift = (event->state & GDK_SHIFT_MASK) || event->keyval == GDK_KEY_ISO_Left_Tab;
  return me->model_.Key(code, shift) ? TRUE : FALSE;
}

gboolean SettingsShell::onRelease(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* me = static_cast<SettingsShell*>(self);
  if (me->destroyed_ || event->button != 1) return FALSE;
  const int s = me->scale();
  // Event positions are logical: x = 100.5 at scale factor 2 is device pixel 201, which Unscale
  // then turns into the model's layout units.
  me->model_.Click(Unscale(static_cast<int>(event->x * s), me->dpi_),
                   Unscale(static_cast<int>(event->y * s), me->dpi_));
  return TRUE;
}

void SettingsShell::onDestroy(GtkWidget*, gpointer self) {
  auto* me = static_cast<SettingsShell*>(self);
  // GTK may emit "destroy" more than once for a widget; the owner and the hooks must be handled a
  // single time.
  if (me->destroyed_) return;
  me->destroyed_ = true;
  // The GtkSettings object outlives the window, so its handler has to be removed by hand or it
  // would later be called with a deleted shell.
  g_signal_handlers_disconnect_by_data(gtk_settings_get_default(), me);
  if (me->ownerWasSensitive_ && GTK_IS_WIDGET(me->owner_)) {
    gtk_widget_set_sensitive(GTK_WIDGET(me->owner_), TRUE);
    gtk_window_present(me->owner_);
  }
  // Runs while openShell() still holds this shell, so SettingsWindow() isn't null yet inside the
  // hook.
  if (me->hooks_.closed) me->hooks_.closed();
  // The handler that destroyed the window may still be running on this
  // object: it is deleted from the loop.
  if (openShell().get() == me) {
    // Moving the shell out empties the slot at once, so a new dialog can be opened before the idle
    // callback runs.
    retiredShell() = std::move(openShell());
    g_idle_add(
        +[](gpointer) -> gboolean {
          retiredShell().reset();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
}

}  // namespace

// With a dialog already open, that one is brought to the front and success is returned; the new
// config, kind, owner and hooks are not used. An error means GTK could not be initialised.
base::Error OpenSettings(std::shared_ptr<discovery::Config> config, SettingsKind kind,
                         GtkWindow* owner, SettingsShellHooks hooks) {
  if (openShell()) {
    gtk_window_present(GTK_WINDOW(openShell()->Window()));
    return base::Error();
  }
  if (!Init()) return base::Error::New("no display for the window");
  // Stored before Show(), so the shell is already in its slot if the window is destroyed from then
  // on.
  openShell() = std::make_unique<SettingsShell>(std::move(config), kind, owner, std::move(hooks));
  openShell()->Show();
  return base::Error();
}

// Null when no dialog is open. The pointer must not be kept past the dialog's closing; the same
// holds for the model below.
GtkWidget* SettingsWindow() { return openShell() ? openShell()->Window() : nullptr; }

const SettingsDialog* OpenSettingsDialog() { return openShell() ? &openShell()->Model() : nullptr; }

}  // namespace velto::winui::gtk
