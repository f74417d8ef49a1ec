// Where the configuration, the credential key and received files live, and
// the rendezvous address a fresh configuration starts with.
//
// One rule finds the per-user folders, and it never falls back to the
// working folder: a path that depended on where the program was started
// would scatter configurations and keys over whatever folders it ran in.
#pragma once

#include <string>

#include "internal/base/result.h"

namespace velto::discovery {

// The user's home folder: HOME when it is an absolute path, else the home
// folder of the account in the system's user database; an error when
// neither gives an absolute path.
base::Result<std::string> UserHomeDir();

// The home folder of the account running the program, from the system's
// user database (not from the environment).
base::Result<std::string> AccountHomeDir();

// The per-user configuration folder: APPDATA when it is an absolute path,
// else XDG_CONFIG_HOME when it is an absolute path, else ".config" in
// UserHomeDir; an error when none is known. Relative values are ignored.
base::Result<std::string> UserConfigDir();

// "config.json" in the folder "Velto" of UserConfigDir.
base::Result<std::string> DefaultConfigPath();

// "Downloads/Velto" inside USERPROFILE when it is an absolute path, else
// inside UserHomeDir; "" when no home folder is known, which names no
// folder: received files then have nowhere to go until one is set.
std::string DefaultFileTransferDir();

// The per-user key that protects stored credentials, kept beside the default
// configuration file ("credentials.key" in the same folder). It belongs to
// the user, not to a configuration file, so a configuration loaded from
// another path shares it.
base::Result<std::string> DefaultCredentialKeyPath();

// "wss://<rendezvous host>:19386/ws", the host being a setting of the build.
std::string DefaultSignalServer();

}  // namespace velto::discovery
