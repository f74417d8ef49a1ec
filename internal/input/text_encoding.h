// Text conversions the injector and the clipboard need: UTF-8 (the
// program's text) to UTF-16 units, and Latin-1 for older clipboard clients.
#pragma once

#include <string>
#include <string_view>

namespace velto::input {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the code point at text[pos] and advances pos. A byte that does not
// start a valid, shortest-form sequence of a code point outside the
// surrogate range decodes as U+FFFD and advances by one.
char32_t NextCodePoint(std::string_view text, size_t& pos);

// UTF-16 units of the text; invalid bytes become U+FFFD.
std::u16string ToUTF16(std::string_view text);

// Appends the UTF-8 form of a code point.
void AppendUTF8(std::string& out, char32_t codePoint);

// ISO 8859-1 bytes as UTF-8.
std::string Latin1ToUTF8(std::string_view text);

// UTF-8 as ISO 8859-1; characters outside it become '?'.
std::string UTF8ToLatin1(std::string_view text);

}  // namespace velto::input
