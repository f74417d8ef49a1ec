// One X connection that reads, owns and serves the CLIPBOARD selection
// (ICCCM): conversions with incremental (INCR) transfers in both
// directions, TARGETS/TIMESTAMP/UTF8_STRING/STRING for requestors, and a
// count of owner changes from XFIXES. Not thread-safe: one thread drives it,
// and only Wake may be called from others.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/input/x11/display.h"

namespace velto::input::x11 {

// How long one step of a selection exchange (an answer, the next chunk of
// an incremental transfer, our own change notice) may take.
inline constexpr std::chrono::seconds kSelectionStepTimeout{5};
// How long a whole conversion may take, however the chunks trickle in.
inline constexpr std::chrono::seconds kSelectionTransferTimeout{30};
// Data larger than this is handed out in chunks of this size.
inline constexpr size_t kIncrementalChunkBytes = 256 * 1024;

class SelectionConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects and creates the hidden window that owns and requests the
  // selection. With countOwnerChanges the XFIXES extension is required and
  // every change of the CLIPBOARD owner is counted.
  static base::Result<std::unique_ptr<SelectionConnection>> Open(const std::string& display,
                                                                 bool countOwnerChanges);
  ~SelectionConnection();

  // The X connection's descriptor, to wait on with poll.
  int ConnectionFd() const;
  // A descriptor that becomes readable after Wake; DrainWake empties it.
  int WakeFd() const { return wake_->Fd; }
  void Wake() { wake_->Wake(); }
  void DrainWake() { wake_->Drain(); }

  // Handles every event that has arrived: requests for our data, the
  // chunks of transfers to others, loss of ownership, owner changes.
  void DispatchPending();
  // The time until the next transfer to another client gives up.
  std::optional<Clock::time_point> NextTransferDeadline() const;

  // The CLIPBOARD converted to target, or nullopt when there is no owner or
  // it cannot give that target. Fails on time-out, when ctx is done, or
  // when the data exceeds maxBytes ("invalid clipboard text size N").
  base::Result<std::optional<std::string>> Convert(const std::string& target,
                                                   const base::Context& ctx, size_t maxBytes);

  // Takes the CLIPBOARD with text; returns once the owner change has been
  // counted.
  base::Error Own(std::string text, const base::Context& ctx);
  bool Owns() const { return owns_; }
  const std::string& OwnedText() const { return *ownedText_; }

  // Owner changes seen so far, our own included.
  uint64_t OwnerChanges() const { return ownerChanges_; }

  bool Broken() const { return DisplayBroken(display_.get()); }

 private:
  struct Transfer {
    Window Requestor = 0;
    Atom Property = 0;
    Atom Type = 0;
    std::shared_ptr<const std::string> Data;
    size_t Offset = 0;
    Clock::time_point Deadline;
  };
  struct Property {
    Atom Type = None;
    int Format = 0;
    std::string Bytes;        // format 8
    unsigned long First = 0;  // first item of format 32
  };

  // An eventfd. Shared with wake-up callbacks of contexts, which may still
  // run just after they were unsubscribed.
  struct WakeEvent {
    explicit WakeEvent(int fd) : Fd(fd) {}
    ~WakeEvent();
    void Wake();
    void Drain();
    int Fd;
  };

  SelectionConnection(DisplayPtr display, std::shared_ptr<WakeEvent> wake);
  Atom atom(const char* name);
  void handleEvent(XEvent& event);
  void serveRequest(const XSelectionRequestEvent& request);
  bool replyData(const XSelectionRequestEvent& request, Atom property);
  void continueTransfer(Window window, Atom property);
  void finishTransfer(std::vector<Transfer>::iterator it);
  void expireTransfers();
  base::Error waitFor(const std::function<bool()>& ready, const base::Context& ctx,
                      Clock::time_point deadline, const char* what);
  // Takes the property off our window; format-8 data beyond maxBytes in
  // all (received bytes came before) is refused and deleted unread.
  base::Result<Property> readProperty(Atom property, size_t maxBytes, size_t received);
  base::Result<std::optional<std::string>> receiveIncremental(Atom target, const base::Context& ctx,
                                                              size_t maxBytes,
                                                              Clock::time_point overall);
  std::optional<XEvent> takeJobEvent(int type);

  DisplayPtr display_;
  std::shared_ptr<WakeEvent> wake_;
  Window window_ = 0;
  int fixesEventBase_ = -1;
  Atom clipboard_ = 0, targets_ = 0, timestamp_ = 0, utf8String_ = 0, incr_ = 0, multiple_ = 0;
  Atom transferProperty_ = 0, timestampProperty_ = 0;
  size_t chunkBytes_ = kIncrementalChunkBytes;

  bool owns_ = false;
  Time ownedSince_ = CurrentTime;
  std::shared_ptr<const std::string> ownedText_ = std::make_shared<const std::string>();
  bool ownChangeSeen_ = false;
  uint64_t ownerChanges_ = 0;
  std::vector<Transfer> transfers_;
  // Events for the exchange in progress: answers to our conversions and
  // changes of properties on our window.
  std::deque<XEvent> jobEvents_;
};

}  // namespace velto::input::x11
