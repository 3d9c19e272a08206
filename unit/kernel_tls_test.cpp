// The sending keys kernel TLS is given (lirn/tls/kernel_tls.h), checked
// without a kernel that has the "tls" module: a server connection of
// lirn's TlsContext and an OpenSSL client shake hands in memory, records
// are then sealed from the keys exactly as the kernel seals them (Linux
// net/tls: nonce, explicit nonce and additional data per TLS version), and
// the client must read them as the server's next records. Every version
// and cipher the kernel takes, fresh and resumed handshakes, with and
// without records OpenSSL sealed after the handshake. Then files served by
// listen(settings) with kernel TLS on, a stand-in taking the kernel's
// place: the bytes the server sends after the handover are sealed by the
// test as the kernel would seal them, and the client reads the answers.

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <linux/tls.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "lirn/app.h"
#include "lirn/server/server_settings.h"
#include "lirn/tls/kernel_tls.h"
#include "lirn/tls/tls_context.h"
#include "served_support.h"
#include "tls_support.h"

namespace {

using lirn::tls::KernelKeys;
using lirn::tls::KeyWatch;

// A P-256 key and a self-signed certificate for "localhost", as PEM files.
lirn::TlsCertificate make_certificate(const std::filesystem::path& folder) {
  const lirn::tls_support::MadeCertificate made =
      lirn::tls_support::make_certificate(folder, "cert");
  return {.chain_file = made.chain, .key_file = made.key, .names = {}};
}

// Moves what `from` wrote into `to`'s input.
void carry(SSL* from, SSL* to) {
  char buffer[65536];
  for (;;) {
    const int n = BIO_read(SSL_get_wbio(from), buffer, sizeof buffer);
    if (n <= 0) return;
    BIO_write(SSL_get_rbio(to), buffer, n);
  }
}

SSL* in_memory(SSL* ssl) {
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(ssl, in, out);
  return ssl;
}

void put_be64(unsigned char* out, std::uint64_t value) {
  for (int i = 7; i >= 0; --i, value >>= 8) out[i] = static_cast<unsigned char>(value);
}

// Seals records as Linux's net/tls does with the crypto_info it was given:
// TLS 1.3 and ChaCha20-Poly1305 take the nonce base XOR the record number;
// TLS 1.2 AES-GCM sends the explicit nonce `iv` and counts it up per
// record. Additional data: the record header (TLS 1.3), or the record
// number, type, version and plaintext length (TLS 1.2).
class KernelSealer {
 public:
  explicit KernelSealer(const KernelKeys& keys) : info_(keys.info()) {
    if (info_.cipher_type == TLS_CIPHER_CHACHA20_POLY1305) {
      tls12_crypto_info_chacha20_poly1305 c;
      std::memcpy(&c, keys.bytes, sizeof c);
      key_.assign(c.key, c.key + sizeof c.key);
      std::memcpy(nonce_base_, c.iv, 12);
      sequence_ = read_be64(c.rec_seq);
      cipher_ = EVP_chacha20_poly1305();
    } else if (info_.cipher_type == TLS_CIPHER_AES_GCM_128) {
      tls12_crypto_info_aes_gcm_128 c;
      std::memcpy(&c, keys.bytes, sizeof c);
      take_gcm(c);
      cipher_ = EVP_aes_128_gcm();
    } else {
      tls12_crypto_info_aes_gcm_256 c;
      std::memcpy(&c, keys.bytes, sizeof c);
      take_gcm(c);
      cipher_ = EVP_aes_256_gcm();
    }
  }

  std::string seal(const std::string& plaintext) {
    constexpr unsigned char kApplicationData = 23;
    const bool tls13 = info_.version == TLS_1_3_VERSION;
    const bool explicit_nonce = !tls13 && info_.cipher_type != TLS_CIPHER_CHACHA20_POLY1305;
    std::string inner = plaintext;
    if (tls13) inner.push_back(static_cast<char>(kApplicationData));
    unsigned char nonce[12];
    std::memcpy(nonce, nonce_base_, 12);
    if (explicit_nonce) {
      put_be64(nonce + 4, explicit_);
    } else {
      unsigned char number[8];
      put_be64(number, sequence_);
      for (int i = 0; i < 8; ++i) nonce[4 + i] ^= number[i];
    }
    const std::size_t body = (explicit_nonce ? 8 : 0) + inner.size() + 16;
    std::string record = {static_cast<char>(kApplicationData), 3, 3, static_cast<char>(body >> 8),
                          static_cast<char>(body & 0xff)};
    unsigned char aad[13];
    std::size_t aad_size = 5;
    if (tls13) {
      std::memcpy(aad, record.data(), 5);
    } else {
      put_be64(aad, sequence_);
      aad[8] = kApplicationData;
      aad[9] = 3;
      aad[10] = 3;
      aad[11] = static_cast<unsigned char>(inner.size() >> 8);
      aad[12] = static_cast<unsigned char>(inner.size());
      aad_size = 13;
    }
    if (explicit_nonce) record.append(reinterpret_cast<const char*>(nonce + 4), 8);
    std::vector<unsigned char> out(inner.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, cipher_, nullptr, key_.data(), nonce);
    EVP_EncryptUpdate(ctx, nullptr, &n, aad, static_cast<int>(aad_size));
    EVP_EncryptUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(inner.data()),
                      static_cast<int>(inner.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + inner.size());
    EVP_CIPHER_CTX_free(ctx);
    record.append(reinterpret_cast<const char*>(out.data()), out.size());
    ++sequence_;
    ++explicit_;
    return record;
  }

 private:
  static std::uint64_t read_be64(const unsigned char* in) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | in[i];
    return value;
  }
  template <typename Gcm>
  void take_gcm(const Gcm& c) {
    key_.assign(c.key, c.key + sizeof c.key);
    std::memcpy(nonce_base_, c.salt, 4);
    std::memcpy(nonce_base_ + 4, c.iv, 8);
    explicit_ = read_be64(c.iv);
    sequence_ = read_be64(c.rec_seq);
  }

  tls_crypto_info info_;
  const EVP_CIPHER* cipher_ = nullptr;
  std::vector<unsigned char> key_;
  unsigned char nonce_base_[12] = {};
  std::uint64_t sequence_ = 0;
  std::uint64_t explicit_ = 0;
};

// Everything the client can read now.
std::string read_all(SSL* client) {
  std::string got;
  char chunk[16384];
  for (;;) {
    const int n = SSL_read(client, chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

struct Case {
  int version;
  const char* cipher;  // a TLS 1.2 cipher name or a TLS 1.3 suite
  int expected_nid;
};

class KernelKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ =
        std::filesystem::temp_directory_path() / ("lirn_kernel_tls_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    lirn::TlsSettings settings;
    settings.certificates.push_back(make_certificate(folder_));
    auto made = lirn::tls::TlsContext::create(settings);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<lirn::tls::TlsContext>>(made))
        << std::get<std::string>(made);
    context_ = std::move(std::get<std::unique_ptr<lirn::tls::TlsContext>>(made));
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // One connection: the handshake, then `before` records OpenSSL seals,
  // then records sealed from the kernel keys (with their record number
  // moved by `skew`); what the client read. `session` (in and out) resumes
  // and is replaced by this connection's.
  std::string connection(const Case& c, int before, int skew, SSL_SESSION*& session, bool& resumed,
                         int& nid) {
    SSL* server = in_memory(context_->new_connection());
    lirn::tls::report_secrets(SSL_get_SSL_CTX(server));
    auto watch = std::make_unique<KeyWatch>();
    lirn::tls::watch_keys(server, *watch);
    SSL_CTX* client_context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(client_context, c.version);
    SSL_CTX_set_max_proto_version(client_context, c.version);
    if (c.version == TLS1_3_VERSION) {
      SSL_CTX_set_ciphersuites(client_context, c.cipher);
    } else {
      SSL_CTX_set_cipher_list(client_context, c.cipher);
    }
    SSL* client = in_memory(SSL_new(client_context));
    SSL_set_connect_state(client);
    if (session != nullptr) SSL_set_session(client, session);
    for (int round = 0;
         round < 10 && !(SSL_is_init_finished(server) && SSL_is_init_finished(client)); ++round) {
      SSL_do_handshake(client);
      carry(client, server);
      SSL_do_handshake(server);
      carry(server, client);
    }
    EXPECT_TRUE(SSL_is_init_finished(server) && SSL_is_init_finished(client));
    std::string sent;
    for (int i = 0; i < before; ++i) {
      const std::string part = "sealed by OpenSSL " + std::to_string(i) + ";";
      SSL_write(server, part.data(), static_cast<int>(part.size()));
      sent += part;
    }
    carry(server, client);
    lirn::tls::stop_watching(server);
    KernelKeys keys = lirn::tls::server_send_keys(server, *watch);
    EXPECT_GT(keys.size, 0u);
    std::string got;
    if (keys.size > 0) {
      if (skew != 0) {
        // The record number the kernel is given, off by `skew`.
        unsigned char* number = keys.bytes + keys.size - 8;
        number[7] = static_cast<unsigned char>(number[7] + skew);
      }
      KernelSealer sealer(keys);
      std::string sealed;
      for (const std::size_t size : {std::size_t{1}, std::size_t{16384}, std::size_t{777}}) {
        std::string part(size, 'a');
        for (std::size_t i = 0; i < size; ++i)
          part[i] = static_cast<char>('a' + (i * 7 + size) % 26);
        sealed += sealer.seal(part);
        sent += part;
      }
      BIO_write(SSL_get_rbio(client), sealed.data(), static_cast<int>(sealed.size()));
      got = read_all(client);
    }
    ERR_clear_error();
    nid = SSL_CIPHER_get_cipher_nid(SSL_get_current_cipher(server));
    resumed = SSL_session_reused(server) == 1;
    if (session != nullptr) SSL_SESSION_free(session);
    session = SSL_get1_session(client);
    // close_notify: OpenSSL marks the session of a connection freed
    // without one as not to be resumed.
    SSL_shutdown(client);
    SSL_free(client);
    SSL_CTX_free(client_context);
    SSL_free(server);
    return got == sent ? ""
                       : "read " + std::to_string(got.size()) + " of " +
                             std::to_string(sent.size()) + " bytes";
  }

  std::filesystem::path folder_;
  std::unique_ptr<lirn::tls::TlsContext> context_;
};

const Case kCases[] = {
    {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", NID_aes_128_gcm},
    {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", NID_aes_256_gcm},
    {TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", NID_chacha20_poly1305},
    {TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", NID_aes_128_gcm},
    {TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", NID_aes_256_gcm},
    {TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", NID_chacha20_poly1305},
};

TEST_F(KernelKeysTest, TheClientReadsRecordsSealedWithTheKernelKeys) {
  for (const Case& c : kCases) {
    for (const int before : {0, 3}) {
      SCOPED_TRACE(std::string(c.cipher) +
                   ", OpenSSL records after the handshake: " + std::to_string(before));
      SSL_SESSION* session = nullptr;
      bool resumed = true;
      int nid = 0;
      EXPECT_EQ(connection(c, before, 0, session, resumed, nid), "") << "a full handshake";
      EXPECT_FALSE(resumed);
      EXPECT_EQ(nid, c.expected_nid);
      EXPECT_EQ(connection(c, before, 0, session, resumed, nid), "") << "a resumed handshake";
      EXPECT_TRUE(resumed);
      SSL_SESSION_free(session);
    }
  }
}

TEST_F(KernelKeysTest, ARecordNumberOffByOneIsRefusedByTheClient) {
  // The check above can fail: keys one record ahead or behind are not read.
  for (const Case& c : kCases) {
    for (const int skew : {1, -1}) {
      SCOPED_TRACE(std::string(c.cipher) + ", skew " + std::to_string(skew));
      SSL_SESSION* session = nullptr;
      bool resumed = false;
      int nid = 0;
      EXPECT_NE(connection(c, 1, skew, session, resumed, nid), "");
      SSL_SESSION_free(session);
    }
  }
}

TEST(KernelTls, AConnectionWithoutItsKeysGetsNone) {
  // Nothing watched (no handshake seen): no keys, and the kernel is not asked.
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  SSL* ssl = SSL_new(context);
  const KeyWatch watch{};
  const KernelKeys keys = lirn::tls::server_send_keys(ssl, watch);
  EXPECT_EQ(keys.size, 0u);
  std::string why;
  EXPECT_FALSE(lirn::tls::hand_to_kernel(-1, keys, why));
  EXPECT_NE(why.find("cipher"), std::string::npos) << why;
  SSL_free(ssl);
  SSL_CTX_free(context);
}

// The kernel's stand-in: keeps the keys it is given and how many bytes
// the socket had been given before them (the bytes OpenSSL sealed).
struct Handover {
  std::atomic<bool> done{false};
  KernelKeys keys;
  std::uint64_t sealed_before = 0;
};
Handover* handover = nullptr;

bool stand_in(int fd, const KernelKeys& keys) {
  tcp_info info{};
  socklen_t size = sizeof info;
  int queued = 0;
  if (handover == nullptr || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      ::ioctl(fd, SIOCOUTQ, &queued) != 0) {
    return false;
  }
  handover->keys = keys;
  // Acknowledged, and still in the send queue: all the socket was given.
  handover->sealed_before = info.tcpi_bytes_acked + static_cast<std::uint64_t>(queued);
  handover->done.store(true, std::memory_order_release);
  return true;
}

// A client of the served connection that reads as a peer of kernel TLS:
// the first bytes are OpenSSL's records, the rest plaintext the kernel
// would have sealed (sealed here, in records of 16 KiB at most).
class KernelPeer {
 public:
  KernelPeer(int port, const Case& c) {
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context_, c.version);
    SSL_CTX_set_max_proto_version(context_, c.version);
    if (c.version == TLS1_3_VERSION) {
      SSL_CTX_set_ciphersuites(context_, c.cipher);
    } else {
      SSL_CTX_set_cipher_list(context_, c.cipher);
    }
    ssl_ = in_memory(SSL_new(context_));
    SSL_set_connect_state(ssl_);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    for (int round = 0; round < 20 && !SSL_is_init_finished(ssl_); ++round) {
      SSL_do_handshake(ssl_);
      flush();
      if (SSL_is_init_finished(ssl_) || !receive()) break;
    }
    ERR_clear_error();
  }
  ~KernelPeer() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return SSL_is_init_finished(ssl_) == 1; }
  std::string get_after_key_update(const std::string& path) {
    SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED);
    return get(path);
  }
  // Whether the server closed: the next read finds the end.
  bool closed() {
    char byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

  // The answer to GET `path`, head and body; "" when none came whole.
  std::string get(const std::string& path) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    SSL_write(ssl_, request.data(), static_cast<int>(request.size()));
    flush();
    for (int reads = 0; reads < 10000; ++reads) {
      const std::size_t head_end = plain_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::size_t at = plain_.find("Content-Length: ");
        const std::size_t length =
            at != std::string::npos && at < head_end ? std::stoul(plain_.substr(at + 16)) : 0;
        if (plain_.size() >= head_end + 4 + length) {
          std::string one = plain_.substr(0, head_end + 4 + length);
          plain_.erase(0, one.size());
          return one;
        }
      }
      if (!receive()) return "";
    }
    return "";
  }

 private:
  void flush() {
    char buffer[16384];
    for (int n; (n = BIO_read(SSL_get_wbio(ssl_), buffer, sizeof buffer)) > 0;) {
      ::send(fd_, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
  }
  // One read from the socket, given to OpenSSL as records; what it
  // decrypts goes to plain_.
  bool receive() {
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    std::string_view bytes(buffer, static_cast<std::size_t>(n));
    if (handover->done.load(std::memory_order_acquire) && sealer_ == nullptr) {
      sealer_ = std::make_unique<KernelSealer>(handover->keys);
    }
    while (!bytes.empty()) {
      if (sealer_ == nullptr || received_ < handover->sealed_before) {
        const std::size_t take =
            sealer_ == nullptr
                ? bytes.size()
                : std::min<std::uint64_t>(bytes.size(), handover->sealed_before - received_);
        BIO_write(SSL_get_rbio(ssl_), bytes.data(), static_cast<int>(take));
        received_ += take;
        bytes.remove_prefix(take);
      } else {
        const std::size_t take = std::min<std::size_t>(bytes.size(), 16384);
        const std::string record = sealer_->seal(std::string(bytes.substr(0, take)));
        BIO_write(SSL_get_rbio(ssl_), record.data(), static_cast<int>(record.size()));
        received_ += take;
        bytes.remove_prefix(take);
      }
    }
    char chunk[16384];
    for (int got; (got = SSL_read(ssl_, chunk, sizeof chunk)) > 0;) {
      plain_.append(chunk, static_cast<std::size_t>(got));
    }
    ERR_clear_error();
    return true;
  }

  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::uint64_t received_ = 0;
  std::unique_ptr<KernelSealer> sealer_;
  std::string plain_;
};

TEST_F(KernelKeysTest, FilesServedWithTheKernelSending) {
  Handover taken;
  handover = &taken;
  lirn::tls::replace_kernel_for_tests(stand_in);
  std::string big(300001, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  std::filesystem::create_directories(folder_ / "files");
  std::ofstream(folder_ / "files" / "big.bin", std::ios::binary) << big;
  std::ofstream(folder_ / "files" / "small.txt") << "a small file\n";
  lirn::Lirn app;
  app.static_files("/files", (folder_ / "files").string());
  app.get("/hello", [](lirn::Context& ctx) { return ctx.text("hello"); });
  lirn::ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.serve_plain = false;
  settings.tls.port = 0;
  settings.drain_grace_ms = 0;
  settings.tls.certificates = {
      {(folder_ / "cert.crt").string(), (folder_ / "cert.key").string(), {}}};
  settings.tls.kernel_tls = true;
  std::thread server([&] { app.listen(lirn::served_support::on_build_backend(settings)); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (app.bound_tls_port() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int port = app.bound_tls_port();
  ASSERT_GT(port, 0);
  const std::uint64_t handed_before = lirn::tls::kernel_tls_connections();
  int connections = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.cipher);
    taken.done.store(false);
    KernelPeer peer(port, c);
    ASSERT_TRUE(peer.connected());
    ++connections;
    // A file (sendfile after its head), a small one, an answer made in
    // memory, and the big file again: each after the one before on one
    // kept connection.
    for (const char* path : {"/files/big.bin", "/files/small.txt", "/hello", "/files/big.bin"}) {
      SCOPED_TRACE(path);
      const std::string answer = peer.get(path);
      ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 200);
      const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
      const std::string expected = std::string(path) == "/files/big.bin"     ? big
                                   : std::string(path) == "/files/small.txt" ? "a small file\n"
                                                                             : "hello";
      EXPECT_TRUE(body == expected) << "the body of " << path << " came changed";
    }
    EXPECT_TRUE(taken.done.load()) << "the keys never went to the kernel";
    if (c.version == TLS1_3_VERSION) {
      // A KeyUpdate that asks for one in return: the kernel has no new
      // key to send with, so the connection closes, unanswered.
      EXPECT_EQ(peer.get_after_key_update("/hello"), "");
      EXPECT_TRUE(peer.closed());
    }
  }
  EXPECT_EQ(lirn::tls::kernel_tls_connections() - handed_before,
            static_cast<std::uint64_t>(connections));
  app.stop();
  server.join();
  lirn::tls::replace_kernel_for_tests(nullptr);
  handover = nullptr;
}

}  // namespace
