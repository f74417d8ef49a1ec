#include "internal/base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velto::base {

Error RandomBytes(void* buffer, size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t got = getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::string("read random source: ") + std::strerror(errno));
    }
    out += got;
    size -= static_cast<size_t>(got);
  }
  return Error();
}

Result<uint64_t> RandomBelow(uint64_t bound) {
  // Rejection sampling: drop draws from the incomplete top range so every
  // result is equally likely.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    uint64_t draw = 0;
    if (Error err = RandomBytes(&draw, sizeof draw)) return err;
    if (draw < limit) return draw % bound;
  }
}

Result<std::string> RandomDigits(int n) {
  if (n < 1 || n > 18) return Error::New("random digits: length must be 1 to 18");
  uint64_t bound = 1;
  for (int i = 0; i < n; ++i) bound *= 10;
  Result<uint64_t> value = RandomBelow(bound);
  if (!value.ok()) return value.error();
  std::string digits = std::to_string(*value);
  return std::string(static_cast<size_t>(n) - digits.size(), '0') + digits;
}

}  // namespace velto::base
