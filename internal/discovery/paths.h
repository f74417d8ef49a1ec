// Where the configuration, the credential key and received files live, and
// the rendezvous address a fresh configuration starts with.
#pragma once

#include <string>

namespace velto::discovery {

// "$APPDATA/Velto/config.json" when APPDATA is set; otherwise
// "$XDG_CONFIG_HOME/Velto/config.json" (XDG_CONFIG_HOME defaulting to
// "$HOME/.config"); ".velto-config.json" in the working folder when no
// per-user folder is known.
std::string DefaultConfigPath();

// "Downloads/Velto" inside USERPROFILE, or inside HOME when USERPROFILE is
// not set.
std::string DefaultFileTransferDir();

// The per-user key that protects stored credentials, kept beside the default
// configuration file ("credentials.key" in the same folder). It belongs to
// the user, not to a configuration file, so a configuration loaded from
// another path shares it.
std::string DefaultCredentialKeyPath();

// "wss://<rendezvous host>:19386/ws", the host being a setting of the build.
std::string DefaultSignalServer();

}  // namespace velto::discovery
