/*
 * Runs the portable file window as a modal GTK dialog and supplies what the model leaves to its
 * shell: the list control, the pickers and the worker threads. RunFileWindow sets up the hooks,
 * lays a tree view over the dialog and wraps the dialog's tick, so the list is refreshed right
 * after the model has taken in its results. Selections and double-clicks go back to the model as
 * line indices. When the dialog closes, the model is finished first and the workers are waited for
 * afterwards.
 */
#include "internal/winui/gtk/file_window_gtk.h"

#include <cstdio>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/sync.h"
#include "internal/winui/gtk/cairo_canvas.h"
#include "internal/winui/gtk/modal.h"
#include "internal/winui/gtk/system_folder_picker.h"
#include "internal/winui/gtk/ui.h"
#include "internal/winui/theme.h"

namespace velto::winui::gtk {
namespace {

// Control 15, which the portable dialog leaves to the shell (layout units).
constexpr Rect kFilesListBounds{24, 90, 696, 224};

// Set once the list is placed and cleared when the dialog ends, so it holds at most one list.
GtkTreeView* runningList = nullptr;

// The list control of the running window, kept in step with the model's
// lines after every tick.
struct ListShell {
  FileWindow* window = nullptr;
  GtkWidget* dialogWindow = nullptr;
  GtkWidget* fixed = nullptr;
  GtkWidget* scroller = nullptr;
  GtkTreeView* view = nullptr;
  GtkListStore* store = nullptr;
  // The lines now in the store. Comparing against them spares a rebuild on each tick, which would
  // lose the user's selection and scroll position.
  std::vector<std::string> shown;
  // Mutes the selection handler while rows are being replaced.
  bool filling = false;
  int dpi = 96;
  std::string styledTheme;

  // Does nothing until place has built the view, or if place found nowhere to put it.
  void fill() {
    if (!view) return;
    // The dialog follows a DPI change on its own; the list follows here.
    if (const int now = WindowDpi(dialogWindow); now > 0 && now != dpi) {
      dpi = now;
      const Rect px = ScaleRect(kFilesListBounds, dpi);
      gtk_fixed_move(GTK_FIXED(fixed), scroller, px.x, px.y);
      gtk_widget_set_size_request(scroller, px.w, px.h);
      // The style sheet gives the font size in pixels, so it has to be rebuilt for the new DPI as
      // well.
      style();
    }
    if (styledTheme != CurrentTheme().name) style();
    if (shown == window->Lines()) return;
    shown = window->Lines();
    // Clearing the store can drop the selection and signal "changed"; the model should not hear of
    // these passing states.
    filling = true;
    gtk_list_store_clear(store);
    for (const std::string& line : shown) {
      GtkTreeIter row;
      gtk_list_store_insert_with_values(store, &row, -1, 0, line.c_str(), -1);
    }
    filling = false;
    // An old index would point at a different entry of the new listing, so the model starts again
    // with no selection.
    window->Select(-1);
  }

  // Redone when the theme changes.
  void style() {
    const Theme& theme = CurrentTheme();
    styledTheme = std::string(theme.name);
    char css[768];
    // The arguments must follow the order of the placeholders: background, text, face, size,
    // selected background, selected text, border.
    std::snprintf(css, sizeof css,
                  "treeview, scrolledwindow { background: #%06X; color: #%06X; "
                  "font-family: \"%s\"; font-size: %dpx; }"
                  "treeview:selected { background: #%06X; color: #%06X; }"
                  "scrolledwindow { border: 1px solid #%06X; }",
                  theme.input, theme.text, LocalFace("Microsoft YaHei UI"), Scale(13, dpi),
                  theme.selection, theme.text, theme.border);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    // A provider added to a style context affects that widget alone and not its children, so the
    // scroller and the view each need it.
    for (GtkWidget* widget : {scroller, GTK_WIDGET(view)}) {
      GtkStyleContext* context = gtk_widget_get_style_context(widget);
      auto* old = static_cast<GtkStyleProvider*>(g_object_get_data(G_OBJECT(widget), "velto-css"));
      // Without the removal, every theme or DPI change would leave one more provider on the
      // widget.
      if (old) gtk_style_context_remove_provider(context, old);
      gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(provider),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      // The widget keeps the provider alive.
      g_object_set_data_full(G_OBJECT(widget), "velto-css", g_object_ref(provider), g_object_unref);
    }
    // Drops only the reference from creation; each widget holds its own.
    g_object_unref(provider);
  }

  // Puts the list over the dialog's drawing area at control 15's place.
  void place(GtkWidget* window) {
    // The list needs the GtkFixed inside the window's child container. If either is absent, the
    // function returns early and view stays null.
    GtkWidget* overlay = gtk_bin_get_child(GTK_BIN(window));
    if (!overlay || !GTK_IS_CONTAINER(overlay)) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(overlay));
    for (GList* child = children; child; child = child->next) {
      if (GTK_IS_FIXED(child->data)) fixed = GTK_WIDGET(child->data);
    }
    // Frees the list cells only; the widgets belong to the container.
    g_list_free(children);
    if (!fixed) return;
    dialogWindow = window;
    dpi = WindowDpi(window);
    const Rect px = ScaleRect(kFilesListBounds, dpi);

    store = gtk_list_store_new(1, G_TYPE_STRING);
    view = GTK_TREE_VIEW(gtk_tree_view_new_with_model(GTK_TREE_MODEL(store)));
    g_object_unref(store);  // the view holds it
    gtk_tree_view_set_headers_visible(view, FALSE);
    GtkCellRenderer* text = gtk_cell_renderer_text_new();
    // Horizontal scrolling is off, so a long line has to be shortened or it would demand more
    // width.
    g_object_set(text, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
    gtk_tree_view_insert_column_with_attributes(view, -1, "", text, "text", 0, nullptr);
    scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                   GTK_POLICY_ALWAYS);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
    gtk_container_add(GTK_CONTAINER(scroller), GTK_WIDGET(view));
    gtk_widget_set_size_request(scroller, px.w, px.h);
    gtk_fixed_put(GTK_FIXED(fixed), scroller, px.x, px.y);
    style();

    // The handlers keep a plain pointer to this struct, so it must outlive the dialog's widgets.
    g_signal_connect(gtk_tree_view_get_selection(view), "changed",
                     G_CALLBACK(+[](GtkTreeSelection* selection, gpointer data) {
                       auto* self = static_cast<ListShell*>(data);
                       if (self->filling) return;
                       self->window->Select(selectedIndex(selection));
                     }),
                     this);
    g_signal_connect(
        view, "row-activated",
        G_CALLBACK(+[](GtkTreeView*, GtkTreePath* path, GtkTreeViewColumn*, gpointer data) {
          auto* self = static_cast<ListShell*>(data);
          // The path belongs to GTK and is not freed here. The list is flat, so the first index is
          // the line number.
          const gint* indices = gtk_tree_path_get_indices(path);
          if (indices) self->window->Activate(indices[0]);
        }),
        this);
    gtk_widget_show_all(scroller);
    runningList = view;
    fill();
  }

  static int selectedIndex(GtkTreeSelection* selection) {
    GtkTreeModel* model = nullptr;
    GtkTreeIter row;
    if (!gtk_tree_selection_get_selected(selection, &model, &row)) return -1;
    // This path is the caller's to free, and the indices point into it, so the number is read
    // before the free.
    GtkTreePath* path = gtk_tree_model_get_path(model, &row);
    const gint* indices = gtk_tree_path_get_indices(path);
    const int index = indices ? indices[0] : -1;
    gtk_tree_path_free(path);
    return index;
  }
};

}  // namespace

GtkTreeView* FileWindowList() { return runningList; }

// Returns "" on cancel, when GTK cannot start, or when the choice is not a regular file. The shown
// callback runs before gtk_dialog_run because that call blocks until the dialog is answered.
std::string chooseTransferFile(GtkWindow* owner, const std::function<void(GtkDialog*)>& shown) {
  if (!Init()) return "";
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(kTransferFileTitle, owner, GTK_FILE_CHOOSER_ACTION_OPEN, "取消",
                                  GTK_RESPONSE_CANCEL, "打开", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  GtkFileFilter* all = gtk_file_filter_new();
  gtk_file_filter_set_name(all, "所有文件 (*.*)");
  // This pattern also matches names without a dot, despite the label.
  gtk_file_filter_add_pattern(all, "*");
  gtk_file_chooser_add_filter(chooser, all);
  gtk_file_chooser_set_filter(chooser, all);
  std::string chosen;
  if (shown) shown(GTK_DIALOG(dialog));
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* path = gtk_file_chooser_get_filename(chooser)) {
      // Only an existing regular file is a file to send.
      if (g_file_test(path, G_FILE_TEST_IS_REGULAR)) chosen = path;
      g_free(path);
    }
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

void RunFileWindow(GtkWindow* owner, std::shared_ptr<FileSession> session,
                   FileWindowShellOptions options) {
  // The workers only touch what they hold; the group lets this function
  // return only once they are over.
  auto workers = std::make_shared<base::WaitGroup>();
  FileWindowHooks hooks;
  hooks.startWorker = [workers](std::function<void()> job) {
    // Counted before the thread starts; counting inside it could let Wait return before the worker
    // had registered.
    workers->Add();
    std::thread([workers, job = std::move(job)] {
      // A worker's failure must not end the program; the window then
      // simply hears nothing from it.
      try {
        job();
      } catch (const std::exception&) {
      }
      // Reached after a caught exception too, as Wait would otherwise never return.
      workers->Done();
    }).detach();
  };
  // The pickers stand over the file window itself, which is set once it
  // exists.
  auto dialogOf = std::make_shared<const Dialog*>(nullptr);
  // The cell is read when the picker opens, not here, where it still holds null.
  hooks.browseFolder = [dialogOf] { return browseFolder(DialogWindow(*dialogOf)); };
  hooks.chooseFile = [dialogOf] { return chooseTransferFile(DialogWindow(*dialogOf)); };
  hooks.ownerClosed = options.ownerClosed;
  {
    // The inner block ends the window and its list before the wait below. The list is declared
    // second and so is destroyed first, while the window it points to still exists.
    FileWindow window(std::move(session), hooks, std::move(options.receiveDir));
    ListShell list;
    list.window = &window;
    Dialog& dialog = window.Window();
    *dialogOf = &dialog;
    // The model's own tick is kept and runs first, so the list copies lines that already include
    // the newest results.
    auto tick = dialog.tick;
    dialog.tick = [tick, &list] {
      if (tick) tick();
      list.fill();
    };
    ModalRunner runner(owner);
    runner.shown = [&](GtkWidget* dialogWindow) {
      // The list is placed before the caller's callback, which can then find it through
      // FileWindowList.
      list.place(dialogWindow);
      if (options.shown) options.shown(window, dialogWindow);
    };
    runner.Run(dialog);
    runningList = nullptr;
    // Cancels the requests still running, so the wait below does not have to sit out a whole
    // transfer.
    window.Finish();
  }
  workers->Wait();
}

}  // namespace velto::winui::gtk
