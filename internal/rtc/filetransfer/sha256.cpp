/*
 * Wraps an OpenSSL digest context that is ready once constructed, fed piece by piece, and
 * restarted when the result is read, so one object can hash several contents in turn.
 */
#include "internal/rtc/filetransfer/sha256.h"

#include <openssl/evp.h>

#include <array>
#include <new>

#include "internal/rtc/filetransfer/file_message.h"

namespace velto::rtc::filetransfer {

namespace {

EVP_MD_CTX* digest(void* ctx) { return static_cast<EVP_MD_CTX*>(ctx); }

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(digest(ctx_), EVP_sha256(), nullptr) != 1) {
    // A constructor that throws gets no destructor call, so the context is freed here; freeing
    // null does nothing.
    EVP_MD_CTX_free(digest(ctx_));
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(digest(ctx_)); }

void Sha256::Update(std::span<const uint8_t> data) {
  EVP_DigestUpdate(digest(ctx_), data.data(), data.size());
}

std::string Sha256::HexFinal() {
  std::array<uint8_t, EVP_MAX_MD_SIZE> out{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(digest(ctx_), out.data(), &size);
  EVP_DigestInit_ex(digest(ctx_), EVP_sha256(), nullptr);
  return HexLower(std::span<const uint8_t>(out.data(), size));
}

}  // namespace velto::rtc::filetransfer
