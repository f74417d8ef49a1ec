#include "internal/capture/x11/x11_screen_source.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/capture/x11/error_trap.h"

namespace velto::capture::x11 {

namespace {

base::Error failed(const char* operation) {
  return base::MakeError(std::string(operation) + " failed");
}

base::Error systemError(const char* operation, int code) {
  if (code == 0) return failed(operation);
  return base::MakeError(std::string(operation) + ": " + std::strerror(code));
}

// Only the layout the encoder reads (blue, green, red, unused in 32 bits,
// least significant byte first) is accepted; converting other depths would
// cost a pass over every frame for servers nobody runs any more.
bool isBGRX32(const XImage* image) {
  return image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
         image->red_mask == 0xff0000 && image->green_mask == 0xff00 && image->blue_mask == 0xff;
}

class X11ScreenSource final : public ScreenSource {
 public:
  X11ScreenSource(Display* display) : display_(display), trap_(display) {
    root_ = DefaultRootWindow(display_);
    int screen = DefaultScreen(display_);
    visual_ = DefaultVisual(display_, screen);
    depth_ = DefaultDepth(display_, screen);
    int major = 0, minor = 0;
    Bool pixmaps = False;
    shmUsable_ = XShmQueryVersion(display_, &major, &minor, &pixmaps) == True;
    int event = 0, error = 0;
    if (XRRQueryExtension(display_, &event, &error) && XRRQueryVersion(display_, &major, &minor)) {
      randrMonitors_ = major > 1 || (major == 1 && minor >= 5);
    }
  }

  ~X11ScreenSource() override {
    // Nothing to report to at this point; the display connection goes away
    // right after, which frees the server side in any case.
    (void)Release();
    XCloseDisplay(display_);
  }

  base::Result<std::vector<MonitorInfo>> EnumerateMonitors() override {
    if (!randrMonitors_) {
      // Without RandR 1.5 the X screen is the only monitor we can name.
      int screen = DefaultScreen(display_);
      return std::vector<MonitorInfo>{MonitorInfo{0, "screen", 0, 0, DisplayWidth(display_, screen),
                                                  DisplayHeight(display_, screen), true}};
    }
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display_, root_, True, &count);
    if (!monitors) return failed("XRRGetMonitors");
    std::vector<MonitorInfo> list;
    list.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      MonitorInfo info;
      info.Name = monitorName(m);
      info.Left = m.x;
      info.Top = m.y;
      info.Width = m.width;
      info.Height = m.height;
      info.Primary = m.primary != 0;
      list.push_back(std::move(info));
    }
    XRRFreeMonitors(monitors);
    trap_.Sync();  // a monitor or output that vanished meanwhile only costs its name
    return list;
  }

  base::Error Prepare(const MonitorInfo& monitor) override {
    monitor_ = monitor;
    if (!shmUsable_) return base::Error();
    image_ = XShmCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr,
                             &shm_, static_cast<unsigned>(monitor.Width),
                             static_cast<unsigned>(monitor.Height));
    if (!image_) return failed("XShmCreateImage");
    if (!isBGRX32(image_) || image_->bytes_per_line != monitor.Width * 4) {
      return base::MakeError("unsupported X pixel format");
    }
    size_t bytes =
        static_cast<size_t>(image_->bytes_per_line) * static_cast<size_t>(monitor.Height);
    shm_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shm_.shmid < 0) return systemError("shmget", errno);
    void* address = shmat(shm_.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) return systemError("shmat", errno);
    shm_.shmaddr = image_->data = static_cast<char*>(address);
    shm_.readOnly = False;
    trap_.Sync();
    if (!XShmAttach(display_, &shm_) || trap_.Sync() != 0) {
      // MIT-SHM is announced but unusable (a display on another machine, or
      // in another IPC namespace): read through the socket from now on.
      shmUsable_ = false;
      base::Error err = freeSharedMemory();
      return err;
    }
    attached_ = true;
    // Marked for removal now, so the segment cannot outlive both ends even
    // if this process dies; it stays usable while attached.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    shm_.shmid = -1;
    return base::Error();
  }

  base::Result<const uint8_t*> Grab() override {
    if (attached_) {
      if (!XShmGetImage(display_, root_, image_, monitor_.Left, monitor_.Top, AllPlanes) ||
          trap_.Sync() != 0) {
        return failed("XShmGetImage");
      }
      return reinterpret_cast<const uint8_t*>(image_->data);
    }
    XImage* image = XGetImage(display_, root_, monitor_.Left, monitor_.Top,
                              static_cast<unsigned>(monitor_.Width),
                              static_cast<unsigned>(monitor_.Height), AllPlanes, ZPixmap);
    trap_.Sync();
    if (!image) return failed("XGetImage");
    if (!isBGRX32(image)) {
      XDestroyImage(image);
      return base::MakeError("unsupported X pixel format");
    }
    const size_t row = static_cast<size_t>(monitor_.Width) * 4;
    pixels_.resize(row * static_cast<size_t>(monitor_.Height));
    for (int y = 0; y < monitor_.Height; ++y) {
      std::memcpy(pixels_.data() + static_cast<size_t>(y) * row,
                  image->data + static_cast<size_t>(y) * static_cast<size_t>(image->bytes_per_line),
                  row);
    }
    XDestroyImage(image);
    return pixels_.data();
  }

  base::Error Release() override {
    std::vector<base::Error> errors;
    if (attached_) {
      XShmDetach(display_, &shm_);
      if (trap_.Sync() != 0) errors.push_back(failed("XShmDetach"));
      attached_ = false;
    }
    errors.push_back(freeSharedMemory());
    pixels_.clear();
    pixels_.shrink_to_fit();
    return base::Join(errors);
  }

 private:
  std::string monitorName(const XRRMonitorInfo& monitor) {
    std::string name;
    if (monitor.name != None) {
      if (char* atom = XGetAtomName(display_, monitor.name)) {
        name = atom;
        XFree(atom);
      }
    }
    if (name.empty() && monitor.noutput > 0) {
      if (XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, root_)) {
        if (XRROutputInfo* output = XRRGetOutputInfo(display_, resources, monitor.outputs[0])) {
          name.assign(output->name, static_cast<size_t>(output->nameLen));
          XRRFreeOutputInfo(output);
        }
        XRRFreeScreenResources(resources);
      }
    }
    return name;
  }

  // The image and the segment, in the order they were made.
  base::Error freeSharedMemory() {
    std::vector<base::Error> errors;
    if (image_) {
      image_->data = nullptr;  // the shared segment is not the image's to free
      XDestroyImage(image_);
      image_ = nullptr;
    }
    if (shm_.shmaddr) {
      if (shmdt(shm_.shmaddr) != 0) errors.push_back(systemError("shmdt", errno));
      shm_.shmaddr = nullptr;
    }
    if (shm_.shmid >= 0) {
      if (shmctl(shm_.shmid, IPC_RMID, nullptr) != 0)
        errors.push_back(systemError("shmctl", errno));
      shm_.shmid = -1;
    }
    return base::Join(errors);
  }

  Display* display_;
  ErrorTrap trap_;
  Window root_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  bool shmUsable_ = false;
  bool randrMonitors_ = false;

  MonitorInfo monitor_;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{0, -1, nullptr, False};
  bool attached_ = false;
  std::vector<uint8_t> pixels_;  // the copy when MIT-SHM is not usable
};

}  // namespace

base::Result<std::unique_ptr<ScreenSource>> OpenScreenSource(const std::string& display) {
  const char* name = display.empty() ? nullptr : display.c_str();
  Display* connection = XOpenDisplay(name);
  if (!connection) {
    std::string shown = XDisplayName(name);
    if (shown.empty()) return base::MakeError("open X display: DISPLAY is not set");
    return base::MakeError("open X display: cannot open " + base::Quote(shown));
  }
  return std::unique_ptr<ScreenSource>(new X11ScreenSource(connection));
}

}  // namespace velto::capture::x11
