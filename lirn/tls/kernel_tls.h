#pragma once
// Kernel TLS for sending (Linux's "tls" upper layer protocol): once a
// connection's handshake is done and its last handshake bytes have gone,
// the server's write key, IV and record sequence number go to the socket
// (setsockopt TLS_TX), and from then on the connection's output is handed
// to the kernel as plaintext, which it seals into records: file answers go
// with sendfile(2) from the page cache, never read into the loop's memory.
// Receiving stays in OpenSSL.
//
// OpenSSL works on memory BIOs here, so it never hands keys to a socket
// itself; the keys are made from what OpenSSL tells: for TLS 1.3 the
// server's application traffic secret (the keylog callback) expanded as
// RFC 8446 section 7.3 says, for TLS 1.2 the master secret and the hello
// randoms through the PRF (RFC 5246 section 6.3). The sequence number is
// the count of records OpenSSL wrote under that key (its message callback
// reports each record's header).

#include <linux/tls.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace lirn::tls {

// What the kernel is given for one direction: one of the crypto_info
// structures of linux/tls.h (tls12_crypto_info_aes_gcm_128, _aes_gcm_256
// or _chacha20_poly1305, as info.cipher_type says), its `size` bytes.
struct KernelKeys {
  alignas(tls_crypto_info) unsigned char bytes[sizeof(tls12_crypto_info_aes_gcm_256)] = {};
  socklen_t size = 0;  // 0: this connection's cipher is not one the kernel takes

  tls_crypto_info info() const {
    tls_crypto_info head;
    std::memcpy(&head, bytes, sizeof head);
    return head;
  }
};

// What a connection's handshake leaves for its kernel keys; filled by
// OpenSSL's callbacks (set with watch_keys()), so it must stay where it is
// while the connection lives.
struct KeyWatch {
  // The TLS 1.3 server application traffic secret ("SERVER_TRAFFIC_SECRET_0").
  unsigned char secret[48] = {};
  std::uint8_t secret_size = 0;
  bool ccs_written = false;
  // Records written since the TLS 1.3 secret came, and since the server's
  // ChangeCipherSpec (TLS 1.2): the next record's sequence number under
  // the key of each version.
  std::uint64_t records_after_secret = 0;
  std::uint64_t records_after_ccs = 0;
  // The peer sent a TLS 1.3 KeyUpdate that asks for one in return (RFC
  // 8446 section 4.6.3): a new sending key the kernel does not have.
  bool update_requested = false;
};

// Whether this system's kernel has the "tls" upper layer protocol, found
// once per process. When it has not, the first call writes one line to
// stderr that says so and what to do.
bool kernel_tls_available();

// Has every connection of `context` report its secrets to the KeyWatch
// its SSL carries (watch_keys()).
void report_secrets(SSL_CTX* context);
// Has `ssl` fill `watch` as its handshake goes.
void watch_keys(SSL* ssl, KeyWatch& watch);
// Stops the callbacks of watch_keys().
void stop_watching(SSL* ssl);

// The server's sending keys of `ssl`, whose handshake is done, for the
// next record it would write; size 0 when its cipher is not one the
// kernel takes or OpenSSL did not tell enough.
KernelKeys server_send_keys(SSL* ssl, const KeyWatch& watch);

// Sets the "tls" upper layer protocol on the connected socket `fd` and
// hands it `keys` for sending. False (and why, in `why`) when the kernel
// refuses; the socket then still sends what it is given as it is.
bool hand_to_kernel(int fd, const KernelKeys& keys, std::string& why);

// Sends a TLS alert through the kernel's sending keys (a record of type
// alert, RFC 8446 section 6): close_notify when a connection ends.
// Best effort: false when the socket does not take it now.
bool send_kernel_alert(int fd, unsigned char level, unsigned char description);

// Connections whose sending went to the kernel, in this process.
std::uint64_t kernel_tls_connections();

// For tests on a kernel without the protocol: `handover` is called instead
// of the setsockopt() calls (its true: the keys were taken, and the
// session sends plaintext from then on), and kernel_tls_available() says
// true. Set before serving starts; null puts the kernel back.
using KernelHandover = bool (*)(int fd, const KernelKeys& keys);
void replace_kernel_for_tests(KernelHandover handover);

}  // namespace lirn::tls
