// The answer a host gives while another controller has it: one error value,
// recognised by identity by the session manager that raises it and by every
// front door (HTTP, signaling) that turns it into a status.
#pragma once

#include "internal/base/error.h"

namespace velto::protocol {

// "该设备正在被其他终端控制，请稍后再试".
const base::Error& ErrHostBusy();

}  // namespace velto::protocol
