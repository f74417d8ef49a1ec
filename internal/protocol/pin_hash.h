// The form in which a PIN leaves the machine where it was typed or stored.
#pragma once

#include <string>
#include <string_view>

namespace velto::protocol {

// SHA-256 of the PIN's bytes exactly as given (no salt, no trimming), as 64
// lower-case hexadecimal digits. Peers and the rendezvous server compare
// these texts, so the form cannot change without them.
std::string HashPIN(std::string_view pin);

}  // namespace velto::protocol
