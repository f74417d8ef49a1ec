/*
 * Gives the connection states their text form and holds the shared error for blocking calls on the
 * callback thread.
 */
#include "internal/rtc/transport/peer_connection.h"

namespace velto::rtc {

std::string_view PeerConnectionStateName(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::New:
      return "new";
    case PeerConnectionState::Connecting:
      return "connecting";
    case PeerConnectionState::Connected:
      return "connected";
    case PeerConnectionState::Disconnected:
      return "disconnected";
    case PeerConnectionState::Failed:
      return "failed";
    case PeerConnectionState::Closed:
      return "closed";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "";
}

const base::Error& ErrCallbackThread() {
  // One static object, so the returned reference stays valid after the call.
  static const base::Error err = base::Error::New("blocking WebRTC call on a callback thread");
  return err;
}

}  // namespace velto::rtc
