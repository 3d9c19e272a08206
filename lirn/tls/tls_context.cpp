#include "lirn/tls/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>

#include "lirn/core/ascii.h"
#include "lirn/io/socket_ops.h"

namespace lirn::tls {
namespace {

// Mozilla's "intermediate" profile (version 5.7): TLS 1.2 only with
// ephemeral key exchange and AEAD ciphers. The server's order decides
// (a client that lists a weaker cipher first does not get it), except
// that a client which puts ChaCha20-Poly1305 first gets it: that is how a
// client without AES instructions says so.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:P-256:P-384";
// ALPN's wire form: a length byte, then the name (RFC 7301, section 3.1).
constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// OpenSSL's reason for the last failure, its queue emptied.
std::string openssl_reason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "no reason given";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

int choose_alpn(SSL*, const unsigned char** out, unsigned char* out_length,
                const unsigned char* offered, unsigned int offered_length, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_length, kAlpnHttp11, sizeof kAlpnHttp11, offered,
                            offered_length) != OPENSSL_NPN_NEGOTIATED) {
    // Only protocols this server does not speak: no_application_protocol.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

int choose_certificate(SSL* ssl, int*, void* argument) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name == nullptr) return SSL_TLSEXT_ERR_OK;  // no name sent: the default
  static_cast<const TlsContext*>(argument)->choose(ssl, name);
  return SSL_TLSEXT_ERR_OK;
}

bool readable(const std::string& path, std::string& why) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    why = io::failure_text("opening " + path, errno);
    return false;
  }
  std::fclose(file);
  return true;
}

// The DNS names of the certificate's subjectAltName.
std::vector<std::string> certificate_names(SSL_CTX* context) {
  std::vector<std::string> names;
  X509* certificate = SSL_CTX_get0_certificate(context);
  if (certificate == nullptr) return names;
  auto* alt = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (alt == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(alt); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(alt, i);
    if (entry->type != GEN_DNS) continue;
    const ASN1_STRING* text = entry->d.dNSName;
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                       static_cast<std::size_t>(ASN1_STRING_length(text)));
  }
  GENERAL_NAMES_free(alt);
  return names;
}

}  // namespace

TlsContext::Certificates::~Certificates() {
  for (SSL_CTX* context : contexts) SSL_CTX_free(context);
}

TlsContext::CertificatesOrError TlsContext::load() {
  auto made = std::make_shared<Certificates>();
  for (const TlsCertificate& entry : settings_.certificates) {
    std::string why;
    if (!readable(entry.chain_file, why) || !readable(entry.key_file, why)) {
      return "TLS certificate: " + why + ": give the path of a readable PEM file";
    }
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) return "TLS: no context could be made: " + openssl_reason();
    made->contexts.push_back(context);
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
    // No renegotiation (a client could make the server do a handshake's
    // work over and over); no TLS compression (CRIME); the server's cipher
    // order, in TLS 1.2 and 1.3 alike.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                     SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
    // An idle connection keeps no read or write buffer of 16 KiB or more.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_dh_auto(context, 1);
    if (SSL_CTX_set_cipher_list(context, kTls12Ciphers) != 1 ||
        SSL_CTX_set_ciphersuites(context, kTls13Suites) != 1 ||
        SSL_CTX_set1_groups_list(context, kGroups) != 1) {
      return "TLS: this OpenSSL refuses the cipher profile: " + openssl_reason();
    }
    if (SSL_CTX_use_certificate_chain_file(context, entry.chain_file.c_str()) != 1) {
      return "TLS certificate " + entry.chain_file +
             " could not be loaded (a PEM chain, the server's certificate first): " +
             openssl_reason();
    }
    const bool key_loaded =
        SSL_CTX_use_PrivateKey_file(context, entry.key_file.c_str(), SSL_FILETYPE_PEM) == 1;
    const unsigned long key_error = key_loaded ? 0 : ERR_peek_last_error();
    if ((!key_loaded && ERR_GET_LIB(key_error) == ERR_LIB_X509 &&
         ERR_GET_REASON(key_error) == X509_R_KEY_VALUES_MISMATCH) ||
        (key_loaded && SSL_CTX_check_private_key(context) != 1)) {
      ERR_clear_error();
      return "TLS key " + entry.key_file + " does not match the certificate " + entry.chain_file +
             ": give the key the certificate was made for";
    }
    if (!key_loaded) {
      return "TLS key " + entry.key_file +
             " could not be loaded (a PEM private key): " + openssl_reason();
    }
    SSL_CTX_set_alpn_select_cb(context, choose_alpn, nullptr);
    SSL_CTX_set_app_data(context, this);
    SSL_CTX_set_tlsext_ticket_key_evp_cb(context, seal_or_open_ticket);
    SSL_CTX_set_tlsext_servername_callback(context, choose_certificate);
    SSL_CTX_set_tlsext_servername_arg(context, this);
    // The TLS 1.3 secret the kernel's sending keys are made from.
    if (kernel_tls_) report_secrets(context);
    const std::vector<std::string> names =
        entry.names.empty() ? certificate_names(context) : entry.names;
    for (const std::string& name : names) {
      const bool wildcard = name.starts_with("*.");
      made->names.push_back(Name{.name = lower(wildcard ? name.substr(2) : name),
                                 .wildcard = wildcard,
                                 .context = context});
    }
  }
  if (made->contexts.empty()) return "TLS: no certificate given (TlsSettings::certificates)";
  return made;
}

TlsContextOrError TlsContext::create(const TlsSettings& settings) {
  std::unique_ptr<TlsContext> made(new TlsContext(settings));
  CertificatesOrError loaded = made->load();
  if (auto* why = std::get_if<std::string>(&loaded)) return std::move(*why);
  made->certificates_ = std::move(std::get<std::shared_ptr<const Certificates>>(loaded));
  return made;
}

std::string TlsContext::reload() {
  CertificatesOrError loaded = load();
  if (auto* why = std::get_if<std::string>(&loaded)) return std::move(*why);
  std::shared_ptr<const Certificates> fresh =
      std::move(std::get<std::shared_ptr<const Certificates>>(loaded));
  // The old set goes once no handshake holds it; connections made with
  // its certificates keep a reference of their own (SSL_new, SSL_set_SSL_CTX).
  std::lock_guard<std::mutex> lock(mutex_);
  certificates_.swap(fresh);
  return "";
}

std::shared_ptr<const TlsContext::Certificates> TlsContext::current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return certificates_;
}

int seal_or_open_ticket(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                        EVP_MAC_CTX* mac, int seal) {
  auto* owner = static_cast<TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (owner == nullptr) return seal != 0 ? -1 : 0;
  return owner->tickets_.use(name, iv, cipher, mac, seal != 0);
}

TlsContext::~TlsContext() = default;

SSL* TlsContext::new_connection() const {
  const std::shared_ptr<const Certificates> certificates = current();
  SSL* ssl = SSL_new(certificates->contexts.front());
  if (ssl != nullptr) SSL_set_accept_state(ssl);
  return ssl;
}

void TlsContext::choose(SSL* ssl, std::string_view name) const {
  const std::shared_ptr<const Certificates> certificates = current();
  SSL_CTX* chosen = certificates->for_name(name);
  // The connection holds a reference of its own to the context it switches to.
  if (chosen != SSL_get_SSL_CTX(ssl)) SSL_set_SSL_CTX(ssl, chosen);
}

SSL_CTX* TlsContext::Certificates::for_name(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const Name& n : names) {
    if (!n.wildcard && n.name == wanted) return n.context;
  }
  // "*.example.com" stands for one label: a.example.com, not a.b.example.com.
  const std::size_t dot = wanted.find('.');
  if (dot != std::string::npos && dot > 0) {
    const std::string_view parent = std::string_view(wanted).substr(dot + 1);
    for (const Name& n : names) {
      if (n.wildcard && n.name == parent) return n.context;
    }
  }
  return contexts.front();
}

}  // namespace lirn::tls
