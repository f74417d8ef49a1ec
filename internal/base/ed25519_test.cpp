/*
 * Runs fresh key pairs through signing and verifying, then changes the message, the key and the
 * signature one at a time so that each refusal has a single cause. The base64 cases cover wrong
 * length, wrong padding and non-canonical text.
 */
#include "internal/base/ed25519.h"

#include <gtest/gtest.h>

namespace velto::base::ed25519 {
namespace {

TEST(Ed25519Test, SignaturesVerifyOnlyForTheirKeyAndMessage) {
  base::Result<KeyPair> key = Generate();
  base::Result<KeyPair> other = Generate();
  ASSERT_TRUE(key.ok() && other.ok());
  EXPECT_EQ(key->publicKey.size(), 44u);
  EXPECT_EQ(*PublicKeyOf(key->privateKeyPEM), key->publicKey);

  base::Result<std::string> signature = Sign(key->privateKeyPEM, "message");
  ASSERT_TRUE(signature.ok());
  EXPECT_EQ(signature->size(), 88u);
  EXPECT_TRUE(Verify(key->publicKey, "message", *signature));
  EXPECT_FALSE(Verify(key->publicKey, "messagE", *signature));
  EXPECT_FALSE(Verify(other->publicKey, "message", *signature));

  std::string flipped = *signature;
  // Picks a letter that differs from the present one. The text stays valid base64 of the right
  // length, so only the signature check itself can refuse it.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(Verify(key->publicKey, "message", flipped));
  EXPECT_FALSE(Verify(key->publicKey, "message", ""));
  EXPECT_FALSE(Verify("", "message", *signature));
  EXPECT_FALSE(Sign("not a key", "message").ok());
}

TEST(Ed25519Test, Base64IsExactAndCanonical) {
  EXPECT_EQ(EncodeBase64("abcd"), "YWJjZA==");
  EXPECT_EQ(DecodeBase64("YWJjZA==", 4), "abcd");
  for (const char* text : {"YWJjZA=", "YWJjZA==", "YWJjZB==", "YWJj ZA=", "????????"}) {
    // Only the first-but-one is the canonical text of four bytes.
    EXPECT_EQ(DecodeBase64(text, 4).has_value(), std::string_view(text) == "YWJjZA==") << text;
  }
  // Five bytes also take eight characters ending in "=", so this text passes the length and
  // padding checks. It fails on encoding again, which gives "YWJjZAA=".
  EXPECT_FALSE(DecodeBase64("YWJjZA==", 5).has_value());
}

}  // namespace
}  // namespace velto::base::ed25519
