#pragma once
// The server side of TLS shared by every loop of a listener: one OpenSSL
// context per certificate (an SSL_CTX is safe to share between threads in
// OpenSSL 3), the choice among them by the name a client sends (SNI), and
// the protocol versions, ciphers and ALPN every connection is held to.
// Made once when serving starts; read-only while it serves.

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lirn/server/server_settings.h"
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

  // A server connection of the default certificate (SNI may switch it
  // during the handshake), or null when OpenSSL has no memory for one.
  SSL* new_connection() const;

  // The certificate context for a client's server name: an exact name
  // first, then a wildcard one, else the default (the first certificate).
  SSL_CTX* for_name(std::string_view name) const;

 private:
  explicit TlsContext(std::chrono::seconds ticket_period) : tickets_(ticket_period) {}
  friend int seal_or_open_ticket(SSL*, unsigned char*, unsigned char*, EVP_CIPHER_CTX*,
                                 EVP_MAC_CTX*, int);
  struct Name {
    std::string name;  // lower case; for a wildcard the part after "*."
    bool wildcard = false;
    SSL_CTX* context = nullptr;
  };
  std::vector<SSL_CTX*> contexts_;  // owned; [0] is the default
  std::vector<Name> names_;
  TicketKeys tickets_;  // shared by every certificate's context
};

// The ticket callback of every context: the keys of the TlsContext the
// SSL_CTX belongs to.
int seal_or_open_ticket(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                        EVP_MAC_CTX* mac, int seal);

}  // namespace lirn::tls
