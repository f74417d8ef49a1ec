#include "internal/winui/gtk/remote_window_gtk.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <span>
#include <thread>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/unicode_space.h"
#include "internal/discovery/config/paths.h"
#include "internal/protocol/device_id.h"
#include "internal/rtc/controller/controller_session.h"
#include "internal/winui/dialog.h"
#include "internal/winui/gtk/file_window_gtk.h"
#include "internal/winui/gtk/input_clipboard.h"
#include "internal/winui/gtk/modal.h"
#include "internal/winui/gtk/ui.h"

namespace velto::winui::gtk {

namespace {

constexpr int kClientWidth = 1180;
constexpr int kClientHeight = 720;
constexpr int kMinWidth = 720;
constexpr int kMinHeight = 300;

}  // namespace

GtkRemoteWindow::GtkRemoteWindow(GtkWindow* owner)
    : owner_(owner), model_(*this, [](std::function<void()> fn) { Post(std::move(fn)); }) {
  Init();
  RemoteInputHooks hooks;
  hooks.toggleFullScreen = [this] { model_.Activate("fullscreen"); };
  hooks.clipboardFiles = [] { return ReadClipboardFiles(); };
  hooks.pasteRunning = [this] { return model_.PasteRunning(); };
  hooks.pasteFiles = [this](std::vector<std::string> paths) {
    model_.PasteFiles(std::move(paths));
  };
  input_ = RemoteInput(std::move(hooks));

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), "Velto · 正在连接…");
  if (owner_) gtk_window_set_transient_for(GTK_WINDOW(window_), owner_);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  const int dpi = WindowDpi(window_);
  const int scaleFactor = std::max(1, gtk_widget_get_scale_factor(window_));
  gtk_window_set_default_size(GTK_WINDOW(window_), Scale(kClientWidth, dpi) / scaleFactor,
                              Scale(kClientHeight, dpi) / scaleFactor);
  GdkGeometry geometry{};
  geometry.min_width = Scale(kMinWidth, dpi) / scaleFactor;
  geometry.min_height = Scale(kMinHeight, dpi) / scaleFactor;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  RegisterThemedWindow(window_);

  area_ = gtk_drawing_area_new();
  gtk_widget_set_can_focus(area_, TRUE);
  gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                   GDK_POINTER_MOTION_MASK | GDK_SCROLL_MASK | GDK_KEY_PRESS_MASK |
                                   GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK);
  gtk_container_add(GTK_CONTAINER(window_), area_);

  // Notes the user's key presses before the keyboard takes them (it stops
  // the signal there).
  g_signal_connect(window_, "key-press-event", G_CALLBACK(onKeyPress), this);
  // Keys, text and the keyboard grab; the input is pointed at the active
  // tab before each event.
  keyboard_ = std::make_unique<RemoteKeyboard>(window_, input_, [this] { syncSender(); });

  g_signal_connect(area_, "draw", G_CALLBACK(onDraw), this);
  g_signal_connect(area_, "size-allocate",
                   G_CALLBACK(+[](GtkWidget* w, GdkRectangle* a, gpointer self) {
                     auto* me = static_cast<GtkRemoteWindow*>(self);
                     const int s = std::max(1, gtk_widget_get_scale_factor(w));
                     me->model_.Resize(a->width * s, a->height * s);
                   }),
                   this);
  g_signal_connect(area_, "realize", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* me = static_cast<GtkRemoteWindow*>(self);
                     me->updateDpi();
                   }),
                   this);
  g_signal_connect(area_, "button-press-event", G_CALLBACK(onButton), this);
  g_signal_connect(area_, "button-release-event", G_CALLBACK(onButton), this);
  g_signal_connect(area_, "motion-notify-event", G_CALLBACK(onMotion), this);
  g_signal_connect(area_, "scroll-event", G_CALLBACK(onScroll), this);
  g_signal_connect(area_, "grab-broken-event", G_CALLBACK(onGrabBroken), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
  g_signal_connect(window_, "notify::scale-factor",
                   G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                     static_cast<GtkRemoteWindow*>(self)->updateDpi();
                   }),
                   this);
  // Disconnected in the destructor.
  g_signal_connect(gtk_settings_get_default(), "notify::gtk-xft-dpi",
                   G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                     static_cast<GtkRemoteWindow*>(self)->updateDpi();
                   }),
                   this);
  updateDpi();
}

GtkRemoteWindow::~GtkRemoteWindow() {
  if (!destroyed_) gtk_widget_destroy(window_);
  g_signal_handlers_disconnect_by_data(gtk_settings_get_default(), this);
}

int GtkRemoteWindow::scale() const { return std::max(1, gtk_widget_get_scale_factor(area_)); }

void GtkRemoteWindow::updateDpi() {
  if (destroyed_) return;
  const int dpi = WindowDpi(window_);
  if (!fonts_ || fonts_->Dpi() != dpi) fonts_ = std::make_unique<FontSet>(dpi);
  model_.SetDpi(dpi);
}

void GtkRemoteWindow::Close() {
  if (!destroyed_) gtk_widget_destroy(window_);
}

std::shared_ptr<RemoteTab> GtkRemoteWindow::activeTab() const {
  for (const auto& tab : model_.Tabs()) {
    if (tab.get() == model_.Active()) return tab;
  }
  return nullptr;
}

void GtkRemoteWindow::syncSender() {
  std::shared_ptr<RemoteTab> tab = activeTab();
  if (tab == senderTab_.lock() && hasSender_ == (tab != nullptr)) return;
  senderTab_ = tab;
  hasSender_ = tab != nullptr;
  if (!tab) {
    input_.SwitchSender(nullptr);
    return;
  }
  input_.SwitchSender([weak = std::weak_ptr<RemoteTab>(tab)](const InputMessage& message) {
    auto t = weak.lock();
    if (!t || t->closed || !t->session) return base::Error::New("no session");
    return DeliverInput(*t->session, message);
  });
}

std::optional<PicturePoint> GtkRemoteWindow::pictureAt(int x, int y) const {
  return RemotePosition(model_.PictureFit(), x, y, input_.ButtonHeld());
}

ScaledPicture::~ScaledPicture() { Reset(); }

void ScaledPicture::Reset() {
  if (surface_) cairo_surface_destroy(surface_);
  surface_ = nullptr;
  width_ = 0;
  height_ = 0;
  ready_ = false;
}

namespace {

// The pixels [first, end) of a scaled axis that bilinear filtering computes
// from source pixels [from, from + length) at scale: each one blends the two
// source pixels nearest to its centre, so one more source pixel on each side
// is enough, at any scale.
std::pair<int, int> scaledSpan(int from, int length, double scale, int limit) {
  const int first = static_cast<int>(std::floor((from - 1) * scale));
  const int end = static_cast<int>(std::ceil((from + length + 1) * scale));
  return {std::clamp(first, 0, limit), std::clamp(end, 0, limit)};
}

}  // namespace

bool ScaledPicture::Update(const RemoteSession& session, int width, int height, bool whole,
                           cairo_region_t* damage) {
  scaled_ = false;
  scaleMs_ = 0;
  if (width <= 0 || height <= 0) return false;
  if (!surface_ || width_ != width || height_ != height) {
    Reset();
    surface_ = target_ ? gdk_window_create_similar_image_surface(target_, CAIRO_FORMAT_RGB24, width,
                                                                 height, 1)
                       : cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(surface_);
      surface_ = nullptr;
      return false;
    }
    width_ = width;
    height_ = height;
  }
  const bool all = whole || !ready_;
  // Until the new picture is in, the surface shows nothing worth drawing.
  if (all) ready_ = false;
  session.ReadFrameChanges(
      all ? 0 : seq_, [&](const std::uint8_t* bgra, int w, int h, std::uint64_t seq,
                          std::span<const rtc::CanvasRect> changed, bool unknown) {
        if (!bgra || w <= 0 || h <= 0) return;
        if (!all && seq == seq_ && w == sourceW_ && h == sourceH_) return;
        const auto start = std::chrono::steady_clock::now();
        const bool everything = all || unknown || w != sourceW_ || h != sourceH_;
        const double sx = static_cast<double>(width_) / w;
        const double sy = static_cast<double>(height_) / h;
        cairo_region_t* area = cairo_region_create();
        if (everything) {
          const cairo_rectangle_int_t full{0, 0, width_, height_};
          cairo_region_union_rectangle(area, &full);
        } else {
          for (const rtc::CanvasRect& r : changed) {
            const auto [x0, x1] = scaledSpan(r.x, r.w, sx, width_);
            const auto [y0, y1] = scaledSpan(r.y, r.h, sy, height_);
            if (x1 <= x0 || y1 <= y0) continue;
            const cairo_rectangle_int_t box{x0, y0, x1 - x0, y1 - y0};
            cairo_region_union_rectangle(area, &box);
          }
        }
        ready_ = false;
        // The session's picture is read in place, under its read lock, and
        // drawn straight into the surface that holds it at its size on the
        // screen: the only copy a frame costs here.
        cairo_surface_t* source = cairo_image_surface_create_for_data(
            const_cast<unsigned char*>(bgra), CAIRO_FORMAT_RGB24, w, h, w * 4);
        cairo_t* c = cairo_create(surface_);
        for (int i = 0, n = cairo_region_num_rectangles(area); i < n; ++i) {
          cairo_rectangle_int_t box;
          cairo_region_get_rectangle(area, i, &box);
          cairo_rectangle(c, box.x, box.y, box.width, box.height);
        }
        cairo_clip(c);
        cairo_set_operator(c, CAIRO_OPERATOR_SOURCE);
        if (w != width_ || h != height_) cairo_scale(c, sx, sy);
        cairo_set_source_surface(c, source, 0, 0);
        // Bilinear filtering: a box filter ("good") looks a little smoother
        // below half size but costs about fifteen times as much per 1080p frame,
        // which the frame rate cannot afford.
        cairo_pattern_set_filter(cairo_get_source(c), (w == width_ && h == height_)
                                                          ? CAIRO_FILTER_NEAREST
                                                          : CAIRO_FILTER_BILINEAR);
        // The last row and column keep their colour instead of blending with
        // nothing.
        cairo_pattern_set_extend(cairo_get_source(c), CAIRO_EXTEND_PAD);
        cairo_paint(c);
        const bool ok = cairo_status(c) == CAIRO_STATUS_SUCCESS;
        cairo_destroy(c);
        cairo_surface_flush(surface_);
        cairo_surface_destroy(source);
        if (ok) {
          ready_ = true;
          seq_ = seq;
          sourceW_ = w;
          sourceH_ = h;
          if (damage) cairo_region_union(damage, area);
          scaled_ = true;
          scaleMs_ =
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count();
        }
        cairo_region_destroy(area);
      });
  return ready_;
}

gboolean GtkRemoteWindow::onDraw(GtkWidget*, cairo_t* cr, gpointer self) {
  auto* me = static_cast<GtkRemoteWindow*>(self);
  const auto start = std::chrono::steady_clock::now();
  me->syncSender();
  const int s = me->scale();
  // The window pixels being drawn, so that picture changes found now
  // outside them are drawn next.
  cairo_rectangle_list_t* clip = cairo_copy_clip_rectangle_list(cr);
  if (clip->status == CAIRO_STATUS_SUCCESS) {
    me->drawing_ = cairo_region_create();
    for (int i = 0; i < clip->num_rectangles; ++i) {
      const cairo_rectangle_t& r = clip->rectangles[i];
      const cairo_rectangle_int_t box{
          static_cast<int>(std::floor(r.x * s)), static_cast<int>(std::floor(r.y * s)),
          static_cast<int>(std::ceil(r.width * s)), static_cast<int>(std::ceil(r.height * s))};
      cairo_region_union_rectangle(me->drawing_, &box);
    }
  }
  cairo_rectangle_list_destroy(clip);
  cairo_save(cr);
  cairo_scale(cr, 1.0 / s, 1.0 / s);
  auto drawPicture = [me, cr](RemoteSession& session, const Rect& fit) {
    return me->drawPicture(cr, session, fit);
  };
  // A new frame repaints only the picture's rectangle: then the rest of the
  // window need not be drawn at all.
  double x1, y1, x2, y2;
  cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
  const Rect fit = me->model_.PictureFit();
  const bool onlyPicture =
      fit.w > 0 && x1 >= fit.x && y1 >= fit.y && x2 <= fit.x + fit.w && y2 <= fit.y + fit.h;
  if (!onlyPicture || !me->model_.PaintPicture(drawPicture)) {
    CairoCanvas canvas(cr, *me->fonts_);
    me->model_.Paint(canvas, drawPicture);
  }
  cairo_restore(cr);
  if (me->drawing_) cairo_region_destroy(me->drawing_);
  me->drawing_ = nullptr;
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  ++me->stats_.paints;
  me->stats_.paintMsTotal += ms;
  me->stats_.paintMsMax = std::max(me->stats_.paintMsMax, ms);
  return TRUE;
}

bool GtkRemoteWindow::updatePicture(RemoteSession& session, const Rect& fit,
                                    cairo_region_t* damage) {
  const std::shared_ptr<RemoteTab> active = activeTab();
  if (!active) return false;
  cairo_region_t* changed = cairo_region_create();
  picture_.SetTarget(gtk_widget_get_window(area_));
  const bool ok = picture_.Update(session, fit.w, fit.h, pictureTab_.lock() != active, changed);
  if (ok) {
    pictureTab_ = active;
  } else {
    pictureTab_.reset();
  }
  if (picture_.Scaled()) {
    ++stats_.stretches;
    stats_.stretchMsTotal += picture_.ScaleMs();
    stats_.stretchMsMax = std::max(stats_.stretchMsMax, picture_.ScaleMs());
  }
  if (damage) {
    cairo_region_translate(changed, fit.x, fit.y);
    cairo_region_union(damage, changed);
  }
  cairo_region_destroy(changed);
  return ok;
}

bool GtkRemoteWindow::drawPicture(cairo_t* cr, RemoteSession& session, const Rect& fit) {
  cairo_region_t* late = cairo_region_create();
  const bool ok = updatePicture(session, fit, late);
  // Tiles that came after this draw was asked for may have changed pixels
  // outside what it draws: those are drawn next.
  if (drawing_) cairo_region_subtract(late, drawing_);
  if (!cairo_region_is_empty(late)) queueDraw(late);
  cairo_region_destroy(late);
  cairo_surface_t* surface = picture_.Surface();
  if (!ok || !surface) return false;
  cairo_set_source_surface(cr, surface, fit.x, fit.y);
  cairo_rectangle(cr, fit.x, fit.y, fit.w, fit.h);
  cairo_fill(cr);
  return true;
}

void GtkRemoteWindow::queueDraw(const cairo_region_t* pixels) {
  if (destroyed_) return;
  const int s = scale();
  for (int i = 0, n = cairo_region_num_rectangles(pixels); i < n; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(pixels, i, &r);
    // Whole logical pixels that cover the rectangle.
    const int x = r.x / s;
    const int y = r.y / s;
    gtk_widget_queue_draw_area(area_, x, y, (r.x + r.width + s - 1) / s - x,
                               (r.y + r.height + s - 1) / s - y);
  }
}

gboolean GtkRemoteWindow::onButton(GtkWidget* widget, GdkEventButton* event, gpointer self) {
  auto* me = static_cast<GtkRemoteWindow*>(self);
  // GTK reports a double click as two presses plus a summary: the presses
  // are enough.
  if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return TRUE;
  me->syncSender();
  const int s = me->scale();
  const int x = static_cast<int>(event->x * s);
  const int y = static_cast<int>(event->y * s);
  const bool down = event->type == GDK_BUTTON_PRESS;
  if (down && event->button == 1 && !me->input_.ButtonHeld()) {
    gtk_widget_grab_focus(widget);
    if (me->model_.PointerPress(x, y, false)) {
      me->syncSender();
      return TRUE;
    }
  }
  MouseButton button;
  switch (event->button) {
    case 1:
      button = MouseButton::Left;
      break;
    case 2:
      button = MouseButton::Middle;
      break;
    case 3:
      button = MouseButton::Right;
      break;
    default:
      return TRUE;  // side buttons stay local
  }
  const std::optional<PicturePoint> at = me->pictureAt(x, y);
  if (down && at) me->model_.NoteUserInput();
  me->input_.PointerButton(button, down, at);
  return TRUE;
}

gboolean GtkRemoteWindow::onKeyPress(GtkWidget*, GdkEventKey*, gpointer self) {
  static_cast<GtkRemoteWindow*>(self)->model_.NoteUserInput();
  return FALSE;
}

gboolean GtkRemoteWindow::onMotion(GtkWidget*, GdkEventMotion* event, gpointer self) {
  auto* me = static_cast<GtkRemoteWindow*>(self);
  me->syncSender();
  const int s = me->scale();
  me->input_.PointerMove(
      me->pictureAt(static_cast<int>(event->x * s), static_cast<int>(event->y * s)));
  return TRUE;
}

gboolean GtkRemoteWindow::onScroll(GtkWidget*, GdkEventScroll* event, gpointer self) {
  auto* me = static_cast<GtkRemoteWindow*>(self);
  me->syncSender();
  const int s = me->scale();
  const int x = static_cast<int>(event->x * s);
  const int y = static_cast<int>(event->y * s);
  const auto [dx, dy] = me->wheel_.Add(event);
  if (dy != 0 && me->model_.Wheel(x, y, static_cast<int>(dy), me->input_.ButtonHeld())) {
    return TRUE;
  }
  if (dx != 0 || dy != 0) me->input_.PointerWheel(me->pictureAt(x, y), dx, dy);
  return TRUE;
}

gboolean GtkRemoteWindow::onGrabBroken(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkRemoteWindow*>(self)->input_.PointerCaptureLost();
  return FALSE;
}

gboolean GtkRemoteWindow::onDelete(GtkWidget*, GdkEvent*, gpointer) {
  return FALSE;  // closing destroys the window, which stops every tab
}

void GtkRemoteWindow::onDestroy(GtkWidget*, gpointer self) {
  auto* me = static_cast<GtkRemoteWindow*>(self);
  if (me->destroyed_) return;
  me->destroyed_ = true;
  if (me->progressTimer_) g_source_remove(me->progressTimer_);
  me->progressTimer_ = 0;
  me->model_.Destroyed();
  me->input_.SwitchSender(nullptr);
  me->senderTab_.reset();
  me->hasSender_ = false;
  me->picture_.Reset();
  me->pictureTab_.reset();
}

gboolean GtkRemoteWindow::onProgressTick(gpointer self) {
  static_cast<GtkRemoteWindow*>(self)->model_.ProgressTimer();
  return G_SOURCE_CONTINUE;
}

void GtkRemoteWindow::Invalidate() {
  if (!destroyed_) gtk_widget_queue_draw(area_);
}

void GtkRemoteWindow::InvalidatePicture(const Rect& fit) {
  if (destroyed_) return;
  // The new frame is scaled into place now, so that only the pixels it
  // changed are drawn and sent to the X server.
  cairo_region_t* changed = cairo_region_create();
  const std::shared_ptr<RemoteTab> tab = activeTab();
  if (!tab || !tab->session || fit.w <= 0 || fit.h <= 0 ||
      !updatePicture(*tab->session, fit, changed) || cairo_region_is_empty(changed)) {
    // Nothing new to show here, or no picture: a draw of the whole picture
    // still comes, which also lets the next frame ask for a repaint.
    const cairo_rectangle_int_t whole{fit.x, fit.y, fit.w, fit.h};
    cairo_region_union_rectangle(changed, &whole);
  }
  queueDraw(changed);
  cairo_region_destroy(changed);
}

void GtkRemoteWindow::SetTitle(const std::string& title) {
  if (destroyed_) return;
  // The title holds the peer's device ID and status texts: only valid UTF-8
  // may reach the window manager.
  const std::string clean = WithoutNul(title);
  gchar* valid = g_utf8_make_valid(clean.data(), static_cast<gssize>(clean.size()));
  gtk_window_set_title(GTK_WINDOW(window_), valid);
  g_free(valid);
}

void GtkRemoteWindow::ShowWindow() {
  if (destroyed_) return;
  gtk_widget_show_all(window_);
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
  gtk_widget_grab_focus(area_);
}

void GtkRemoteWindow::Minimize() {
  if (!destroyed_) gtk_window_iconify(GTK_WINDOW(window_));
}

void GtkRemoteWindow::FocusOwner() {
  if (owner_) gtk_window_present(owner_);
}

void GtkRemoteWindow::ToggleFullscreen() {
  if (destroyed_) return;
  fullscreen_ = !fullscreen_;
  if (fullscreen_) {
    gtk_window_fullscreen(GTK_WINDOW(window_));
  } else {
    gtk_window_unfullscreen(GTK_WINDOW(window_));
  }
}

void GtkRemoteWindow::DestroyWindow() { Close(); }

base::Result<std::string> GtkRemoteWindow::ReadClipboardText() {
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (!text) return base::Error::New("clipboard holds no text");
  std::string out(text);
  g_free(text);
  return out;
}

void GtkRemoteWindow::WriteClipboardText(const std::string& text) {
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(),
                         static_cast<gint>(text.size()));
}

bool GtkRemoteWindow::HasKeyboardFocus() const {
  return !destroyed_ && keyboard_->HasSystemFocus();
}

void GtkRemoteWindow::SetProgressTimer(bool running) {
  if (progressTimer_) g_source_remove(progressTimer_);
  progressTimer_ = running && !destroyed_ ? g_timeout_add(250, onProgressTick, this) : 0;
}

void GtkRemoteWindow::ReleaseMouseCapture() { input_.PointerCaptureLost(); }

void GtkRemoteWindow::ReleaseInput() {
  input_.ReleaseInput();
  keyboard_->Reset();
}

void GtkRemoteWindow::OpenFileTransfer(RemoteTab& tab) {
  if (destroyed_ || tab.closed || !tab.session) return;
  std::shared_ptr<FileSession> files = tab.session->Files();
  if (!files) return;
  FileWindowShellOptions options;
  options.receiveDir = fileTransferDir ? fileTransferDir() : "";
  if (options.receiveDir.empty()) options.receiveDir = discovery::DefaultFileTransferDir();
  // The window may be destroyed, and this object with it, while the file
  // window runs: its end is watched through a flag of its own.
  auto gone = std::make_shared<bool>(false);
  const gulong watch = g_signal_connect_data(
      window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer flag) {
        *static_cast<std::shared_ptr<bool>*>(flag)->get() = true;
      }),
      new std::shared_ptr<bool>(gone),
      +[](gpointer flag, GClosure*) { delete static_cast<std::shared_ptr<bool>*>(flag); },
      GConnectFlags(0));
  std::weak_ptr<RemoteTab> weakTab = activeTab();
  options.ownerClosed = [gone, weakTab] {
    std::shared_ptr<RemoteTab> held = weakTab.lock();
    return *gone || !held || held->closed;
  };
  RunFileWindow(GTK_WINDOW(window_), std::move(files), std::move(options));
  if (!*gone) g_signal_handler_disconnect(window_, watch);
}

namespace {

constexpr int kLocalAPIPort = 19384;

constexpr const char* kPINRequired = "请输入 6 位数字连接密码";

bool ValidPIN(std::string_view pin) {
  return pin.size() == 6 &&
         std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "host", "host:port" or a full http:// address of a host's local API.
std::string LocalAPIAddress(const std::string& target) {
  if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) return target;
  const bool bracketed = !target.empty() && target.front() == '[';
  const size_t colon = target.rfind(':');
  const bool hasPort = bracketed ? target.find("]:") != std::string::npos
                                 : colon != std::string::npos && target.find(':') == colon;
  if (hasPort) return "http://" + target;
  if (!bracketed && target.find(':') != std::string::npos) {
    return "http://[" + target + "]:" + std::to_string(kLocalAPIPort);
  }
  return "http://" + target + ":" + std::to_string(kLocalAPIPort);
}

}  // namespace

int RunRemoteWindow(const std::string& target, std::string pin, RemoteWindowOptions options,
                    std::string* why) {
  auto fail = [why](std::string reason) {
    if (why) *why = std::move(reason);
    return 1;
  };
  if (!Init()) return fail("no display");
  if (protocol::IsDeviceID(target) && options.signalingAddress.empty()) {
    return fail("请先设置信令服务器，或使用局域网 IP");
  }
  if (pin.empty()) {
    ModalRunner runner;
    auto typed =
        PromptText(runner, "连接 " + target, "连接密码", "", true, [](const std::string& text) {
          return ValidPIN(base::TrimSpace(text)) ? base::Error() : base::Error::New(kPINRequired);
        });
    if (!typed) return fail("cancelled");
    pin = std::string(base::TrimSpace(*typed));
  }
  if (!ValidPIN(pin)) return fail(kPINRequired);

  GtkRemoteWindow window;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  window.Model().onClosed = [loop] { g_main_loop_quit(loop); };
  auto [ctx, cancel] = base::WithCancel(base::Context());
  RemoteTab* tab = window.Model().AddTab(target, "", cancel);
  rtc::ControllerCallbacks callbacks = window.Model().Callbacks(tab);
  std::string failure;
  std::thread connector([&, ctx = ctx, callbacks] {
    auto session =
        protocol::IsDeviceID(target)
            ? rtc::ConnectSignal(ctx, options.signalingAddress, target, pin, callbacks,
                                 options.rtcOptions)
            : rtc::ConnectDirect(ctx, LocalAPIAddress(target), pin, callbacks, options.rtcOptions);
    std::shared_ptr<rtc::ControllerSession> shared;
    base::Error err;
    if (session.ok()) {
      shared = std::move(session).value();
    } else {
      err = session.error();
    }
    Post([&window, tab, shared, err, &failure]() mutable {
      if (window.Destroyed()) {
        if (shared) (void)shared->Close();
        return;
      }
      if (err) {
        failure = err.Message();
        window.Model().CloseTab(tab);
        return;
      }
      window.Model().AttachSession(tab, WrapSession(shared));
    });
  });
  if (options.opened) options.opened(window);
  if (!window.Destroyed()) RunNested(loop);
  cancel();
  connector.join();
  window.Close();
  // Closures the connector posted after the loop ended: let them see the
  // window gone.
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  window.Model().CloseDone().Wait();
  g_main_loop_unref(loop);
  if (!failure.empty()) return fail(failure);
  return 0;
}

}  // namespace velto::winui::gtk
