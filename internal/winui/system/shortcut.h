// Desktop shortcuts to saved devices: what a shortcut connects to and what
// it is called. The platform part (createShortcut) writes the file.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/discovery/config/config_data.h"

namespace velto::winui {

inline constexpr std::string_view kInvalidShortcutTarget = "快捷方式目标无效";
inline constexpr std::string_view kDefaultShortcutName = "远程电脑";
inline constexpr size_t kMaxShortcutNameCodePoints = 60;

// The device ID when there is one, when the device is reached by signaling or
// when it has no address; else the address. An empty target, or one with a
// double quote, a carriage return, a line feed or a NUL, is refused with
// kInvalidShortcutTarget.
base::Result<std::string> ShortcutTarget(const discovery::SavedDevice& device);

// The remark, else the device ID, else kDefaultShortcutName; with each of
// < > : " / \ | ? * and each character below U+0020 made "_", and cut to its
// first 60 code points. Safe as (part of) a file name.
std::string ShortcutName(const discovery::SavedDevice& device);

// "Velto - " and the name: the shortcut's file name without its extension.
std::string ShortcutBaseName(std::string_view name);

}  // namespace velto::winui
