#include "internal/capture/x11/damage_watch.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/capture/x11/error_trap.h"

namespace velto::capture::x11 {

namespace {

// Called by Xlib instead of exit() when the connection breaks; the watch's
// thread then sees the flag and ends.
void onConnectionLost(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

bool touches(const XRectangle& r, const base::Rect& area) {
  const int left = r.x, top = r.y, right = r.x + r.width, bottom = r.y + r.height;
  return left < area.Right && area.Left < right && top < area.Bottom && area.Top < bottom;
}

// The server tells us once that the root window became damaged (the
// "non-empty" report level); taking the damaged region away re-arms that.
// So however busy the screen, there is one event and one round trip per
// look, never one per drawing request.
class DamageWatch final : public ChangeWatch {
 public:
  DamageWatch(Display* display, int eventBase, ChangeCallback changed, int wakeRead, int wakeWrite)
      : display_(display),
        trap_(display),
        eventBase_(eventBase),
        changed_(std::move(changed)),
        wakeRead_(wakeRead),
        wakeWrite_(wakeWrite) {
    XSetIOErrorExitHandler(display_, onConnectionLost, &broken_);
    Window root = DefaultRootWindow(display_);
    damage_ = XDamageCreate(display_, root, XDamageReportNonEmpty);
    parts_ = XFixesCreateRegion(display_, nullptr, 0);
    XFlush(display_);
    thread_ = std::thread([this] { run(); });
  }

  ~DamageWatch() override {
    stopping_ = true;
    char byte = 1;
    while (write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    close(wakeRead_);
    close(wakeWrite_);
    // Xlib can wait forever closing a connection whose I/O failed; such a
    // connection is left as it is.
    if (broken_) return;
    XFixesDestroyRegion(display_, parts_);
    XDamageDestroy(display_, damage_);
    trap_.Sync();
    XCloseDisplay(display_);
  }

  void SetArea(const base::Rect& area) override {
    std::lock_guard lock(mu_);
    area_ = area;
  }

 private:
  void run() {
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    while (!stopping_ && !broken_) {
      bool damaged = false;
      while (!broken_ && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == eventBase_ + XDamageNotify) damaged = true;
      }
      if (broken_) break;
      if (damaged) {
        if (takeDamage()) changed_();
        // Its round trip may have queued events that poll cannot see.
        continue;
      }
      if (stopping_) break;
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[0].revents & (POLLERR | POLLHUP)) break;  // the server went away
    }
  }

  // Takes the damaged region (re-arming the report) and tells whether it
  // touches the watched area.
  bool takeDamage() {
    XDamageSubtract(display_, damage_, None, parts_);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(display_, parts_, &count);
    std::optional<base::Rect> area;
    {
      std::lock_guard lock(mu_);
      area = area_;
    }
    bool hit = false;
    for (int i = 0; i < count && !hit; ++i) hit = !area || touches(rects[i], *area);
    if (rects) XFree(rects);
    return hit;
  }

  Display* display_;
  ErrorTrap trap_;
  int eventBase_;
  ChangeCallback changed_;
  int wakeRead_;
  int wakeWrite_;
  Damage damage_ = 0;
  XserverRegion parts_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> broken_{false};
  std::mutex mu_;
  std::optional<base::Rect> area_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<ChangeWatch> WatchDamage(const std::string& display, ChangeCallback changed) {
  Display* connection = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!connection) return nullptr;
  int eventBase = 0, errorBase = 0, major = 1, minor = 1;
  if (!XDamageQueryExtension(connection, &eventBase, &errorBase) ||
      !XDamageQueryVersion(connection, &major, &minor) ||
      !XFixesQueryExtension(connection, &eventBase, &errorBase) ||
      !XFixesQueryVersion(connection, &major, &minor) || major < 2) {
    XCloseDisplay(connection);
    return nullptr;
  }
  // XFixesQueryExtension overwrote the event base; DAMAGE's is the one used.
  XDamageQueryExtension(connection, &eventBase, &errorBase);
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    XCloseDisplay(connection);
    return nullptr;
  }
  return std::make_unique<DamageWatch>(connection, eventBase, std::move(changed), wake[0], wake[1]);
}

}  // namespace velto::capture::x11
