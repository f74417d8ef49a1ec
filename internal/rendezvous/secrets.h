// Passwords and session tokens: how they are made, kept and checked. A
// password is kept only as an Argon2id hash (libargon2, the reference
// implementation); a token is 256 random bits handed to the client once and
// kept only as its SHA-256 digest, which is enough for a value that cannot
// be guessed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace velto::rendezvous {

// Argon2id's costs. The defaults are the OWASP recommendation for Argon2id
// (19 MiB, two passes, one lane): about 50 ms of one core per hash.
struct PasswordCost {
  uint32_t passes = 2;
  uint32_t memoryKiB = 19 * 1024;
  uint32_t lanes = 1;
};

// The encoded hash ("$argon2id$v=19$m=...,t=...,p=...$salt$hash") of password
// with a fresh random salt.
base::Result<std::string> HashPassword(std::string_view password, const PasswordCost& cost);

// True when password matches the encoded hash, whatever costs it was made
// with; false for anything that is not an Argon2id hash.
bool VerifyPassword(std::string_view encodedHash, std::string_view password);

// A new session token: 64 lower-case hexadecimal digits.
base::Result<std::string> NewToken();

// The form a token is stored and looked up in: its SHA-256 digest in hex.
std::string TokenDigest(std::string_view token);

}  // namespace velto::rendezvous
