/*
 * Checks the signed texts byte for byte, then signs them with a freshly generated key and verifies
 * the result. Altering one field at a time shows that the signature covers it. The last test
 * covers which nonces are accepted.
 */
#include "internal/protocol/device_proof.h"

#include <gtest/gtest.h>

#include "internal/base/ed25519.h"

namespace velto::protocol {
namespace {

namespace ed25519 = base::ed25519;

TEST(DeviceProofTest, TextsAreTheDocumentedLines) {
  EXPECT_EQ(RegisterProofText("123456789", "KEY", "NONCE"),
            "velto-register-v1\n123456789\nKEY\nNONCE\n");
  // An empty SDP still gets a digest line: these digits are the SHA-256 of empty input.
  EXPECT_EQ(PairProofText("123456789", "987654321", ""),
            "velto-pair-v1\n123456789\n987654321\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n");
}

TEST(DeviceProofTest, AProofPassesOnlyForWhatWasSigned) {
  base::Result<ed25519::KeyPair> key = ed25519::Generate();
  ASSERT_TRUE(key.ok());
  const std::string nonce = ed25519::EncodeBase64(std::string(kRegisterNonceBytes, 'n'));
  const std::string registered =
      *ed25519::Sign(key->privateKeyPEM, RegisterProofText("111111111", key->publicKey, nonce));
  EXPECT_TRUE(VerifyRegisterProof("111111111", key->publicKey, nonce, registered));
  // Same key, nonce and signature; only the last digit of the device ID differs.
  EXPECT_FALSE(VerifyRegisterProof("111111112", key->publicKey, nonce, registered));
  EXPECT_FALSE(VerifyRegisterProof("111111111", key->publicKey, nonce + "x", registered));

  const std::string paired =
      *ed25519::Sign(key->privateKeyPEM, PairProofText("111111111", "222222222", "v=0\r\n"));
  EXPECT_TRUE(VerifyPairProof("111111111", "222222222", "v=0\r\n", key->publicKey, paired));
  EXPECT_FALSE(VerifyPairProof("111111111", "222222222", "v=1\r\n", key->publicKey, paired));
  // The offer is unchanged here, but it names another target, so a proof made for one host does
  // not serve at a second.
  EXPECT_FALSE(VerifyPairProof("333333333", "222222222", "v=0\r\n", key->publicKey, paired));
  // A registration proof is no pairing proof, whatever the fields.
  EXPECT_FALSE(VerifyPairProof("111111111", key->publicKey, nonce, key->publicKey, registered));
}

TEST(DeviceProofTest, OnlyThirtyTwoByteNoncesAreSigned) {
  EXPECT_TRUE(IsRegisterNonce(ed25519::EncodeBase64(std::string(32, '\0'))));
  // In padded base64, 31 and 32 bytes both take 44 characters, so only decoding tells them apart.
  EXPECT_FALSE(IsRegisterNonce(ed25519::EncodeBase64(std::string(31, '\0'))));
  EXPECT_FALSE(IsRegisterNonce(ed25519::EncodeBase64(std::string(64, '\0'))));
  EXPECT_FALSE(IsRegisterNonce("velto-pair-v1"));
}

}  // namespace
}  // namespace velto::protocol
