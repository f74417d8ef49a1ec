// Test helper: a self-signed certificate for 127.0.0.1 and its key, written
// as PEM files, made with OpenSSL at run time.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>

namespace velto::rendezvous::testing {

// Makes a P-256 key and a certificate signed with that same key, then writes each to its own PEM
// file, the private key unencrypted. It returns false if making, signing or writing fails, and
// later steps are then skipped, so a false result can leave one file behind without the other.
inline bool WriteSelfSignedCertificate(const std::filesystem::path& certificate,
                                       const std::filesystem::path& key) {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x509 = X509_new();
  bool ok = pkey != nullptr && x509 != nullptr;
  if (ok) {
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
    // Valid from a minute ago until a day from now, so a small clock difference does not make it
    // not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(x509), -60);
    X509_gmtime_adj(X509_getm_notAfter(x509), 24 * 3600);
    X509_set_pubkey(x509, pkey);
    X509_NAME* name = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // The issuer equals the subject, as self-signing requires; it is set before X509_sign because
    // the signature covers it.
    X509_set_issuer_name(x509, name);
    ok = X509_sign(x509, pkey, EVP_sha256()) > 0;
  }
  if (ok) {
    std::FILE* out = std::fopen(certificate.string().c_str(), "w");
    ok = out != nullptr && PEM_write_X509(out, x509) == 1;
    if (out) std::fclose(out);
  }
  if (ok) {
    std::FILE* out = std::fopen(key.string().c_str(), "w");
    ok = out != nullptr &&
         PEM_write_PrivateKey(out, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (out) std::fclose(out);
  }
  X509_free(x509);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace velto::rendezvous::testing
