// Text at the Windows API boundary: the program's UTF-8 to and from the
// system's UTF-16, and the system's message for an error code.
#pragma once

#include <string>
#include <string_view>

namespace velto::base::win32 {

// Invalid sequences become U+FFFD either way.
std::wstring ToWide(std::string_view text);
std::string FromWide(std::wstring_view text);

// The system's message for code, without the trailing period and line
// break; "Windows error <code>" when the system has none.
std::string SystemMessage(unsigned long code);

}  // namespace velto::base::win32
