/*
 * Compares HashPIN with fixed SHA-256 texts, then checks that near copies of one PIN hash
 * differently.
 */
#include "internal/protocol/pin_hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::protocol {
namespace {

TEST(HashPIN, KnownDigestsInLowerCaseHex) {
  const struct {
    std::string pin;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"123456", "8d969eef6ecad3c29a3a629280e686cf0c3f5d5a86aff3ca12020c923adc6c92"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(HashPIN(c.pin), c.want) << c.pin;
}

TEST(HashPIN, HashesTheBytesExactlyAsGiven) {
  const std::string pin = HashPIN("123456");
  // The explicit length of 7 keeps the trailing zero byte, which a plain literal would drop, and
  // the full-width digits are other bytes than the ASCII ones.
  for (const std::string& other : std::vector<std::string>{
           " 123456", "123456 ", "123456\n", std::string("123456\0", 7), "１２３４５６"}) {
    EXPECT_NE(HashPIN(other), pin) << other;
  }
}

}  // namespace
}  // namespace velto::protocol
