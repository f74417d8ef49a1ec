/*
 * Gives channel states their lowercase names and holds two errors, each built on the first call
 * and returned by reference afterwards, so that later calls hand out the same object.
 */
#include "internal/rtc/transport/data_channel.h"

namespace velto::rtc {

std::string_view DataChannelStateName(DataChannelState state) {
  switch (state) {
    case DataChannelState::Connecting:
      return "connecting";
    case DataChannelState::Open:
      return "open";
    case DataChannelState::Closing:
      return "closing";
    case DataChannelState::Closed:
      return "closed";
  }
  // Reached only by a value outside the four enumerators.
  return "";
}

const base::Error& ErrDataChannelNotOpen() {
  static const base::Error err = base::Error::New("data channel is not open");
  return err;
}

const base::Error& ErrDataChannelQueueFull() {
  static const base::Error err = base::Error::New("data channel send queue is full");
  return err;
}

}  // namespace velto::rtc
