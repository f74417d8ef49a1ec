// The host's single entry point for remote control: turns a controller's
// offer into a host session and answers it. At most one session exists at a
// time; a second controller is refused while the first one is connected or
// still negotiating.
//
// Who may connect is decided before the manager is asked; the manager does
// no access check of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/capture/capturer.h"
#include "internal/input/injector.h"
#include "internal/rtc/host/host_session.h"
#include "internal/rtc/transport/options.h"

namespace velto::rtc {

// Make one capturer and one injector per session.
using CaptureFactory = std::function<base::Result<std::unique_ptr<capture::Capturer>>()>;
using InputFactory = std::function<base::Result<std::unique_ptr<input::Injector>>()>;

// The refusal of an offer while a session exists ("该设备正在被其他终端控制，
// 请稍后再试"); recognise it with Error::Is.
const base::Error& ErrBusy();

class PeerManager {
 public:
  // Closes every session.
  ~PeerManager();
  PeerManager(const PeerManager&) = delete;
  PeerManager& operator=(const PeerManager&) = delete;

  // AcceptAuthorizedOffer with external = true.
  base::Result<std::string> AcceptOffer(const std::string& offer);
  // The caller has decided that the offer may be accepted. external: the
  // controller was not identified as the host user's own account, so its
  // input yields to SuspendExternalInput. Fails with "host is closed", the
  // busy error, a factory's error or the session's.
  base::Result<std::string> AcceptAuthorizedOffer(const std::string& offer, bool external);

  // A session exists, connected or not.
  bool Busy();
  // Sessions whose peer connection is connected.
  int ConnectedClients();
  // The monitors found when the manager was created.
  std::vector<capture::MonitorInfo> Monitors() const;
  // An external session whose peer connection is connected exists.
  bool HasExternalSession();
  // Input from external sessions is ignored (and what they hold down is
  // released) until every suspension's resume function has been called.
  // Calling a resume function more than once counts once.
  std::function<void()> SuspendExternalInput();

  // Closes every session and refuses later offers with "host is closed".
  // Returns the sessions' close errors joined.
  base::Error Close();

 private:
  friend base::Result<std::unique_ptr<PeerManager>> NewPeerManager(std::string deviceID,
                                                                   CaptureFactory captureFactory,
                                                                   InputFactory inputFactory,
                                                                   std::vector<Option> opts,
                                                                   HostSessionTimings timings);

  PeerManager(std::string deviceID, CaptureFactory captureFactory, InputFactory inputFactory,
              std::vector<Option> opts, std::vector<capture::MonitorInfo> monitors,
              HostSessionTimings timings);

  base::Result<std::shared_ptr<HostSession>> newSession(bool external);
  void forget(HostSession* session);
  // Destroys ended sessions outside the lock; their closing threads are
  // joined by the destruction.
  void reap();
  std::vector<std::shared_ptr<HostSession>> sessionsSnapshot();

  mutable std::mutex mu_;
  const std::string deviceID_;
  const CaptureFactory captureFactory_;
  const InputFactory inputFactory_;
  const std::vector<Option> options_;
  const std::vector<capture::MonitorInfo> monitors_;
  const HostSessionTimings timings_;
  std::vector<std::shared_ptr<HostSession>> sessions_;
  // Ended sessions, kept until they can be destroyed off their own closing
  // thread.
  std::vector<std::shared_ptr<HostSession>> ended_;
  bool closed_ = false;
  // Shared with every session and every resume function, which may outlive
  // the manager.
  const std::shared_ptr<std::atomic<int32_t>> externalInputBlocked_ =
      std::make_shared<std::atomic<int32_t>>(0);
};

// Fails with "capture and input factories are required" without both
// factories, and with the capture factory's or the capturer's close error:
// desktop capture must work before the host offers it.
base::Result<std::unique_ptr<PeerManager>> NewPeerManager(std::string deviceID,
                                                          CaptureFactory captureFactory,
                                                          InputFactory inputFactory,
                                                          std::vector<Option> opts = {},
                                                          HostSessionTimings timings = {});

}  // namespace velto::rtc
