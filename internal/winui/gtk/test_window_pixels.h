// Test-only: the private X server GTK draws on, a window's pixels as the X
// server holds them, compared with a theme's colours, and the GTK loop run
// until something shows.
#pragma once

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "internal/testutil/xvfb.h"
#include "internal/winui/gtk/ui.h"
#include "internal/winui/theme.h"

namespace velto::winui::gtk::testing {

// The display GTK runs on, 1280×800: one per test program, since GTK opens
// its display once; null when none could be started.
inline testutil::XvfbServer* UIDisplay() {
  static std::unique_ptr<testutil::XvfbServer> server = [] {
    auto s = testutil::XvfbServer::Start(1280, 800);
    if (s) {
      setenv("DISPLAY", s->display().c_str(), 1);
      // GTK's file chooser keeps settings; a test has no session bus.
      setenv("GSETTINGS_BACKEND", "memory", 1);
      if (!Init()) s.reset();
    }
    return s;
  }();
  return server.get();
}

struct Pixel {
  int r, g, b;
};

class Shot {
 public:
  explicit Shot(GtkWidget* window) {
    GdkWindow* w = gtk_widget_get_window(window);
    if (w) {
      pixbuf_ =
          gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
    }
  }
  ~Shot() {
    if (pixbuf_) g_object_unref(pixbuf_);
  }
  Shot(const Shot&) = delete;
  Shot& operator=(const Shot&) = delete;

  bool ok() const { return pixbuf_ != nullptr; }
  int width() const { return gdk_pixbuf_get_width(pixbuf_); }
  int height() const { return gdk_pixbuf_get_height(pixbuf_); }
  Pixel at(int x, int y) const {
    const guchar* p = gdk_pixbuf_get_pixels(pixbuf_) + y * gdk_pixbuf_get_rowstride(pixbuf_) +
                      x * gdk_pixbuf_get_n_channels(pixbuf_);
    return {p[0], p[1], p[2]};
  }
  // For a person to look at: saved when VELTO_TEST_SCREENSHOTS names a folder.
  void Keep(const std::string& name) const {
    const char* dir = std::getenv("VELTO_TEST_SCREENSHOTS");
    if (dir && *dir)
      gdk_pixbuf_save(pixbuf_, (std::string(dir) + "/" + name).c_str(), "png", nullptr, nullptr);
  }

 private:
  GdkPixbuf* pixbuf_ = nullptr;
};

inline ::testing::AssertionResult Near(Pixel p, Color want, int tolerance = 0) {
  const int r = (want >> 16) & 0xFF, g = (want >> 8) & 0xFF, b = want & 0xFF;
  if (std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance &&
      std::abs(p.b - b) <= tolerance) {
    return ::testing::AssertionSuccess();
  }
  char text[96];
  std::snprintf(text, sizeof text, "pixel %02X%02X%02X, want %06X", p.r, p.g, p.b, want);
  return ::testing::AssertionFailure() << text;
}

// Runs the loop until done() or the patience of a loaded machine is over.
inline bool SpinUntil(const std::function<bool()>& done,
                      std::chrono::seconds patience = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

}  // namespace velto::winui::gtk::testing
