// Random values from OpenSSL's cryptographic generator, seeded by the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace velto::base {

// Fills buffer with cryptographically random bytes.
Error RandomBytes(void* buffer, size_t size);

// A uniformly distributed integer in [0, bound), bound > 0.
Result<uint64_t> RandomBelow(uint64_t bound);

// n decimal digits (1 <= n <= 18): a uniform integer in [0, 10^n) written in
// decimal and left-padded with zeros, so the text may begin with zeros.
Result<std::string> RandomDigits(int n);

}  // namespace velto::base
