/*
 * Gives OpenSSL the key material to seal or open a session ticket, from a current key and the one
 * before it. use() rotates and picks a key under the mutex, then sets up cipher and MAC from its
 * own copy outside the lock. No timer drives rotation: it happens when a ticket is next handled.
 */
#include "lirn/tls/ticket_keys.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>

namespace lirn::tls {

TicketKeys::TicketKeys(std::chrono::seconds period) : period_(period), made_at_(Clock::now()) {
  usable_ = make(current_);
}

bool TicketKeys::make(Key& key) {
  return RAND_bytes(key.name, sizeof key.name) == 1 &&
         RAND_bytes(key.cipher, sizeof key.cipher) == 1 && RAND_bytes(key.mac, sizeof key.mac) == 1;
}

void TicketKeys::rotate(Clock::time_point now) {
  // With a period of 60 minutes, a call at age 90 makes a new key and keeps the old one for
  // opening; at age 120 or more the old one is dropped as well.
  const Clock::duration age = now - made_at_;
  if (age < period_) return;
  Key next{};
  if (!make(next)) return;  // the current key serves on until one can be made
  // After two periods without a handshake the current key is past its
  // time as well: no ticket of it opens.
  has_previous_ = age < 2 * period_;
  previous_ = current_;
  current_ = next;
  made_at_ = now;
}

int TicketKeys::use(unsigned char name[16], unsigned char iv[16], EVP_CIPHER_CTX* cipher,
                    EVP_MAC_CTX* mac, bool seal) {
  Key key{};
  int found = 1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!usable_) return seal ? -1 : 0;
    rotate(Clock::now());
    if (seal || std::memcmp(name, current_.name, sizeof current_.name) == 0) {
      key = current_;
    } else if (has_previous_ && std::memcmp(name, previous_.name, sizeof previous_.name) == 0) {
      key = previous_;
      found = 2;
    } else {
      return 0;
    }
  }
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.mac, sizeof key.mac),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end()};
  if (seal) {
    // The name travels in the ticket unencrypted, and is how a later call finds the key again.
    std::memcpy(name, key.name, sizeof key.name);
    if (RAND_bytes(iv, 16) != 1 ||
        EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.cipher, iv) != 1) {
      return -1;
    }
  } else if (EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.cipher, iv) != 1) {
    return -1;
  }
  if (EVP_MAC_CTX_set_params(mac, params) != 1) return -1;
  return found;
}

}  // namespace lirn::tls
