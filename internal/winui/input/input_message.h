// The control messages the remote window's input turns into, and their
// delivery to a controller session.
#pragma once

#include <variant>

#include "internal/base/error.h"
#include "internal/protocol/control.h"

namespace velto::winui {

// Moves are always "abs"; buttons only "down" and "up".
using InputMessage =
    std::variant<protocol::MouseMoveMessage, protocol::MouseButtonMessage,
                 protocol::MouseWheelMessage, protocol::KeyMessage, protocol::TextMessage>;

// Hands one message to the session operation that sends it (SendMouseMove,
// SendMouseButton, SendMouseWheel, SendKey, SendText) and returns its error.
template <class Session>
base::Error DeliverInput(Session& session, const InputMessage& message) {
  struct Visitor {
    Session& session;
    base::Error operator()(const protocol::MouseMoveMessage& m) {
      return session.SendMouseMove(m.X, m.Y);
    }
    base::Error operator()(const protocol::MouseButtonMessage& m) {
      return session.SendMouseButton(m.Button, m.Action, m.HasPos, m.X, m.Y);
    }
    base::Error operator()(const protocol::MouseWheelMessage& m) {
      return session.SendMouseWheel(m.DX, m.DY);
    }
    base::Error operator()(const protocol::KeyMessage& m) {
      return session.SendKey(m.Code, m.Action, m.Ctrl, m.Alt, m.Shift, m.Meta);
    }
    base::Error operator()(const protocol::TextMessage& m) { return session.SendText(m.Value); }
  };
  return std::visit(Visitor{session}, message);
}

}  // namespace velto::winui
