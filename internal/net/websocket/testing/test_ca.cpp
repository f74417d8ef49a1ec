#include "internal/net/websocket/testing/test_ca.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <system_error>

namespace velto::net::websocket::testing {

namespace {

using base::Error;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BIOFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

bool isAddress(const std::string& name) {
  return name.find_first_not_of("0123456789.") == std::string::npos ||
         name.find(':') != std::string::npos;
}

bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for key, named commonName, signed by issuerKey (itself when
// issuer is null).
Cert makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer,
                     EVP_PKEY* issuerKey, long serial, const std::vector<std::string>& names) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (!issuer) {
    ok = addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    std::string alternatives;
    for (const std::string& name : names) {
      if (!alternatives.empty()) alternatives += ",";
      alternatives += (isAddress(name) ? "IP:" : "DNS:") + name;
    }
    ok = addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid") &&
         (alternatives.empty() ||
          addExtension(cert.get(), signer, NID_subject_alt_name, alternatives));
  }
  if (!ok || X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

Error writePEM(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  std::unique_ptr<BIO, BIOFree> out(BIO_new_file(path.string().c_str(), "w"));
  if (!out) return Error::New("cannot write " + path.string());
  bool ok =
      cert ? PEM_write_bio_X509(out.get(), cert) == 1
           : PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return ok ? Error() : Error::New("cannot write " + path.string());
}

}  // namespace

base::Result<TestCertificates> MakeTestCertificates(const std::filesystem::path& folder,
                                                    const std::vector<std::string>& names) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error::New("cannot create " + folder.string());
  Key caKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return Error::New("cannot make test keys");
  Cert ca = makeCertificate(caKey.get(), "Velto Test CA", nullptr, nullptr, 1, {});
  if (!ca) return Error::New("cannot make the test authority");
  Cert server = makeCertificate(serverKey.get(), names.empty() ? "localhost" : names.front(),
                                ca.get(), caKey.get(), 2, names);
  if (!server) return Error::New("cannot make the test server certificate");

  TestCertificates files{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
  if (Error err = writePEM(files.caFile, ca.get(), nullptr)) return err;
  if (Error err = writePEM(files.certFile, server.get(), nullptr)) return err;
  if (Error err = writePEM(files.keyFile, nullptr, serverKey.get())) return err;
  return files;
}

}  // namespace velto::net::websocket::testing
