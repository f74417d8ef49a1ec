/*
 * Converts bytes to unpadded base64 text and back. The encoder packs three bytes into 24 bits and
 * cuts them into four symbols; the decoder gathers six bits per symbol and emits three bytes per
 * full group. Its lookup table is built at compile time from the encoder's own alphabet, so both
 * directions agree on each symbol. A short last group is handled after the main loop on either
 * side.
 */
#include "internal/protocol/base64url.h"

#include <array>

namespace velto::protocol {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Symbol values end at 63, so neither marker can be mistaken for one.
constexpr uint8_t kInvalid = 0xFF;
constexpr uint8_t kSkip = 0xFE;

constexpr std::array<uint8_t, 256> makeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  table['\r'] = kSkip;
  table['\n'] = kSkip;
  return table;
}

constexpr std::array<uint8_t, 256> kDecode = makeDecodeTable();

base::Error illegalAt(size_t offset) {
  return base::Error::New("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string EncodeBase64URL(std::span<const uint8_t> data) {
  std::string out;
  // The exact length, rounded up: 4 bytes give (16 + 2) / 3 = 6 symbols.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest == 1) {
    // For "f" (0x66) the top six bits are 25, 'Z', and the remaining two bits padded with zeros
    // are 32, 'g'.
    uint32_t v = uint32_t{data[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

base::Result<std::vector<uint8_t>> DecodeBase64URL(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t bits = 0;
  int symbols = 0;          // symbols in the current group of four
  size_t lastSymbolAt = 0;  // offset of the most recent symbol
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t value = kDecode[static_cast<uint8_t>(text[i])];
    if (value == kSkip) continue;
    if (value == kInvalid) return illegalAt(i);
    bits = (bits << 6) | value;
    // Remembered so that a lone last symbol is reported at its own offset, not at that of a line
    // break after it.
    lastSymbolAt = i;
    if (++symbols == 4) {
      out.push_back(static_cast<uint8_t>(bits >> 16));
      out.push_back(static_cast<uint8_t>(bits >> 8));
      out.push_back(static_cast<uint8_t>(bits));
      bits = 0;
      symbols = 0;
    }
  }
  switch (symbols) {
    case 0:
      break;
    case 1:
      // Six bits cannot make a byte: the text was cut short.
      return illegalAt(lastSymbolAt);
    case 2:
      // Twelve bits hold one byte and four spare bits: "Zg" is 25 * 64 + 32 = 1632, and 1632 >> 4
      // is 102, 'f'.
      out.push_back(static_cast<uint8_t>(bits >> 4));
      break;
    case 3:
      // Eighteen bits hold two bytes, with two spare bits below them.
      out.push_back(static_cast<uint8_t>(bits >> 10));
      out.push_back(static_cast<uint8_t>(bits >> 2));
      break;
  }
  return out;
}

}  // namespace velto::protocol
