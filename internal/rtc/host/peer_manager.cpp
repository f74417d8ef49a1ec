/*
 * Admits one remote-control session at a time and keeps track of it in two lists guarded by mu_:
 * sessions_ holds the session that makes the manager busy, ended_ holds closed ones waiting to be
 * destroyed. An offer first reaps old sessions, then registers a new one, and only then has it
 * produce the answer. A session that closes calls back into forget, which moves it from the first
 * list to the second. As forget takes mu_, which is not recursive, a session's Close must be
 * called without holding it.
 */
#include "internal/rtc/host/peer_manager.h"

#include <algorithm>

#include "internal/protocol/host_busy.h"

namespace velto::rtc {

const base::Error& ErrBusy() { return protocol::ErrHostBusy(); }

base::Result<std::unique_ptr<PeerManager>> NewPeerManager(std::string deviceID,
                                                          CaptureFactory captureFactory,
                                                          InputFactory inputFactory,
                                                          std::vector<Option> opts,
                                                          HostSessionTimings timings) {
  // Calling an empty std::function throws, so both are checked once here; newSession calls them
  // unchecked.
  if (!captureFactory || !inputFactory) {
    return base::MakeError("capture and input factories are required");
  }
  auto capturer = captureFactory();
  if (!capturer.ok()) return capturer.error();
  if (!*capturer) return base::MakeError("capturer is required");
  std::vector<capture::MonitorInfo> monitors = (*capturer)->Monitors();
  if (base::Error err = (*capturer)->Close()) return err;
  // The constructor is private and this function is its friend, so std::make_unique could not
  // reach it.
  return std::unique_ptr<PeerManager>(
      new PeerManager(std::move(deviceID), std::move(captureFactory), std::move(inputFactory),
                      std::move(opts), std::move(monitors), timings));
}

PeerManager::PeerManager(std::string deviceID, CaptureFactory captureFactory,
                         InputFactory inputFactory, std::vector<Option> opts,
                         std::vector<capture::MonitorInfo> monitors, HostSessionTimings timings)
    : deviceID_(std::move(deviceID)),
      captureFactory_(std::move(captureFactory)),
      inputFactory_(std::move(inputFactory)),
      options_(std::move(opts)),
      monitors_(std::move(monitors)),
      timings_(timings) {}

// Drops the joined close error; a caller who wants it calls Close first.
PeerManager::~PeerManager() { Close(); }

base::Result<std::string> PeerManager::AcceptOffer(const std::string& offer) {
  return AcceptAuthorizedOffer(offer, true);
}

base::Result<std::shared_ptr<HostSession>> PeerManager::newSession(bool external) {
  // Held across both factories and the registration, so two simultaneous offers cannot both find
  // sessions_ empty. A factory must therefore not call a manager method that locks mu_.
  std::lock_guard lock(mu_);
  if (closed_) return base::MakeError("host is closed");
  if (!sessions_.empty()) return ErrBusy();
  auto capturer = captureFactory_();
  if (!capturer.ok()) return capturer.error();
  auto injector = inputFactory_();
  if (!injector.ok()) {
    if (*capturer) (*capturer)->Close();
    return injector.error();
  }
  auto session =
      NewHostSession(deviceID_, std::move(*capturer), std::move(*injector), options_, timings_);
  if (!session.ok()) return session.error();
  // The callback captures a raw pointer because a shared_ptr stored inside the session would keep
  // it alive forever. forget only compares the address.
  HostSession* raw = session->get();
  (*session)->manage(external, externalInputBlocked_, [this, raw] { forget(raw); });
  // Busy from here on, before the connection exists.
  sessions_.push_back(*session);
  return session;
}

base::Result<std::string> PeerManager::AcceptAuthorizedOffer(const std::string& offer,
                                                             bool external) {
  reap();
  auto session = newSession(external);
  if (!session.ok()) return session.error();
  auto answer = (*session)->AcceptOffer(offer);
  if (answer.ok()) return answer;
  // Close also takes the session out of the set (through forget).
  (*session)->Close();
  // Leaves ended_ holding the manager's last reference, so reap can destroy the session if its
  // Done is already closed; otherwise a later reap does.
  session->reset();
  reap();
  return answer.error();
}

void PeerManager::forget(HostSession* session) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(sessions_.begin(), sessions_.end(),
                         [&](const std::shared_ptr<HostSession>& s) { return s.get() == session; });
  // A session already moved, or never registered, is ignored.
  if (it == sessions_.end()) return;
  // Not destroyed here: this runs inside the session's Close, possibly on
  // the session's own closing thread.
  ended_.push_back(std::move(*it));
  sessions_.erase(it);
}

void PeerManager::reap() {
  std::vector<std::shared_ptr<HostSession>> finished;
  {
    std::lock_guard lock(mu_);
    // Unfinished sessions go to the front and stay. With A and C done and B not, [A, B, C] becomes
    // [B, A, C]; B remains, A and C move to finished.
    auto done = std::stable_partition(
        ended_.begin(), ended_.end(),
        [](const std::shared_ptr<HostSession>& s) { return !s->Done().IsClosed(); });
    finished.assign(std::make_move_iterator(done), std::make_move_iterator(ended_.end()));
    ended_.erase(done, ended_.end());
  }
  // Destroyed here, outside the lock.
}

std::vector<std::shared_ptr<HostSession>> PeerManager::sessionsSnapshot() {
  std::lock_guard lock(mu_);
  return sessions_;
}

bool PeerManager::Busy() {
  std::lock_guard lock(mu_);
  return !sessions_.empty();
}

int PeerManager::ConnectedClients() {
  // Asked outside the lock: the connection state comes from the library.
  int n = 0;
  for (const auto& session : sessionsSnapshot()) {
    if (session->connected()) ++n;
  }
  return n;
}

std::vector<capture::MonitorInfo> PeerManager::Monitors() const {
  std::lock_guard lock(mu_);
  return monitors_;
}

bool PeerManager::HasExternalSession() {
  for (const auto& session : sessionsSnapshot()) {
    if (session->isExternal() && session->connected()) return true;
  }
  return false;
}

std::function<void()> PeerManager::SuspendExternalInput() {
  // Raised before the release: in the opposite order, a key pressed between the two steps could
  // stay held down.
  externalInputBlocked_->fetch_add(1);
  for (const auto& session : sessionsSnapshot()) {
    if (session->isExternal()) session->releaseHeldInput();
  }
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  // Copies of the returned function share the resumed flag, and exchange lets just one call
  // subtract, even when several threads resume at once.
  return [counter = externalInputBlocked_, resumed] {
    if (!resumed->exchange(true)) counter->fetch_sub(1);
  };
}

base::Error PeerManager::Close() {
  std::vector<std::shared_ptr<HostSession>> sessions, ended;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock as the copies are taken: a racing offer is either registered already
    // and closed below, or sees closed_ and is refused.
    closed_ = true;
    sessions = sessions_;
    ended = ended_;
  }
  std::vector<base::Error> errs;
  for (const auto& session : sessions) errs.push_back(session->Close());
  // Sessions that ended earlier may still be finishing their close; their
  // results were reported when they ended.
  for (const auto& session : ended) session->Close();
  sessions.clear();
  ended.clear();
  reap();
  return base::Join(errs);
}

}  // namespace velto::rtc
