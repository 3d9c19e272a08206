#pragma once
// The server side of TLS shared by every loop of a listener: one OpenSSL
// context per certificate (an SSL_CTX is safe to share between threads in
// OpenSSL 3), the choice among them by the name a client sends (SNI), and
// the protocol versions, ciphers and ALPN every connection is held to.
// Made once when serving starts; read-only while it serves.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lirn/server/server_settings.h"
#include "lirn/tls/kernel_tls.h"
#include "lirn/tls/ticket_keys.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace lirn::tls {

class TlsContext;
// The context, or one line saying which file could not be used and why.
using TlsContextOrError = std::variant<std::unique_ptr<TlsContext>, std::string>;

class TlsContext {
 public:
  // Loads every certificate and key of `settings` (each key must match its
  // certificate).
  static TlsContextOrError create(const TlsSettings& settings);
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  ~TlsContext();

  // Reads the certificate and key files again, from any thread: "" once
  // the handshakes that start from now on use them; otherwise the line
  // saying which file failed and why, and the certificates in use stay.
  // Open connections go on with the certificate they began with.
  std::string reload();

  // A server connection of the default certificate (SNI may switch it
  // during the handshake), or null when OpenSSL has no memory for one.
  SSL* new_connection() const;

  // Switches `ssl` to the certificate for a client's server name: an
  // exact name first, then a wildcard one, else the default (the first
  // certificate).
  void choose(SSL* ssl, std::string_view name) const;

  // Whether connections hand their sending keys to the kernel: asked for
  // (TlsSettings::kernel_tls) and the kernel has the protocol.
  bool kernel_tls() const { return kernel_tls_; }

 private:
  explicit TlsContext(const TlsSettings& settings)
      : settings_(settings),
        tickets_(std::chrono::seconds(settings.ticket_key_rotation_secs)),
        kernel_tls_(settings.kernel_tls && kernel_tls_available()) {}
  friend int seal_or_open_ticket(SSL*, unsigned char*, unsigned char*, EVP_CIPHER_CTX*,
                                 EVP_MAC_CTX*, int);
  struct Name {
    std::string name;  // lower case; for a wildcard the part after "*."
    bool wildcard = false;
    SSL_CTX* context = nullptr;
  };
  // One loading of the files: a context per certificate ([0] the
  // default) and the names that choose them. Never changed once made.
  struct Certificates {
    Certificates() = default;
    Certificates(const Certificates&) = delete;
    Certificates& operator=(const Certificates&) = delete;
    ~Certificates();
    SSL_CTX* for_name(std::string_view name) const;
    std::vector<SSL_CTX*> contexts;  // owned
    std::vector<Name> names;
  };
  using CertificatesOrError = std::variant<std::shared_ptr<const Certificates>, std::string>;
  CertificatesOrError load();
  std::shared_ptr<const Certificates> current() const;

  const TlsSettings settings_;
  mutable std::mutex mutex_;  // guards certificates_ (the pointer, not what it points to)
  std::shared_ptr<const Certificates> certificates_;
  TicketKeys tickets_;  // shared by every certificate's context, across reloads
  const bool kernel_tls_;
};

// The ticket callback of every context: the keys of the TlsContext the
// SSL_CTX belongs to.
int seal_or_open_ticket(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                        EVP_MAC_CTX* mac, int seal);

}  // namespace lirn::tls
