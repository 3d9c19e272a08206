#pragma once
// The keys TLS session tickets are sealed with, shared by every loop and
// every certificate of a listener: a client that comes back resumes
// whichever loop SO_REUSEPORT hands it to, whatever name it asks for. A
// new key is made every period; the one before it still opens tickets for
// one period more (and such a client gets a ticket of the new key), so a
// ticket lives at most two periods and a key that leaked stops opening
// new sessions soon. The keys live in memory only: a restart makes new
// ones, and the clients do one full handshake each.

#include <chrono>
#include <mutex>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace lirn::tls {

class TicketKeys {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TicketKeys(std::chrono::seconds period);

  // OpenSSL's ticket callback (SSL_CTX_set_tlsext_ticket_key_evp_cb), from
  // any loop's thread: to seal (`seal` true), fills in the key's name and
  // a fresh IV and returns 1; to open, finds the key `name` names and
  // returns 1 (the current key), 2 (the previous one: the client gets a
  // ticket of the current key) or 0 (unknown or expired: a full handshake). -1 on failure.
  int use(unsigned char name[16], unsigned char iv[16], EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
          bool seal);

 private:
  struct Key {
    unsigned char name[16];
    unsigned char cipher[32];  // AES-256-CBC
    unsigned char mac[32];     // HMAC-SHA256
  };
  static bool make(Key& key);
  // Under mutex_: a new key once the current one is a period old.
  void rotate(Clock::time_point now);

  const Clock::duration period_;
  std::mutex mutex_;
  Key current_{};
  Key previous_{};
  bool has_previous_ = false;
  bool usable_ = false;  // false when no key could be made: no tickets
  Clock::time_point made_at_;
};

}  // namespace lirn::tls
