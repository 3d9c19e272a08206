#include "lirn/tls/kernel_tls.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "lirn/io/socket_ops.h"

#ifndef SOL_TLS
#define SOL_TLS 282
#endif

namespace lirn::tls {
namespace {

constexpr char kUlp[] = "tls";
std::atomic<std::uint64_t> handed{0};
std::atomic<KernelHandover> replaced{nullptr};

// One line per process, however many connections meet the refusal.
void say_refused(const std::string& why) {
  // The first reason is the one printed: a later refusal for another cause stays silent here,
  // though hand_to_kernel() still returns it in `why`.
  static std::once_flag once;
  std::call_once(once, [&] {
    std::fprintf(stderr,
                 "[lirn] kernel TLS is off (%s): file answers over TLS are read and encrypted "
                 "by the server instead. Load the kernel's tls module (modprobe tls) to have "
                 "the kernel encrypt them, or set TlsSettings::kernel_tls = false.\n",
                 why.c_str());
  });
}

bool probe() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    say_refused(io::failure_text("a socket to try the \"tls\" protocol on", errno));
    return false;
  }
  // An unconnected socket: the kernel finds the protocol (loading its
  // module if it may), then refuses it with ENOTCONN as it is not
  // connected yet. ENOENT: no such protocol in this kernel.
  const int result = ::setsockopt(fd, SOL_TCP, TCP_ULP, kUlp, sizeof kUlp);
  // Kept before close(), which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (result == 0 || error == ENOTCONN) return true;
  say_refused(io::failure_text("setsockopt(TCP_ULP, \"tls\")", error));
  return false;
}

KeyWatch* watch_of(const SSL* ssl) { return static_cast<KeyWatch*>(SSL_get_app_data(ssl)); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A keylog line is "LABEL <client random, hex> <secret, hex>" (the NSS
// key log format OpenSSL writes).
void on_secret(const SSL* ssl, const char* line) {
  KeyWatch* watch = watch_of(ssl);
  if (watch == nullptr) return;
  // The trailing space keeps a longer label from matching and makes the client random start right
  // at kLabel.size().
  constexpr std::string_view kLabel = "SERVER_TRAFFIC_SECRET_0 ";
  const std::string_view text(line);
  if (!text.starts_with(kLabel)) return;
  const std::size_t space = text.find(' ', kLabel.size());
  if (space == std::string_view::npos) return;
  const std::string_view hex = text.substr(space + 1);
  // Two digits make a byte: a SHA-256 secret is 64 digits and 32 bytes, a SHA-384 one 96 digits
  // and 48 bytes, which just fills the array. Anything longer is dropped before a byte is written.
  if (hex.size() % 2 != 0 || hex.size() / 2 > sizeof watch->secret) return;
  for (std::size_t i = 0; i < hex.size() / 2; ++i) {
    const int high = hex_value(hex[2 * i]);
    const int low = hex_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return;
    watch->secret[i] = static_cast<unsigned char>(high * 16 + low);
  }
  watch->secret_size = static_cast<std::uint8_t>(hex.size() / 2);
  // A new key numbers its records from 0, so the count starts over with the secret.
  watch->records_after_secret = 0;
}

void on_message(int write_p, int, int content_type, const void* buf, std::size_t len, SSL* ssl,
                void*) {
  KeyWatch* watch = watch_of(ssl);
  if (watch == nullptr) return;
  const auto* bytes = static_cast<const unsigned char*>(buf);
  if (write_p == 0) {
    // KeyUpdate: type, a 3-byte length, then request_update (1: requested).
    if (content_type == SSL3_RT_HANDSHAKE && len >= 5 && bytes[0] == SSL3_MT_KEY_UPDATE &&
        bytes[4] == 1) {
      watch->update_requested = true;
    }
    return;
  }
  if (content_type == SSL3_RT_HEADER) {
    // Both counts go up whatever the version: each is reset when its own key starts, and
    // server_send_keys() reads only the one that fits.
    ++watch->records_after_secret;
    ++watch->records_after_ccs;
  } else if (content_type == SSL3_RT_CHANGE_CIPHER_SPEC) {
    // Reported after its own record: the records after it count from 0.
    watch->ccs_written = true;
    watch->records_after_ccs = 0;
  } else if (content_type == SSL3_RT_HANDSHAKE && len > 0 && bytes[0] == SSL3_MT_KEY_UPDATE) {
    // A new sending key whose secret no callback tells: no kernel keys.
    watch->secret_size = 0;
  }
}

bool derive(const char* kdf_name, OSSL_PARAM* params, unsigned char* out, std::size_t size) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, kdf_name, nullptr);
  if (kdf == nullptr) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return false;
  const bool made = EVP_KDF_derive(ctx, out, size, params) == 1;
  EVP_KDF_CTX_free(ctx);
  return made;
}

// HKDF-Expand-Label(secret, label, "", size) (RFC 8446 section 7.1).
bool expand_label(const EVP_MD* md, const unsigned char* secret, std::size_t secret_size,
                  std::string_view label, unsigned char* out, std::size_t size) {
  // Room for the two-byte output length, the label's length byte, "tls13 ", a label of up to 16
  // bytes and the empty context's length byte. For "key" at 16 bytes it holds 0, 16, 9, "tls13
  // key", 0, which is 13 bytes; a label over 16 bytes needs a bigger array.
  unsigned char info[2 + 1 + 6 + 16 + 1];
  const std::string_view prefix = "tls13 ";
  std::size_t at = 0;
  info[at++] = static_cast<unsigned char>(size >> 8);
  info[at++] = static_cast<unsigned char>(size);
  info[at++] = static_cast<unsigned char>(prefix.size() + label.size());
  std::memcpy(info + at, prefix.data(), prefix.size());
  at += prefix.size();
  std::memcpy(info + at, label.data(), label.size());
  at += label.size();
  info[at++] = 0;  // no context
  // The traffic secret already comes out of the key schedule, so the extract step has to be
  // skipped; running it would give keys the client does not have.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                       const_cast<char*>(EVP_MD_get0_name(md)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(secret),
                                        secret_size),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, at),
      OSSL_PARAM_construct_end(),
  };
  return derive(OSSL_KDF_NAME_HKDF, params, out, size);
}

// The TLS 1.2 key block: PRF(master, "key expansion", server random +
// client random) (RFC 5246 section 6.3).
bool key_block(SSL* ssl, const EVP_MD* md, unsigned char* out, std::size_t size) {
  const SSL_SESSION* session = SSL_get_session(ssl);
  if (session == nullptr) return false;
  unsigned char master[SSL_MAX_MASTER_KEY_LENGTH];
  const std::size_t master_size = SSL_SESSION_get_master_key(session, master, sizeof master);
  constexpr std::string_view kLabel = "key expansion";
  // The PRF takes label and seed as one string: 13 bytes of label, then 32 of server random and 32
  // of client random, 77 in all. The server's comes first here; swapped, the keys would not match
  // the client's.
  unsigned char seed[kLabel.size() + 2 * SSL3_RANDOM_SIZE];
  std::memcpy(seed, kLabel.data(), kLabel.size());
  if (SSL_get_server_random(ssl, seed + kLabel.size(), SSL3_RANDOM_SIZE) != SSL3_RANDOM_SIZE ||
      SSL_get_client_random(ssl, seed + kLabel.size() + SSL3_RANDOM_SIZE, SSL3_RANDOM_SIZE) !=
          SSL3_RANDOM_SIZE) {
    return false;
  }
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                       const_cast<char*>(EVP_MD_get0_name(md)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, master_size),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed, sizeof seed),
      OSSL_PARAM_construct_end(),
  };
  const bool made = derive(OSSL_KDF_NAME_TLS1_PRF, params, out, size);
  OPENSSL_cleanse(master, sizeof master);
  return made;
}

// Most significant byte first, as TLS writes numbers: 258 gives six zero bytes, then 1 and 2.
void put_be64(unsigned char* out, std::uint64_t value) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(value);
    value >>= 8;
  }
}

}  // namespace

bool kernel_tls_available() {
  if (replaced.load(std::memory_order_acquire) != nullptr) return true;
  static const bool available = probe();
  return available;
}

void replace_kernel_for_tests(KernelHandover handover) {
  replaced.store(handover, std::memory_order_release);
}

void report_secrets(SSL_CTX* context) { SSL_CTX_set_keylog_callback(context, on_secret); }

// The SSL's app data slot is taken from here on: anything else stored there would be read as a
// KeyWatch by the callbacks.
void watch_keys(SSL* ssl, KeyWatch& watch) {
  SSL_set_app_data(ssl, &watch);
  SSL_set_msg_callback(ssl, on_message);
}

void stop_watching(SSL* ssl) {
  SSL_set_msg_callback(ssl, nullptr);
  SSL_set_app_data(ssl, nullptr);
}

KernelKeys server_send_keys(SSL* ssl, const KeyWatch& watch) {
  KernelKeys keys;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (cipher == nullptr) return keys;
  const EVP_MD* md = SSL_CIPHER_get_handshake_digest(cipher);
  const int nid = SSL_CIPHER_get_cipher_nid(cipher);
  const int version = SSL_version(ssl);
  if (md == nullptr || (version != TLS1_2_VERSION && version != TLS1_3_VERSION)) return keys;
  std::size_t key_size = 0;
  if (nid == NID_aes_128_gcm) {
    key_size = 16;
  } else if (nid == NID_aes_256_gcm || nid == NID_chacha20_poly1305) {
    key_size = 32;
  } else {
    return keys;
  }
  const bool chacha = nid == NID_chacha20_poly1305;
  unsigned char key[32];
  unsigned char iv[12];  // the whole nonce base (TLS 1.3), or the TLS 1.2 fixed part
  std::uint64_t sequence = 0;
  if (version == TLS1_3_VERSION) {
    if (watch.secret_size == 0 ||
        !expand_label(md, watch.secret, watch.secret_size, "key", key, key_size) ||
        !expand_label(md, watch.secret, watch.secret_size, "iv", iv, sizeof iv)) {
      return keys;
    }
    // Records under this key were numbered 0, 1 and so on, so the count is the next number: after
    // two records the kernel starts at 2.
    sequence = watch.records_after_secret;
  } else {
    if (!watch.ccs_written) return keys;
    // AEAD suites have no MAC keys; the fixed IV is 4 bytes for AES-GCM
    // (RFC 5288 section 3), 12 for ChaCha20-Poly1305 (RFC 7905 section 2).
    const std::size_t fixed = chacha ? 12 : 4;
    // Sized for the largest case, 88 bytes. The block runs client key, server key, client IV,
    // server IV: with AES-128 it is 40 bytes, the server's key at 16 and its IV at 36; with
    // ChaCha20 it is 88 bytes, with them at 32 and 76.
    unsigned char block[2 * 32 + 2 * 12];
    if (!key_block(ssl, md, block, 2 * key_size + 2 * fixed)) return keys;
    std::memcpy(key, block + key_size, key_size);          // server_write_key
    std::memcpy(iv, block + 2 * key_size + fixed, fixed);  // server_write_IV
    OPENSSL_cleanse(block, sizeof block);
    // The server's Finished is record 0 after its ChangeCipherSpec, so with nothing else written
    // the kernel starts at 1.
    sequence = watch.records_after_ccs;
  }
  const std::uint16_t wire_version = version == TLS1_3_VERSION ? TLS_1_3_VERSION : TLS_1_2_VERSION;
  auto fill_gcm = [&](auto info, std::uint16_t type) {
    info.info.version = wire_version;
    info.info.cipher_type = type;
    std::memcpy(info.key, key, sizeof info.key);
    std::memcpy(info.salt, iv, sizeof info.salt);
    if (version == TLS1_3_VERSION) {
      // The 12-byte IV of TLS 1.3 goes in two pieces: its first 4 bytes are the salt, the other 8
      // go here.
      std::memcpy(info.iv, iv + sizeof info.salt, sizeof info.iv);
    } else {
      // The explicit nonce of each record: the kernel sends this one first
      // and counts up. The record sequence number is a nonce that never
      // repeats under the key (RFC 5288 section 3 suggests it); OpenSSL's
      // own records took random ones.
      put_be64(info.iv, sequence);
    }
    put_be64(info.rec_seq, sequence);
    std::memcpy(keys.bytes, &info, sizeof info);
    keys.size = sizeof info;
    OPENSSL_cleanse(&info, sizeof info);
  };
  // This structure takes the 12-byte IV whole. The nonce is made from it and the sequence number
  // in both versions, so TLS 1.2 needs no explicit nonce here.
  if (chacha) {
    tls12_crypto_info_chacha20_poly1305 info{};
    info.info.version = wire_version;
    info.info.cipher_type = TLS_CIPHER_CHACHA20_POLY1305;
    std::memcpy(info.key, key, sizeof info.key);
    std::memcpy(info.iv, iv, sizeof info.iv);
    put_be64(info.rec_seq, sequence);
    std::memcpy(keys.bytes, &info, sizeof info);
    keys.size = sizeof info;
    OPENSSL_cleanse(&info, sizeof info);
  } else if (key_size == 16) {
    fill_gcm(tls12_crypto_info_aes_gcm_128{}, TLS_CIPHER_AES_GCM_128);
  } else {
    fill_gcm(tls12_crypto_info_aes_gcm_256{}, TLS_CIPHER_AES_GCM_256);
  }
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(iv, sizeof iv);
  return keys;
}

bool hand_to_kernel(int fd, const KernelKeys& keys, std::string& why) {
  if (keys.size == 0) {
    why = "the connection's cipher is not one the kernel takes";
    return false;
  }
  if (const KernelHandover handover = replaced.load(std::memory_order_acquire)) {
    if (!handover(fd, keys)) {
      why = "the kernel's stand-in refused the keys";
      return false;
    }
    handed.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // TLS_TX can be set only on a socket that already has the protocol, so this call goes first.
  if (::setsockopt(fd, SOL_TCP, TCP_ULP, kUlp, sizeof kUlp) != 0) {
    why = io::failure_text("setsockopt(TCP_ULP, \"tls\")", errno);
    say_refused(why);
    return false;
  }
  // From here the kernel seals whatever is written to the socket, so records OpenSSL has already
  // made must have gone out before: they would be encrypted a second time.
  if (::setsockopt(fd, SOL_TLS, TLS_TX, keys.bytes, keys.size) != 0) {
    // The protocol stays on the socket with nothing set for sending: it
    // sends what it is given as it is, so the connection goes on as before.
    why = io::failure_text("setsockopt(TLS_TX)", errno);
    say_refused(why);
    return false;
  }
  handed.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool send_kernel_alert(int fd, unsigned char level, unsigned char description) {
  unsigned char alert[2] = {level, description};
  iovec part{.iov_base = alert, .iov_len = sizeof alert};
  alignas(cmsghdr) char control[CMSG_SPACE(1)] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_TLS;
  // Without this control message the kernel would send the two bytes as application data.
  header->cmsg_type = TLS_SET_RECORD_TYPE;
  header->cmsg_len = CMSG_LEN(1);
  *CMSG_DATA(header) = SSL3_RT_ALERT;
  // sendmsg() counts only the payload, so 2 is success. The flags keep the call from blocking and
  // a closed connection from raising SIGPIPE.
  return ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL) == sizeof alert;
}

std::uint64_t kernel_tls_connections() { return handed.load(std::memory_order_relaxed); }

}  // namespace lirn::tls
