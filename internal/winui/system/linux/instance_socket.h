// The single-instance hand-over over a Unix socket of the user's own: the
// running instance listens, a later start connects and sends its target.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/winui/system/system_integration.h"

namespace velto::winui::linux {

// "$XDG_RUNTIME_DIR/velto-instance.sock"; without a runtime folder,
// "instance.sock" in a folder /tmp/velto-<uid> that only the user may enter.
base::Result<std::string> InstanceSocketPath();

// Listens at path, taking over a socket file left by an instance that is
// gone. Only peers running as peerUid are heard; a peer gets
// kHandOverReadTimeout to send its message.
base::Result<std::unique_ptr<HandOverListener>> listenForHandOver(
    const std::string& path, uid_t peerUid, std::function<void(std::string target)> onHandOver);

// Sends the target to the instance listening at path when it runs as
// peerUid; false when there is none.
bool handOverTo(const std::string& path, uid_t peerUid, std::string_view target);

}  // namespace velto::winui::linux
