// A running SHA-256 over content that arrives in pieces.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velto::rtc::filetransfer {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::span<const uint8_t> data);
  // Lower-case hex of everything given so far; starts a new digest.
  std::string HexFinal();

 private:
  void* ctx_;
};

}  // namespace velto::rtc::filetransfer
