// The remote window on GTK: one top-level window with one drawing area that
// the portable RemoteWindow paints, the remote picture drawn from the
// session's BGRA copy through one cached cairo surface, and the window's
// pointer, key, text and focus events handed to the input translation.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/rtc/transport/options.h"
#include "internal/winui/gtk/cairo_canvas.h"
#include "internal/winui/gtk/input_keyboard.h"
#include "internal/winui/input/remote_input.h"
#include "internal/winui/remote_window.h"

namespace velto::winui::gtk {

// The remote picture scaled to its size on the screen, kept between paints in
// one image surface. A new frame rescales only the rectangles its tiles
// changed (with the pixels around them that bilinear filtering reads), read
// in place under the session's read lock; the whole picture is rescaled when
// the size on the screen or the picture's size changes, or when asked to.
class ScaledPicture {
 public:
  ScaledPicture() = default;
  ~ScaledPicture();
  ScaledPicture(const ScaledPicture&) = delete;
  ScaledPicture& operator=(const ScaledPicture&) = delete;

  // Brings the surface to width x height and to session's latest picture;
  // whole: rescale everything (the picture of another session). The pixels
  // of the surface that changed are added to damage when it is given. False
  // when there is nothing to show: no picture yet, or no memory for the
  // surface.
  bool Update(const RemoteSession& session, int width, int height, bool whole,
              cairo_region_t* damage = nullptr);
  // The surface (width x height, RGB24); null before a successful Update.
  cairo_surface_t* Surface() const { return ready_ ? surface_ : nullptr; }
  // Drops the surface; the next Update rescales the whole picture.
  void Reset();
  // The window the surface is drawn on (null: none yet). A surface made for
  // it shares its memory with the X server where the server offers that,
  // so that drawing the picture sends no pixels through the socket.
  void SetTarget(GdkWindow* window) {
    if (window != target_) Reset();
    target_ = window;
  }

  // The cost of the last Update's scaling: whether it scaled anything, and
  // how long that took.
  bool Scaled() const { return scaled_; }
  double ScaleMs() const { return scaleMs_; }

 private:
  cairo_surface_t* surface_ = nullptr;
  GdkWindow* target_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  bool ready_ = false;
  // The picture that the surface shows: its size and sequence number.
  int sourceW_ = 0;
  int sourceH_ = 0;
  std::uint64_t seq_ = 0;
  bool scaled_ = false;
  double scaleMs_ = 0;
};

class GtkRemoteWindow final : public RemoteWindowHost {
 public:
  // owner (the launcher) may be null. The window stays hidden until the
  // first session is attached.
  explicit GtkRemoteWindow(GtkWindow* owner = nullptr);
  ~GtkRemoteWindow() override;
  GtkRemoteWindow(const GtkRemoteWindow&) = delete;
  GtkRemoteWindow& operator=(const GtkRemoteWindow&) = delete;

  RemoteWindow& Model() { return model_; }
  GtkWidget* Widget() const { return window_; }
  GtkWidget* DrawingArea() const { return area_; }
  // Destroys the window unless it is already gone.
  void Close();
  bool Destroyed() const { return destroyed_; }

  // Where painting time goes, for benchmarks: whole paints, and the
  // stretches of a new picture into the cached surface within them.
  struct PaintStats {
    std::uint64_t paints = 0;
    double paintMsTotal = 0;
    double paintMsMax = 0;
    std::uint64_t stretches = 0;
    double stretchMsTotal = 0;
    double stretchMsMax = 0;
  };
  const PaintStats& Stats() const { return stats_; }

  // The configured folder for received files, read when the file transfer
  // window opens; empty (or giving "") for the default folder.
  std::function<std::string()> fileTransferDir;

  // RemoteWindowHost.
  void Invalidate() override;
  void InvalidatePicture(const Rect& fit) override;
  void SetTitle(const std::string& title) override;
  void ShowWindow() override;
  void Minimize() override;
  void FocusOwner() override;
  void ToggleFullscreen() override;
  void DestroyWindow() override;
  base::Result<std::string> ReadClipboardText() override;
  void WriteClipboardText(const std::string& text) override;
  bool HasKeyboardFocus() const override;
  void SetProgressTimer(bool running) override;
  void ReleaseMouseCapture() override;
  void ReleaseInput() override;
  void OpenFileTransfer(RemoteTab& tab) override;

 private:
  static gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer self);
  static gboolean onConfigure(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean onButton(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean onKeyPress(GtkWidget* widget, GdkEventKey* event, gpointer self);
  static gboolean onMotion(GtkWidget* widget, GdkEventMotion* event, gpointer self);
  static gboolean onScroll(GtkWidget* widget, GdkEventScroll* event, gpointer self);
  static gboolean onGrabBroken(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean onDelete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void onDestroy(GtkWidget* widget, gpointer self);
  static gboolean onProgressTick(gpointer self);

  int scale() const;
  void updateDpi();
  std::shared_ptr<RemoteTab> activeTab() const;
  // Points the input at the active tab's session.
  void syncSender();
  std::optional<PicturePoint> pictureAt(int x, int y) const;
  // Brings the cached picture up to date for the active tab; its changed
  // pixels (window pixels) are added to damage when given.
  bool updatePicture(RemoteSession& session, const Rect& fit, cairo_region_t* damage);
  bool drawPicture(cairo_t* cr, RemoteSession& session, const Rect& fit);
  // Queues a redraw of a region of window pixels.
  void queueDraw(const cairo_region_t* pixels);

  GtkWindow* owner_;
  GtkWidget* window_ = nullptr;
  GtkWidget* area_ = nullptr;
  RemoteWindow model_;
  RemoteInput input_;
  std::unique_ptr<RemoteKeyboard> keyboard_;
  WheelAccumulator wheel_;
  std::unique_ptr<FontSet> fonts_;
  // Tabs by weak reference: a new tab may take a closed one's address.
  std::weak_ptr<RemoteTab> senderTab_;
  bool hasSender_ = false;
  bool fullscreen_ = false;
  bool destroyed_ = false;
  guint progressTimer_ = 0;

  // The picture scaled to its place on the screen, and whose it is.
  ScaledPicture picture_;
  std::weak_ptr<RemoteTab> pictureTab_;
  // While drawing: the window pixels being drawn.
  cairo_region_t* drawing_ = nullptr;
  PaintStats stats_;
};

struct RemoteWindowOptions {
  // The rendezvous server's address, for device IDs.
  std::string signalingAddress;
  std::vector<rtc::Option> rtcOptions;
  // Called on the UI thread once the window exists (tools and tests).
  std::function<void(GtkRemoteWindow& window)> opened;
};

// Opens the remote window with one tab for target (a LAN address
// "host[:port]", an "http://host:port" address, or a nine-digit device ID)
// and runs the UI until the window is closed. An empty PIN is asked for
// first. Returns 0 after a session, 1 when the PIN prompt was cancelled or
// the connection failed (with the reason in *why).
int RunRemoteWindow(const std::string& target, std::string pin, RemoteWindowOptions options,
                    std::string* why = nullptr);

}  // namespace velto::winui::gtk
