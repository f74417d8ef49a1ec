/*
 * Shows a portable Dialog in a GTK window and blocks until it ends, returning whether it was
 * accepted. The Dialog holds the state: signal handlers pass keys, clicks, edits and focus into
 * it, and its changed callback copies results back into the widgets, repaints, or quits the nested
 * main loop. Bounds are stored unscaled, multiplied up for GTK and divided down again for mouse
 * positions. The handlers receive a pointer to a ModalWindow on Run's stack, so the timer,
 * settings watch and callback must be gone before Run returns.
 */
#include "internal/winui/gtk/modal.h"

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "internal/winui/gtk/cairo_canvas.h"
#include "internal/winui/gtk/ui.h"

namespace velto::winui::gtk {

// Returns string literals, never null; onKey takes the empty one as "leave this key to GTK".
// Shift+Tab arrives as ISO_Left_Tab and also maps to "Tab", so the direction has to be recovered
// from the key value.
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

// Checks or clears a check box or radio button.
void setToggle(GtkWidget* button, bool checked) {
  // Radio buttons carry a hidden partner here, check boxes none. Clearing a radio activates the
  // partner, since GTK won't switch off a group's selected button directly: checked=false with a
  // partner sets the partner to true, while a check box is simply set to false.
  auto* off = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(button), "velto-off"));
  GtkWidget* target = off && !checked ? off : button;
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(target), checked || off);
}

// One running dialog's window and widgets: GTK entries for edit boxes and
// GTK check and radio buttons, placed over the drawing area at their layout
// rectangles.
struct ModalWindow {
  Dialog* dialog = nullptr;
  int dpi = 96;
  std::unique_ptr<FontSet> fonts;
  GtkWidget* window = nullptr;
  GtkWidget* area = nullptr;
  GtkWidget* fixed = nullptr;
  std::map<int, GtkWidget*> widgets;  // system controls by ID
  GMainLoop* loop = nullptr;
  // True while sync() writes into a widget, so that onEdited and onToggled don't report the
  // program's own change back as user input.
  bool syncing = false;
  std::string styledTheme;
  int styledDpi = 0;

  // Every ID in widgets comes from the dialog's own controls, so the lookup result is used without
  // a null test.
  void place() {
    for (auto& [id, widget] : widgets) {
      const DialogControl* control = dialog->Control(id);
      const Rect px = ScaleRect(control->bounds, dpi);
      gtk_fixed_move(GTK_FIXED(fixed), widget, px.x, px.y);
      gtk_widget_set_size_request(widget, px.w, px.h);
      gtk_widget_set_visible(widget, control->visible);
      gtk_widget_set_sensitive(widget, control->enabled);
    }
  }

  // Edit boxes take Input and Text, other controls Dialog and DialogText;
  // redone when the theme or the DPI changes.
  void style() {
    const Theme& theme = CurrentTheme();
    // onDraw calls this on each paint, which is how a theme change gets noticed. Without the early
    // return, each paint would replace the CSS and invalidate the widgets again.
    if (styledTheme == theme.name && styledDpi == dpi) return;
    styledTheme = std::string(theme.name);
    styledDpi = dpi;
    for (auto& [id, widget] : widgets) {
      const bool edit = dialog->Control(id)->IsEdit();
      char css[640];
      // %06X pads to the six digits CSS expects: a colour of 0xFF becomes #0000FF.
      std::snprintf(css, sizeof css,
                    "* { background: #%06X; color: #%06X; caret-color: #%06X; "
                    "font-family: \"%s\"; font-size: %dpx; box-shadow: none; "
                    "background-image: none; min-height: 0; }"
                    "entry { border: 1px solid #%06X; border-radius: 0; padding: 0 4px; }",
                    edit ? theme.input : theme.dialog, edit ? theme.text : theme.dialogText,
                    theme.text, LocalFace("Microsoft YaHei UI"), Scale(13, dpi), theme.border);
      GtkStyleContext* context = gtk_widget_get_style_context(widget);
      auto* old = static_cast<GtkStyleProvider*>(g_object_get_data(G_OBJECT(widget), "velto-css"));
      // Providers add up on a style context, so the previous one is taken off before its
      // replacement goes on.
      if (old) gtk_style_context_remove_provider(context, old);
      GtkCssProvider* provider = gtk_css_provider_new();
      gtk_css_provider_load_from_data(provider, css, -1, nullptr);
      gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(provider),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      // The widget keeps the provider alive.
      g_object_set_data_full(G_OBJECT(widget), "velto-css", provider, g_object_unref);
      // A provider on a style context affects that one widget, not its children; the label inside
      // a check or radio button needs it too for its text colour and font.
      GtkWidget* label = GTK_IS_BIN(widget) ? gtk_bin_get_child(GTK_BIN(widget)) : nullptr;
      if (label) {
        gtk_style_context_add_provider(gtk_widget_get_style_context(label),
                                       GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      }
    }
  }

  // Copies one control's state from the dialog to its widget. IDs without a widget, such as those
  // of self-drawn buttons, are ignored.
  void sync(int id) {
    auto at = widgets.find(id);
    if (at == widgets.end()) return;
    const DialogControl* control = dialog->Control(id);
    syncing = true;
    if (control->IsEdit()) {
      // Setting the text moves the cursor, so an entry that already matches, as after the user's
      // own typing, is left alone.
      if (control->text != gtk_entry_get_text(GTK_ENTRY(at->second))) {
        gtk_entry_set_text(GTK_ENTRY(at->second), control->text.c_str());
      }
    } else {
      setToggle(at->second, control->checked);
    }
    syncing = false;
    // Covers all widgets, because a command on one control may have hidden or disabled others.
    place();
  }

  void focusFromDialog() {
    auto at = widgets.find(dialog->Focus());
    if (at != widgets.end()) {
      // Grabbing again would select the entry's whole text while the user is typing in it. A
      // focused control without a widget gives the keyboard to the drawing area instead.
      if (!gtk_widget_has_focus(at->second)) gtk_widget_grab_focus(at->second);
    } else if (gtk_widget_get_realized(area)) {
      gtk_widget_grab_focus(area);
    }
  }

  void updateDpi() {
    const int now = WindowDpi(window);
    if (now < 1 || now == dpi) return;
    dpi = now;
    // Fonts, sizes, CSS and positions all depend on dpi, so it is updated first and everything
    // derived from it is rebuilt before the repaint.
    fonts = std::make_unique<FontSet>(dpi);
    gtk_widget_set_size_request(area, Scale(dialog->Width(), dpi), Scale(dialog->Height(), dpi));
    style();
    place();
    gtk_window_resize(GTK_WINDOW(window), 1, 1);  // shrink to the new size request
    gtk_widget_queue_draw(area);
  }
};

// Holds an entry for each dialog between its setup and teardown in Run; several exist at once when
// dialogs are nested. The windows are not owned here.
std::map<const Dialog*, GtkWindow*>& runningWindows() {
  static std::map<const Dialog*, GtkWindow*> windows;
  return windows;
}

int idOf(gpointer widget) {
  return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "velto-id"));
}

gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* m = static_cast<ModalWindow*>(data);
  m->style();
  CairoCanvas canvas(cr, *m->fonts);
  m->dialog->Paint(canvas);
  return TRUE;
}

gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* m = static_cast<ModalWindow*>(data);
  const char* code = DialogKeyCode(event->keyval);
  if (!*code) return FALSE;
  // Space belongs to the system control that has the focus.
  if (std::string_view(code) == "Space" && m->widgets.count(m->dialog->Focus())) return FALSE;
  // The key value counts as Shift by itself, so ISO_Left_Tab moves backwards even if the state
  // lacks the Shift bit.
  const bool shift = (event->state & GDK_SHIFT_MASK) || event->keyval == GDK_KEY_ISO_Left_Tab;
  const bool used = m->dialog->Key(code, shift);
  if (used && !m->dialog->Done()) m->focusFromDialog();
  return used;
}

// The self-drawn buttons: a press shows the button pressed, the release on
// it activates it.
gboolean onPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* m = static_cast<ModalWindow*>(data);
  // A double click sends an extra GDK_2BUTTON_PRESS besides its two ordinary presses; it is
  // dropped here.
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
  // Cleared wherever the release lands, and before Click, whose command may close the dialog or
  // open another one.
  m->dialog->SetPressed(0);
  m->dialog->Click(Unscale(static_cast<int>(event->x), m->dpi),
                   Unscale(static_cast<int>(event->y), m->dpi));
  if (!m->dialog->Done()) m->focusFromDialog();
  return TRUE;
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<ModalWindow*>(data)->dialog->Close(false);
  // TRUE keeps GTK from destroying the window itself; Run still uses it and destroys it at the
  // end.
  return TRUE;
}

gboolean onTick(gpointer data) {
  static_cast<ModalWindow*>(data)->dialog->Tick();
  return G_SOURCE_CONTINUE;
}

void onEdited(GtkEditable* entry, gpointer data) {
  auto* m = static_cast<ModalWindow*>(data);
  if (!m->syncing) m->dialog->EditedText(idOf(entry), gtk_entry_get_text(GTK_ENTRY(entry)));
}

// A check box takes its new state from GTK, whereas a radio's checked flag is left to Command. If
// Command leaves it unchecked, the final sync switches the clicked button off again through its
// partner.
void onToggled(GtkToggleButton* button, gpointer data) {
  auto* m = static_cast<ModalWindow*>(data);
  if (m->syncing) return;
  const int id = idOf(button);
  DialogControl* control = m->dialog->Control(id);
  if (control->kind == ControlKind::Check) {
    control->checked = gtk_toggle_button_get_active(button);
  }
  m->dialog->SetFocus(id);
  m->dialog->Command(id);
  // Radio buttons show what the dialog's code decided, not the click.
  if (!m->dialog->Done()) m->sync(id);
}

gboolean onFocusIn(GtkWidget* widget, GdkEvent*, gpointer data) {
  static_cast<ModalWindow*>(data)->dialog->SetFocus(idOf(widget));
  return FALSE;
}

}  // namespace

GtkWindow* DialogWindow(const Dialog* dialog) {
  auto at = runningWindows().find(dialog);
  return at == runningWindows().end() ? nullptr : at->second;
}

bool ModalRunner::Run(Dialog& dialog) {
  // A dialog that has already ended gives its result without opening a window. An ended context or
  // a failed Init counts as a refusal.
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
  // A drawing area takes neither focus nor button events by default; focusFromDialog and the mouse
  // handlers need both.
  gtk_widget_set_can_focus(m.area, TRUE);
  gtk_widget_add_events(m.area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  gtk_widget_set_size_request(m.area, Scale(dialog.Width(), m.dpi), Scale(dialog.Height(), m.dpi));
  gtk_container_add(GTK_CONTAINER(overlay), m.area);
  m.fixed = gtk_fixed_new();
  gtk_widget_set_halign(m.fixed, GTK_ALIGN_START);
  gtk_widget_set_valign(m.fixed, GTK_ALIGN_START);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), m.fixed);
  // Lets clicks between the widgets reach the drawing area underneath, where the self-drawn
  // buttons are.
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), m.fixed, TRUE);
  gtk_container_add(GTK_CONTAINER(m.window), overlay);

  for (const DialogControl& control : dialog.Controls()) {
    GtkWidget* widget = nullptr;
    if (control.IsEdit()) {
      widget = gtk_entry_new();
      // Initial text and toggle states are set before the signals are connected, so filling the
      // widgets doesn't reach the dialog as edits or commands.
      gtk_entry_set_text(GTK_ENTRY(widget), control.text.c_str());
      gtk_entry_set_visibility(GTK_ENTRY(widget), control.kind != ControlKind::Password);
      g_signal_connect(widget, "changed", G_CALLBACK(onEdited), &m);
    } else if (control.kind == ControlKind::Check || control.kind == ControlKind::Radio) {
      if (control.kind == ControlKind::Check) {
        widget = gtk_check_button_new_with_label(control.text.c_str());
      } else {
        // GTK keeps the only radio button of a group selected: each one gets
        // a hidden partner that holds the group's selection while it is off.
        GtkWidget* off = g_object_ref_sink(gtk_radio_button_new(nullptr));
        widget = gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(off),
                                                             control.text.c_str());
        g_object_set_data_full(
            G_OBJECT(widget), "velto-off", off, +[](gpointer partner) {
              gtk_widget_destroy(GTK_WIDGET(partner));
              g_object_unref(partner);
            });
      }
      setToggle(widget, control.checked);
      g_signal_connect(widget, "toggled", G_CALLBACK(onToggled), &m);
    } else {
      // Other kinds get no widget; the dialog paints them and the mouse handlers serve them.
      continue;
    }
    g_object_set_data(G_OBJECT(widget), "velto-id", GINT_TO_POINTER(control.id));
    g_signal_connect(widget, "focus-in-event", G_CALLBACK(onFocusIn), &m);
    gtk_fixed_put(GTK_FIXED(m.fixed), widget, 0, 0);
    m.widgets[control.id] = widget;
  }
  m.style();
  m.place();

  g_signal_connect(m.area, "draw", G_CALLBACK(onDraw), &m);
  g_signal_connect(m.area, "button-press-event", G_CALLBACK(onPress), &m);
  g_signal_connect(m.area, "button-release-event", G_CALLBACK(onRelease), &m);
  g_signal_connect(m.window, "key-press-event", G_CALLBACK(onKey), &m);
  g_signal_connect(m.window, "delete-event", G_CALLBACK(onDelete), &m);
  // The settings object outlives this dialog, so the handler ID is kept for disconnecting;
  // handlers on the window's own widgets go with them.
  const gulong dpiWatch = g_signal_connect(gtk_settings_get_default(), "notify::gtk-xft-dpi",
                                           G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                                             static_cast<ModalWindow*>(data)->updateDpi();
                                           }),
                                           &m);

  m.loop = g_main_loop_new(nullptr, FALSE);
  auto previousChanged = dialog.changed;
  dialog.changed = [&m](int id) {
    if (m.dialog->Done()) {
      // The dialog can end before the loop starts, for instance inside shown; the Done test ahead
      // of RunNested covers that case.
      if (g_main_loop_is_running(m.loop)) g_main_loop_quit(m.loop);
      return;
    }
    m.sync(id);
    gtk_widget_queue_draw(m.area);
  };

  // Entering: the owner stops taking input unless something else already
  // stopped it, in which case it is left for that one to restore.
  const bool ownerWasSensitive = owner_ && gtk_widget_get_sensitive(GTK_WIDGET(owner_));
  if (ownerWasSensitive) gtk_widget_set_sensitive(GTK_WIDGET(owner_), FALSE);
  ModalStack().push_back(&dialog);
  runningWindows()[&dialog] = GTK_WINDOW(m.window);
  const guint timer = g_timeout_add(200, onTick, &m);

  gtk_widget_show_all(m.window);
  // show_all also reveals controls the dialog wants hidden, so visibility is applied again.
  m.place();
  gtk_window_present(GTK_WINDOW(m.window));
  m.focusFromDialog();
  if (shown) shown(m.window);
  if (!dialog.Done()) RunNested(m.loop);
  // Quitting the program ends the dialog as a refusal.
  if (!dialog.Done()) dialog.Close(false);

  // The timer, the watch and the changed callback all refer to m, so they are removed or restored
  // before its window and loop are released.
  g_source_remove(timer);
  g_signal_handler_disconnect(gtk_settings_get_default(), dpiWatch);
  // Pops the last entry, which relies on nested dialogs having finished and popped theirs first.
  ModalStack().pop_back();
  runningWindows().erase(&dialog);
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
