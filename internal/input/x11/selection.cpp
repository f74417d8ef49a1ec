/*
 * Moves text through the X CLIPBOARD selection in both directions, over one connection and one
 * unmapped window. Convert asks the current owner for its text, while Own takes the selection and
 * later answers other clients from ownedText_. X events enter through DispatchPending and
 * handleEvent, which either serve them at once or queue them in jobEvents_ for the exchange in
 * progress. waitFor keeps dispatching while it blocks, so other clients are still served during a
 * Convert or Own. The members are used without a lock, so calls must not overlap; only the
 * WakeEvent is made to be signalled from elsewhere.
 */
#include "internal/input/x11/selection.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/input/text_encoding.h"

namespace velto::input::x11 {
namespace {

// Two separate properties, so that the empty append Own makes to get a server time never touches
// data that Convert is receiving.
constexpr const char* kTransferPropertyName = "VELTO_SELECTION";
constexpr const char* kTimestampPropertyName = "VELTO_TIMESTAMP";

// Turns a deadline into a poll timeout. With 2.4 ms left the cast gives 2 and the result is 3; a
// deadline 5 ms past gives -4, clamped to 0, because a negative timeout would make poll wait
// forever. Waits over a minute are cut to 60000, which is harmless as waitFor computes the timeout
// anew on each round.
int pollTimeoutMs(SelectionConnection::Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - SelectionConnection::Clock::now());
  // Round up so that a wake-up never comes just before the deadline.
  return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 60000));
}

}  // namespace

base::Result<std::unique_ptr<SelectionConnection>> SelectionConnection::Open(
    const std::string& name, bool countOwnerChanges) {
  auto display = OpenDisplay(name);
  if (!display.ok()) return display.error();
  int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return base::MakeError("eventfd failed");
  // From here conn owns both the connection and the eventfd, so the early returns below release
  // them through the destructors.
  std::unique_ptr<SelectionConnection> conn(
      new SelectionConnection(std::move(*display), std::make_shared<WakeEvent>(wakeFd)));
  Display* dpy = conn->display_.get();
  if (countOwnerChanges) {
    int errorBase = 0;
    if (!XFixesQueryExtension(dpy, &conn->fixesEventBase_, &errorBase)) {
      return base::MakeError("X display has no XFIXES extension");
    }
    // XFIXES expects the version exchange before its other requests. The numbers that come back
    // are not looked at.
    int major = 5, minor = 0;
    XFixesQueryVersion(dpy, &major, &minor);
    // A selection can also lose its owner without a new one being set, when the owner's window is
    // destroyed or its client disconnects, so all three kinds of change are selected.
    XFixesSelectSelectionInput(dpy, conn->window_, conn->clipboard_,
                               XFixesSetSelectionOwnerNotifyMask |
                                   XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
  }
  // Creating the window and selecting events have no reply of their own; this round trip is what
  // brings in their errors, including those of requests made in the constructor.
  if (base::Error err = SyncAndTakeError(dpy)) return base::Wrap("clipboard window", err);
  return conn;
}

// Creates the window that acts as requestor and as owner. It needs PropertyChangeMask because both
// the timestamp in Own and the chunks in receiveIncremental are announced by PropertyNotify on it.
// Errors are not checked here but by the sync at the end of Open.
SelectionConnection::SelectionConnection(DisplayPtr display, std::shared_ptr<WakeEvent> wake)
    : display_(std::move(display)), wake_(std::move(wake)) {
  Display* dpy = display_.get();
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  window_ = XCreateWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                          CopyFromParent, CWEventMask, &attributes);
  clipboard_ = atom("CLIPBOARD");
  targets_ = atom("TARGETS");
  timestamp_ = atom("TIMESTAMP");
  utf8String_ = atom("UTF8_STRING");
  incr_ = atom("INCR");
  multiple_ = atom("MULTIPLE");
  transferProperty_ = atom(kTransferPropertyName);
  timestampProperty_ = atom(kTimestampPropertyName);
  // Stay well inside the largest request the server takes (in 4-byte units).
  long maxRequest = XExtendedMaxRequestSize(dpy);
  // Zero means that the server lacks the big-requests extension, so the core protocol's limit
  // applies.
  if (maxRequest == 0) maxRequest = XMaxRequestSize(dpy);
  size_t limit = static_cast<size_t>(maxRequest) * 4 / 2;
  // A limit of 65535 units gives 65535 * 4 / 2 = 131070 bytes. The floor of 4096 is applied first
  // and kIncrementalChunkBytes last, so the latter is a hard upper bound.
  chunkBytes_ = std::min(kIncrementalChunkBytes, std::max<size_t>(limit, 4096));
}

SelectionConnection::~SelectionConnection() {
  if (display_ && !Broken()) {
    // Giving up the selection with the time it was acquired lets the server ignore the request if
    // another client has taken it since; CurrentTime would clear that client's selection.
    if (owns_) XSetSelectionOwner(display_.get(), clipboard_, None, ownedSince_);
    XDestroyWindow(display_.get(), window_);
    XSync(display_.get(), False);
  }
  display_.reset();
}

// Runs when the last shared_ptr goes. A cancellation callback holds its own copy, so the
// descriptor cannot be closed, and its number reused, while Wake may still write to it.
SelectionConnection::WakeEvent::~WakeEvent() { close(Fd); }

Atom SelectionConnection::atom(const char* name) {
  return XInternAtom(display_.get(), name, False);
}

int SelectionConnection::ConnectionFd() const { return ConnectionNumber(display_.get()); }

void SelectionConnection::WakeEvent::Wake() {
  uint64_t one = 1;
  // A full counter already wakes the reader, so a failed write loses nothing.
  (void)!write(Fd, &one, sizeof one);
}

// One read returns the whole counter and resets it, so five wakes need one drain. The descriptor
// is non-blocking, so draining with nothing pending returns at once.
void SelectionConnection::WakeEvent::Drain() {
  uint64_t count = 0;
  (void)!read(Fd, &count, sizeof count);
}

// Handles what has already arrived without blocking: XPending flushes our requests and reads the
// socket, and XNextEvent is called only when an event is queued. Broken is checked again on each
// round because handling an event can itself hit a dead connection. Transfers expire last, so a
// requestor whose deletion notice was already waiting gets its deadline renewed first.
void SelectionConnection::DispatchPending() {
  Display* dpy = display_.get();
  while (!Broken() && XPending(dpy) > 0) {
    XEvent event;
    XNextEvent(dpy, &event);
    handleEvent(event);
  }
  expireTransfers();
}

void SelectionConnection::handleEvent(XEvent& event) {
  // Extension events are numbered from a base known only at run time, so they cannot be a case of
  // the switch below.
  if (fixesEventBase_ >= 0 && event.type == fixesEventBase_ + XFixesSelectionNotify) {
    const auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
    if (notice.selection != clipboard_) return;
    ++ownerChanges_;
    // Comparing the timestamp as well as the window keeps a late notice of an earlier Own from
    // passing for the current one.
    if (owns_ && notice.owner == window_ && notice.selection_timestamp == ownedSince_) {
      ownChangeSeen_ = true;
    }
    return;
  }
  switch (event.type) {
    case SelectionRequest:
      serveRequest(event.xselectionrequest);
      break;
    case SelectionClear:
      if (event.xselectionclear.selection == clipboard_ &&
          event.xselectionclear.window == window_) {
        owns_ = false;
        // An empty string instead of null keeps ownedText_ dereferenceable. Transfers already
        // running hold their own reference to the old text and carry on.
        ownedText_ = std::make_shared<const std::string>();
      }
      break;
    case SelectionNotify:
      if (event.xselection.requestor == window_) jobEvents_.push_back(event);
      break;
    case PropertyNotify:
      if (event.xproperty.window == window_) {
        jobEvents_.push_back(event);
      } else if (event.xproperty.state == PropertyDelete) {
        // Deletion on a foreign window means that its client has taken the last chunk and wants
        // the next.
        continueTransfer(event.xproperty.window, event.xproperty.atom);
      }
      break;
    default:
      break;
  }
  // Events nobody is waiting for must not pile up between exchanges.
  while (jobEvents_.size() > 64) jobEvents_.pop_front();
}

// Answers each request, refusals included: the reply keeps property None unless replyData wrote
// something, and without a reply the requestor would wait until its own timeout. The data is
// written before the notice is sent, because the requestor reads the property as soon as the
// notice arrives.
void SelectionConnection::serveRequest(const XSelectionRequestEvent& request) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = request.display;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.property = None;
  reply.time = request.time;
  // Requests older than our ownership are for a previous owner (ICCCM 2.2).
  bool ours =
      owns_ && request.selection == clipboard_ && request.owner == window_ &&
      (request.time == CurrentTime || ownedSince_ == CurrentTime || request.time >= ownedSince_);
  // Obsolete clients name no property; the target then serves as one.
  Atom property = request.property != None ? request.property : request.target;
  if (ours && replyData(request, property)) reply.property = property;
  XSendEvent(display_.get(), request.requestor, False, NoEventMask,
             reinterpret_cast<XEvent*>(&reply));
  XFlush(display_.get());
}

bool SelectionConnection::replyData(const XSelectionRequestEvent& request, Atom property) {
  Display* dpy = display_.get();
  if (request.target == targets_) {
    // Xlib takes format-32 data as an array of long, even where long has 64 bits; an array of
    // 32-bit integers would be misread there.
    long atoms[] = {static_cast<long>(targets_), static_cast<long>(timestamp_),
                    static_cast<long>(utf8String_), static_cast<long>(XA_STRING)};
    XChangeProperty(dpy, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(atoms), 4);
    return true;
  }
  if (request.target == timestamp_) {
    long time = static_cast<long>(ownedSince_);
    XChangeProperty(dpy, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&time), 1);
    return true;
  }
  std::shared_ptr<const std::string> data;
  if (request.target == utf8String_) {
    data = ownedText_;
  } else if (request.target == XA_STRING) {
    // The size test below applies to the converted bytes, which can be fewer than the UTF-8 ones.
    data = std::make_shared<const std::string>(UTF8ToLatin1(*ownedText_));
  } else {
    return false;
  }
  if (data->size() <= chunkBytes_) {
    XChangeProperty(dpy, request.requestor, property, request.target, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data->data()),
                    static_cast<int>(data->size()));
    return true;
  }
  // Too large for one request: announce the size and hand out chunks each
  // time the requestor deletes the property (ICCCM 2.7.2).
  XSelectInput(dpy, request.requestor, PropertyChangeMask);
  long size = static_cast<long>(data->size());
  // The deletion events must be selected before this property is written, or a fast requestor
  // could delete it unnoticed and the transfer would never start.
  XChangeProperty(dpy, request.requestor, property, incr_, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&size), 1);
  // Nothing but the size has been sent yet, so the offset is 0. Holding a reference to the data
  // keeps the transfer on one text even if Own replaces ownedText_ midway.
  transfers_.push_back({request.requestor, property, request.target, std::move(data), 0,
                        Clock::now() + kSelectionStepTimeout});
  return true;
}

// Sends the next chunk of the transfer that matches both window and property. With 600000 bytes
// and chunks of 262144, successive deletions produce 262144, 262144, 75712 and finally 0 bytes;
// the empty write tells the requestor that the data is complete. Deletions that match no transfer
// are ignored.
void SelectionConnection::continueTransfer(Window window, Atom property) {
  auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
    return t.Requestor == window && t.Property == property;
  });
  if (it == transfers_.end()) return;
  size_t n = std::min(chunkBytes_, it->Data->size() - it->Offset);
  XChangeProperty(display_.get(), window, property, it->Type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(it->Data->data() + it->Offset),
                  static_cast<int>(n));
  XFlush(display_.get());
  if (n == 0) {
    // The empty chunk that ends the transfer has been written.
    finishTransfer(it);
    return;
  }
  it->Offset += n;
  // The time limit is per chunk, so a large transfer may take long as long as it keeps moving.
  it->Deadline = Clock::now() + kSelectionStepTimeout;
}

// Invalidates iterators into transfers_. The event mask belongs to the window, not to the
// transfer, so it is cleared only when no other transfer to the same window remains.
void SelectionConnection::finishTransfer(std::vector<Transfer>::iterator it) {
  Window window = it->Requestor;
  transfers_.erase(it);
  bool more = std::any_of(transfers_.begin(), transfers_.end(),
                          [&](const Transfer& t) { return t.Requestor == window; });
  if (!more) XSelectInput(display_.get(), window, NoEventMask);
}

void SelectionConnection::expireTransfers() {
  auto now = Clock::now();
  for (auto it = transfers_.begin(); it != transfers_.end();) {
    if (it->Deadline > now) {
      ++it;
      continue;
    }
    // The requestor stopped taking chunks (or went away).
    finishTransfer(it);
    // The erase invalidated the iterator, so the scan starts over.
    it = transfers_.begin();
  }
}

// Whoever sleeps on the connection has to wake by this time and call DispatchPending, or stalled
// transfers stay in the list. Empty when none is running.
std::optional<SelectionConnection::Clock::time_point> SelectionConnection::NextTransferDeadline()
    const {
  std::optional<Clock::time_point> next;
  for (const auto& t : transfers_) {
    if (!next || t.Deadline < *next) next = t.Deadline;
  }
  return next;
}

// Pumps events until ready returns true, and returns an empty error then. ready is tested before
// cancellation, loss and timeout, so an answer that has already arrived wins over all three. It
// may consume queued events, as it is not called again once it has returned true.
base::Error SelectionConnection::waitFor(const std::function<bool()>& ready,
                                         const base::Context& ctx, Clock::time_point deadline,
                                         const char* what) {
  // Subscribing before the first IsDone check closes the gap between check and poll: a
  // cancellation in between leaves the eventfd readable, and poll returns at once.
  uint64_t subscription = ctx.Done().Subscribe([wake = wake_] { wake->Wake(); });
  base::Error result;
  for (;;) {
    DispatchPending();
    if (ready()) break;
    if (ctx.IsDone()) {
      result = ctx.Err();
      break;
    }
    if (Broken()) {
      result = base::MakeError("X server connection lost");
      break;
    }
    if (Clock::now() >= deadline) {
      result = base::MakeError(std::string(what) + " timed out");
      break;
    }
    Clock::time_point until = deadline;
    // Wakes for the nearest outgoing transfer too, so that stalled requestors are dropped during a
    // long wait.
    if (auto next = NextTransferDeadline(); next && *next < until) until = *next;
    pollfd fds[2] = {{ConnectionFd(), POLLIN, 0}, {wake_->Fd, POLLIN, 0}};
    if (poll(fds, 2, pollTimeoutMs(until)) < 0 && errno != EINTR) {
      result = base::MakeError("poll failed");
      break;
    }
    // Left undrained, the eventfd would stay readable and turn the loop into a busy one.
    if (fds[1].revents & POLLIN) DrainWake();
  }
  ctx.Done().Unsubscribe(subscription);
  return result;
}

// Takes the oldest queued event of this type and leaves the others in their order.
std::optional<XEvent> SelectionConnection::takeJobEvent(int type) {
  for (auto it = jobEvents_.begin(); it != jobEvents_.end(); ++it) {
    if (it->type != type) continue;
    XEvent event = *it;
    jobEvents_.erase(it);
    return event;
  }
  return std::nullopt;
}

// Reads and deletes a property of our window. A missing property is no error but comes back with
// Type None. received is what earlier chunks brought, so the limit covers the sum: with maxBytes
// 100 and received 60, a chunk of 50 is rejected as 110.
base::Result<SelectionConnection::Property> SelectionConnection::readProperty(Atom property,
                                                                              size_t maxBytes,
                                                                              size_t received) {
  Display* dpy = display_.get();
  Property out;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // A first look for the size, so that oversized data is never fetched.
  if (XGetWindowProperty(dpy, window_, property, 0, 0, False, AnyPropertyType, &out.Type,
                         &out.Format, &items, &after, &data) != Success) {
    return base::MakeError("XGetWindowProperty failed");
  }
  if (data) XFree(data);
  if (out.Type == None) return out;
  if (out.Format == 8 && received + after > maxBytes) {
    XDeleteProperty(dpy, window_, property);
    return base::MakeError("invalid clipboard text size " + std::to_string(received + after));
  }
  data = nullptr;
  // The length counts 4-byte units, rounded up: 10 bytes ask for 3. Passing True deletes the
  // property once it is read to its end, and in an incremental transfer that deletion asks the
  // owner for the next chunk.
  if (XGetWindowProperty(dpy, window_, property, 0, static_cast<long>((after + 3) / 4), True,
                         AnyPropertyType, &out.Type, &out.Format, &items, &after,
                         &data) != Success) {
    return base::MakeError("XGetWindowProperty failed");
  }
  if (data && out.Format == 8) out.Bytes.assign(reinterpret_cast<const char*>(data), items);
  // Xlib returns format-32 items as longs, whatever the size of long.
  if (data && out.Format == 32 && items > 0) out.First = reinterpret_cast<unsigned long*>(data)[0];
  if (data) XFree(data);
  return out;
}

// Fetches the clipboard as the given target. An empty optional means no owner, a refusal or data
// of another type; errors are kept for loss, cancellation, timeout and size. maxBytes is compared
// with the bytes as transferred, before any conversion from Latin-1.
base::Result<std::optional<std::string>> SelectionConnection::Convert(const std::string& target,
                                                                      const base::Context& ctx,
                                                                      size_t maxBytes) {
  Display* dpy = display_.get();
  DispatchPending();
  // A dead connection answers every question with "none"; that must not
  // pass for an empty clipboard.
  if (Broken()) return base::MakeError("X server connection lost");
  if (XGetSelectionOwner(dpy, clipboard_) == None) return std::optional<std::string>();
  // Leftover notices and an old property value could otherwise be taken for the answer to this
  // request.
  jobEvents_.clear();
  XDeleteProperty(dpy, window_, transferProperty_);
  Atom targetAtom = atom(target.c_str());
  XConvertSelection(dpy, clipboard_, targetAtom, transferProperty_, window_, CurrentTime);
  XFlush(dpy);

  // Bounds an incremental transfer as a whole, while each wait inside it has the shorter step
  // limit of its own.
  auto overall = Clock::now() + kSelectionTransferTimeout;
  std::optional<XEvent> answer;
  base::Error err = waitFor(
      [&] {
        while ((answer = takeJobEvent(SelectionNotify))) {
          if (answer->xselection.selection == clipboard_ &&
              answer->xselection.target == targetAtom) {
            return true;
          }
        }
        return false;
      },
      ctx, Clock::now() + kSelectionStepTimeout, "clipboard conversion");
  if (err) return err;
  if (answer->xselection.property == None) return std::optional<std::string>();

  auto property = readProperty(transferProperty_, maxBytes, 0);
  if (!property.ok()) return property.error();
  // readProperty has already deleted the INCR property, so the owner may be sending its first
  // chunk by now.
  if (property->Type == incr_) return receiveIncremental(targetAtom, ctx, maxBytes, overall);
  // Some owners hand out their one format whatever was asked for; data of
  // another type than the target is not what we asked for.
  if (property->Type != targetAtom || property->Format != 8) return std::optional<std::string>();
  if (property->Type == XA_STRING) return std::optional<std::string>(Latin1ToUTF8(property->Bytes));
  return std::optional<std::string>(std::move(property->Bytes));
}

base::Result<std::optional<std::string>> SelectionConnection::receiveIncremental(
    Atom target, const base::Context& ctx, size_t maxBytes, Clock::time_point overall) {
  // Deleting the INCR property asks the owner for the first chunk; each
  // chunk arrives as a new value of the property and ends with an empty one.
  std::string data;
  bool mismatch = false;
  for (;;) {
    bool newValue = false;
    base::Error err = waitFor(
        [&] {
          // Takes all queued notices before reading, so several for the same property lead to one
          // read.
          while (auto event = takeJobEvent(PropertyNotify)) {
            if (event->xproperty.atom == transferProperty_ &&
                event->xproperty.state == PropertyNewValue) {
              newValue = true;
            }
          }
          return newValue;
        },
        ctx, std::min(overall, Clock::now() + kSelectionStepTimeout), "clipboard transfer");
    if (err) return err;
    auto chunk = readProperty(transferProperty_, maxBytes, data.size());
    if (!chunk.ok()) return chunk.error();
    // Notices of values we already took (or deleted) find the property gone.
    if (chunk->Type == None || chunk->Type == incr_) continue;
    // The end marker is tested before the type, so the type of the empty chunk does not count as a
    // mismatch.
    if (chunk->Bytes.empty()) break;
    if (chunk->Type != target || chunk->Format != 8) mismatch = true;
    data += chunk->Bytes;
  }
  // The whole transfer is taken off the owner's hands even when its type
  // turns out to be wrong, so that the owner is not left waiting.
  if (mismatch) return std::optional<std::string>();
  if (target == XA_STRING) return std::optional<std::string>(Latin1ToUTF8(data));
  return std::optional<std::string>(std::move(data));
}

// Takes the clipboard and publishes text. A failure before ownership is confirmed does not replace
// the text held so far. A failure in the last wait comes after it, so the new text is then already
// being served although an error is returned.
base::Error SelectionConnection::Own(std::string text, const base::Context& ctx) {
  Display* dpy = display_.get();
  // Ownership needs a real server time (ICCCM 2.1): an empty append to our
  // own property comes back with one.
  DispatchPending();
  if (Broken()) return base::MakeError("X server connection lost");
  jobEvents_.clear();
  XChangeProperty(dpy, window_, timestampProperty_, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
  XFlush(dpy);
  Time when = CurrentTime;
  base::Error err = waitFor(
      [&] {
        while (auto event = takeJobEvent(PropertyNotify)) {
          if (event->xproperty.atom == timestampProperty_) {
            when = event->xproperty.time;
            return true;
          }
        }
        return false;
      },
      ctx, Clock::now() + kSelectionStepTimeout, "clipboard timestamp");
  if (err) return err;

  XSetSelectionOwner(dpy, clipboard_, window_, when);
  // Setting the owner has no reply, and the server silently ignores a time older than the last
  // change, so the result has to be asked for.
  if (XGetSelectionOwner(dpy, clipboard_) != window_) {
    return base::MakeError("clipboard ownership refused");
  }
  // No event is dispatched between the request and these assignments. Our change notice may
  // already be queued, and handleEvent recognises it only once owns_ and ownedSince_ are set;
  // resetting ownChangeSeen_ after a dispatch could lose it.
  owns_ = true;
  ownedSince_ = when;
  ownedText_ = std::make_shared<const std::string>(std::move(text));
  ownChangeSeen_ = false;
  // Without XFIXES no change notice will come, and waiting for one would end in a timeout.
  if (fixesEventBase_ < 0) return {};
  // Wait for our own change notice, so that it is counted before the
  // caller reads the count; losing the selection meanwhile also ends it.
  err = waitFor([&] { return ownChangeSeen_ || !owns_; }, ctx, Clock::now() + kSelectionStepTimeout,
                "clipboard change notice");
  return err;
}

}  // namespace velto::input::x11
