#include "internal/base/unicode_space.h"

#include <cstddef>
#include <cstdint>

namespace velto::base {

namespace {

// Decodes one UTF-8 sequence starting at text[i]; returns its length and
// the code point, or length 1 and -1 for a byte that starts no valid one.
size_t DecodeRune(std::string_view text, size_t i, int32_t& rune) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  rune = -1;
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (length == 0 || i + length > text.size()) return 1;
  int32_t value = b0 & (0x3F >> (length - 1));
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 1;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  rune = value;
  return length;
}

bool IsSpaceRune(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    int32_t rune;
    size_t length = DecodeRune(text, begin, rune);
    if (!IsSpaceRune(rune)) break;
    begin += length;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the first byte of the last sequence.
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    int32_t rune;
    size_t length = DecodeRune(text, start, rune);
    if (start + length != end || !IsSpaceRune(rune)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace velto::base
