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
#include <string_view>
#include <vector>

#include "internal/rtc/transport/options.h"
#include "internal/winui/gtk/cairo_canvas.h"
#include "internal/winui/gtk/input_keyboard.h"
#include "internal/winui/input/remote_input.h"
#include "internal/winui/remote_window.h"

namespace velto::winui::gtk {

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
  void SetProgressTimer(bool running) override;
  void ReleaseMouseCapture() override;
  void ReleaseInput() override;
  void OpenFileTransfer(RemoteTab& tab) override;

 private:
  static gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer self);
  static gboolean onConfigure(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean onButton(GtkWidget* widget, GdkEventButton* event, gpointer self);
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
  bool drawPicture(cairo_t* cr, RemoteSession& session, const Rect& fit);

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

  // The picture scaled to its place on the screen, and what it shows.
  cairo_surface_t* picture_ = nullptr;
  int pictureW_ = 0;
  int pictureH_ = 0;
  std::uint64_t pictureSeq_ = 0;
  std::weak_ptr<RemoteTab> pictureTab_;
  PaintStats stats_;
};

struct RemoteWindowOptions {
  // The rendezvous server's address, for device IDs.
  std::string signalingAddress;
  std::vector<rtc::Option> rtcOptions;
  // Called on the UI thread once the window exists (tools and tests).
  std::function<void(GtkRemoteWindow& window)> opened;
  // Called on the UI thread when the connection attempt fails (a rejected
  // PIN among others: rtc::IsPINRejected).
  std::function<void(const base::Error& err)> failed;
};

// The reason RunRemoteWindow gives when the user cancelled the PIN prompt.
inline constexpr std::string_view kPINPromptCancelled = "cancelled";

// Opens the remote window with one tab for target (a LAN address
// "host[:port]", an "http://host:port" address, or a nine-digit device ID)
// and runs the UI until the window is closed. An empty PIN is asked for
// first. Returns 0 after a session, 1 when the PIN prompt was cancelled or
// the connection failed (with the reason in *why).
int RunRemoteWindow(const std::string& target, std::string pin, RemoteWindowOptions options,
                    std::string* why = nullptr);

}  // namespace velto::winui::gtk
