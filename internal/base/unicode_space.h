// White space as Unicode defines it, which names and addresses typed by
// people are trimmed by (the same set on every installation and the
// rendezvous server, so that they agree on what is blank).
#pragma once

#include <string_view>

namespace velto::base {

// text without the white space around it. Bytes that are not valid UTF-8
// count as text.
std::string_view TrimSpace(std::string_view text);

}  // namespace velto::base
