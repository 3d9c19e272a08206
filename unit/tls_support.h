#pragma once
// Certificates the TLS tests make when they run (no key is kept in the
// tree): a P-256 key and a self-signed certificate for `names` (the first
// is also its common name), written as PEM files.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace lirn::tls_support {

struct MadeCertificate {
  std::string chain;
  std::string key;
};

// Writes FOLDER/FILE.crt and FOLDER/FILE.key. Each certificate made gets a
// serial of its own, so files written again over old ones are told apart.
inline MadeCertificate make_certificate(const std::filesystem::path& folder,
                                        const std::string& file,
                                        const std::vector<std::string>& names = {"localhost"}) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::rand() % 100000 + 1));
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(names.front().c_str()), -1, -1,
                             0);
  X509_set_issuer_name(x, subject);
  std::string alt;
  for (const std::string& name : names) alt += (alt.empty() ? "DNS:" : ",DNS:") + name;
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, alt.c_str());
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(x, key, EVP_sha256());
  MadeCertificate made{(folder / (file + ".crt")).string(), (folder / (file + ".key")).string()};
  FILE* out = std::fopen(made.chain.c_str(), "w");
  PEM_write_X509(out, x);
  std::fclose(out);
  out = std::fopen(made.key.c_str(), "w");
  PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
  X509_free(x);
  EVP_PKEY_free(key);
  return made;
}

}  // namespace lirn::tls_support
