#include "internal/winui/gtk/modal.h"

#include <map>
#include <memory>

#include "internal/winui/gtk/cairo_canvas.h"
#include "internal/winui/gtk/ui.h"

namespace velto::winui::gtk {

const char* DialogKeyCode(guint keyval) {
  switch (keyval) {
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab:
    case GDK_KEY_KP_Tab:
      return "Tab";
    case GDK_KEY_Return:
      return "Enter";
    case GDK_KEY_KP_Enter:
      return "NumpadEnter";
    case GDK_KEY_Escape:
      return "Escape";
    case GDK_KEY_space:
      return "Space";
    default:
      return "";
  }
}

namespace {

// One running dialog's window and widgets.
struct ModalWindow {
  Dialog* dialog = nullptr;
  int dpi = 96;
  std::unique_ptr<FontSet> fonts;
  GtkWidget* window = nullptr;
  GtkWidget* area = nullptr;
  GtkWidget* fixed = nullptr;
  std::map<int, GtkWidget*> entries;
  GMainLoop* loop = nullptr;
  bool syncing = false;

  void layoutEntries() {
    for (auto& [id, entry] : entries) {
      const DialogControl* control = dialog->Control(id);
      const Rect px = ScaleRect(control->bounds, dpi);
      gtk_fixed_move(GTK_FIXED(fixed), entry, px.x, px.y);
      gtk_widget_set_size_request(entry, px.w, px.h);
      gtk_widget_set_visible(entry, control->visible);
    }
  }

  void focusFromDialog() {
    auto at = entries.find(dialog->Focus());
    if (at != entries.end()) {
      if (!gtk_widget_has_focus(at->second)) gtk_widget_grab_focus(at->second);
    } else if (gtk_widget_get_realized(area)) {
      gtk_widget_grab_focus(area);
    }
  }
};

// Edit boxes take the theme's Input and Text colours.
void styleEntry(GtkWidget* entry, int dpi) {
  const Theme& theme = CurrentTheme();
  char css[512];
  std::snprintf(css, sizeof css,
                "entry { background: #%06X; color: #%06X; caret-color: #%06X; "
                "border: 1px solid #%06X; border-radius: 0; min-height: 0; padding: 0 4px; "
                "font-family: \"%s\"; font-size: %dpx; box-shadow: none; background-image: none; }",
                theme.input, theme.text, theme.text, theme.border, "Noto Sans CJK SC",
                Scale(13, dpi));
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(entry), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* m = static_cast<ModalWindow*>(data);
  CairoCanvas canvas(cr, *m->fonts);
  m->dialog->Paint(canvas);
  return TRUE;
}

gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* m = static_cast<ModalWindow*>(data);
  const char* code = DialogKeyCode(event->keyval);
  if (!*code) return FALSE;
  // Space belongs to the edit box that has the focus.
  if (std::string_view(code) == "Space" && m->entries.count(m->dialog->Focus())) return FALSE;
  const bool shift = (event->state & GDK_SHIFT_MASK) || event->keyval == GDK_KEY_ISO_Left_Tab;
  const bool used = m->dialog->Key(code, shift);
  if (used && !m->dialog->Done()) m->focusFromDialog();
  return used;
}

gboolean onPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* m = static_cast<ModalWindow*>(data);
  if (event->button != 1 || event->type != GDK_BUTTON_PRESS) return FALSE;
  const int x = Unscale(static_cast<int>(event->x), m->dpi);
  const int y = Unscale(static_cast<int>(event->y), m->dpi);
  for (const DialogControl& control : m->dialog->Controls()) {
    if (control.kind == ControlKind::Button && control.visible && control.enabled &&
        control.bounds.Contains(x, y)) {
      m->dialog->SetPressed(control.id);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean onRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* m = static_cast<ModalWindow*>(data);
  if (event->button != 1) return FALSE;
  m->dialog->SetPressed(0);
  m->dialog->Click(Unscale(static_cast<int>(event->x), m->dpi),
                   Unscale(static_cast<int>(event->y), m->dpi));
  if (!m->dialog->Done()) m->focusFromDialog();
  return TRUE;
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<ModalWindow*>(data)->dialog->Close(false);
  return TRUE;
}

gboolean onTick(gpointer data) {
  static_cast<ModalWindow*>(data)->dialog->Tick();
  return G_SOURCE_CONTINUE;
}

}  // namespace

bool ModalRunner::Run(Dialog& dialog) {
  if (dialog.Done()) return dialog.Accepted();
  if (dialog.ContextEnded()) {
    dialog.Close(false);
    return false;
  }
  if (!Init()) {
    dialog.Close(false);
    return false;
  }
  ModalWindow m;
  m.dialog = &dialog;
  m.dpi = dpi_ > 0 ? dpi_ : WindowDpi(owner_ ? GTK_WIDGET(owner_) : nullptr);
  m.fonts = std::make_unique<FontSet>(m.dpi);

  m.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(m.window), dialog.Title().c_str());
  gtk_window_set_resizable(GTK_WINDOW(m.window), FALSE);
  gtk_window_set_modal(GTK_WINDOW(m.window), TRUE);
  if (owner_) {
    gtk_window_set_transient_for(GTK_WINDOW(m.window), owner_);
    gtk_window_set_position(GTK_WINDOW(m.window), GTK_WIN_POS_CENTER_ON_PARENT);
  } else {
    gtk_window_set_position(GTK_WINDOW(m.window), GTK_WIN_POS_CENTER);
  }
  RegisterThemedWindow(m.window);

  GtkWidget* overlay = gtk_overlay_new();
  m.area = gtk_drawing_area_new();
  gtk_widget_set_can_focus(m.area, TRUE);
  gtk_widget_add_events(m.area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  gtk_widget_set_size_request(m.area, Scale(dialog.Width(), m.dpi), Scale(dialog.Height(), m.dpi));
  gtk_container_add(GTK_CONTAINER(overlay), m.area);
  m.fixed = gtk_fixed_new();
  gtk_widget_set_halign(m.fixed, GTK_ALIGN_START);
  gtk_widget_set_valign(m.fixed, GTK_ALIGN_START);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), m.fixed);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), m.fixed, TRUE);
  gtk_container_add(GTK_CONTAINER(m.window), overlay);

  for (const DialogControl& control : dialog.Controls()) {
    if (!control.IsEdit()) continue;
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), control.text.c_str());
    gtk_entry_set_visibility(GTK_ENTRY(entry), control.kind != ControlKind::Password);
    styleEntry(entry, m.dpi);
    gtk_fixed_put(GTK_FIXED(m.fixed), entry, 0, 0);
    m.entries[control.id] = entry;
    g_object_set_data(G_OBJECT(entry), "velto-id", GINT_TO_POINTER(control.id));
    g_signal_connect(entry, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer data) {
                       auto* mw = static_cast<ModalWindow*>(data);
                       if (mw->syncing) return;
                       const int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(e), "velto-id"));
                       mw->dialog->EditedText(id, gtk_entry_get_text(GTK_ENTRY(e)));
                     }),
                     &m);
    g_signal_connect(
        entry, "focus-in-event",
        G_CALLBACK(+[](GtkWidget* e, GdkEvent*, gpointer data) -> gboolean {
          auto* mw = static_cast<ModalWindow*>(data);
          mw->dialog->SetFocus(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(e), "velto-id")));
          return FALSE;
        }),
        &m);
  }
  m.layoutEntries();

  g_signal_connect(m.area, "draw", G_CALLBACK(onDraw), &m);
  g_signal_connect(m.area, "button-press-event", G_CALLBACK(onPress), &m);
  g_signal_connect(m.area, "button-release-event", G_CALLBACK(onRelease), &m);
  g_signal_connect(m.window, "key-press-event", G_CALLBACK(onKey), &m);
  g_signal_connect(m.window, "delete-event", G_CALLBACK(onDelete), &m);

  m.loop = g_main_loop_new(nullptr, FALSE);
  auto previousChanged = dialog.changed;
  dialog.changed = [&m](int id) {
    if (m.dialog->Done()) {
      if (g_main_loop_is_running(m.loop)) g_main_loop_quit(m.loop);
      return;
    }
    auto at = m.entries.find(id);
    if (at != m.entries.end()) {
      const std::string text = m.dialog->Text(id);
      if (text != gtk_entry_get_text(GTK_ENTRY(at->second))) {
        m.syncing = true;
        gtk_entry_set_text(GTK_ENTRY(at->second), text.c_str());
        m.syncing = false;
      }
      m.layoutEntries();
    }
    gtk_widget_queue_draw(m.area);
  };

  // Entering: the owner stops taking input unless something else already
  // stopped it, in which case it is left for that one to restore.
  const bool ownerWasSensitive = owner_ && gtk_widget_get_sensitive(GTK_WIDGET(owner_));
  if (ownerWasSensitive) gtk_widget_set_sensitive(GTK_WIDGET(owner_), FALSE);
  ModalStack().push_back(&dialog);
  const guint timer = g_timeout_add(200, onTick, &m);

  gtk_widget_show_all(m.window);
  m.layoutEntries();
  gtk_window_present(GTK_WINDOW(m.window));
  m.focusFromDialog();
  if (shown) shown(m.window);
  if (!dialog.Done()) g_main_loop_run(m.loop);

  g_source_remove(timer);
  ModalStack().pop_back();
  dialog.changed = std::move(previousChanged);
  gtk_widget_destroy(m.window);
  g_main_loop_unref(m.loop);
  if (ownerWasSensitive) {
    gtk_widget_set_sensitive(GTK_WIDGET(owner_), TRUE);
    gtk_window_present(owner_);
  }
  return dialog.Accepted();
}

}  // namespace velto::winui::gtk
