/*
 * Keeps one error in a function-local static, built on first call.
 */
#include "internal/protocol/host_busy.h"

namespace velto::protocol {

const base::Error& ErrHostBusy() {
  static const base::Error err = base::Error::New("该设备正在被其他终端控制，请稍后再试");
  return err;
}

}  // namespace velto::protocol
