// HTTPS served by listen(ServerSettings) with ServerSettings::tls: real
// sockets on free ports, certificates made by the test at run time into a
// temporary folder, and an OpenSSL client of the test's own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lirn/app.h"
#include "lirn/core/loop.h"
#include "lirn/core/reply.h"
#include "lirn/core/stream.h"
#include "lirn/core/websocket.h"
#include "lirn/server/server_settings.h"
#include "served_support.h"
#include "tls_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lirn::Context;

using lirn::tls_support::MadeCertificate;
using lirn::tls_support::make_certificate;

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // A handshake's last flight and the first request go in writes of their
  // own: without this, Nagle holds the request for the server's delayed ACK.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval limit{.tv_sec = 5, .tv_usec = 0};  // a test never hangs on a read
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// What the client asks of its handshake.
struct ClientOptions {
  std::string server_name;  // SNI; empty: none sent
  int max_version = TLS1_3_VERSION;
  int min_version = TLS1_2_VERSION;
  std::string alpn;                // wire form; empty: none offered
  SSL_SESSION* session = nullptr;  // an earlier connection's, to resume
  std::string tls12_ciphers;       // the client's TLS 1.2 list, in its order; empty: OpenSSL's
  std::string tls13_suites;        // the client's TLS 1.3 list, in its order; empty: OpenSSL's
};

// One TLS connection of the test's client.
class TlsClient {
 public:
  TlsClient(int port, const ClientOptions& options = {}) {
    context_ = SSL_CTX_new(TLS_client_method());
    // Old versions only at the lowest security level (a client that tries them).
    if (options.min_version < TLS1_2_VERSION) {
      SSL_CTX_set_security_level(context_, 0);
      SSL_CTX_set_cipher_list(context_, "ALL:@SECLEVEL=0");
    }
    SSL_CTX_set_min_proto_version(context_, options.min_version);
    SSL_CTX_set_max_proto_version(context_, options.max_version);
    if (!options.tls12_ciphers.empty())
      SSL_CTX_set_cipher_list(context_, options.tls12_ciphers.c_str());
    if (!options.tls13_suites.empty())
      SSL_CTX_set_ciphersuites(context_, options.tls13_suites.c_str());
    fd_ = connect_to(port);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    if (!options.server_name.empty()) SSL_set_tlsext_host_name(ssl_, options.server_name.c_str());
    if (!options.alpn.empty()) {
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(options.alpn.data()),
                          static_cast<unsigned>(options.alpn.size()));
    }
    if (options.session != nullptr) SSL_set_session(ssl_, options.session);
    connected_ = fd_ >= 0 && SSL_connect(ssl_) == 1;
    ERR_clear_error();
  }
  ~TlsClient() {
    // close_notify: OpenSSL marks the session of a connection freed
    // without one as not to be resumed.
    if (connected_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(context_);
  }
  bool connected() const { return connected_; }
  bool resumed() const { return SSL_session_reused(ssl_) == 1; }
  // The session to resume with, once an answer has come (TLS 1.3 sends
  // its tickets after the handshake); the caller frees it.
  SSL_SESSION* session() const { return SSL_get1_session(ssl_); }
  SSL* ssl() const { return ssl_; }

  bool send(const std::string& text) {
    return SSL_write(ssl_, text.data(), static_cast<int>(text.size())) ==
           static_cast<int>(text.size());
  }
  // One answer with a Content-Length or chunked body (the body decoded is
  // not needed: the tests' answers have lengths); "" when none came whole.
  std::string answer() {
    for (;;) {
      const std::size_t head_end = buffer_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        const std::size_t at = buffer_.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) length = std::stoul(buffer_.substr(at + 16));
        const std::size_t total = head_end + 4 + length;
        if (buffer_.size() >= total) {
          std::string one = buffer_.substr(0, total);
          buffer_.erase(0, total);
          return one;
        }
      }
      char chunk[16384];
      const int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::string get(const std::string& path) {
    if (!send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n")) return "";
    return answer();
  }
  // The common name of the certificate the server presented.
  std::string certificate_name() const {
    X509* peer = SSL_get1_peer_certificate(ssl_);
    if (peer == nullptr) return "";
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
    X509_free(peer);
    return name;
  }

 private:
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

std::string body_of(const std::string& answer) {
  const std::size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// A plain HTTP GET on its own connection; the whole answer (the server closes).
std::string plain_get(int port, const std::string& path) {
  const int fd = connect_to(port);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return "";
  std::string answer;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
    answer.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

// The first flight of a TLS client: its ClientHello, as the wire carries it.
std::string client_hello() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_connect(ssl);  // wants the server's answer, which never comes
  char* data = nullptr;
  const long size = BIO_get_mem_data(SSL_get_wbio(ssl), &data);
  std::string hello(data, static_cast<std::size_t>(size));
  SSL_free(ssl);
  SSL_CTX_free(context);
  ERR_clear_error();
  return hello;
}

// Reads until the server closes; false when it did not within 5 s.
bool closed_by_server(int fd) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

class ServedTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "lirn-tls-XXXXXX";
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::string where = (base / pattern).string();
    folder_ = new std::filesystem::path(::mkdtemp(where.data()));
    *default_ = make_certificate(*folder_, "default", {"default.test"});
    *exact_ = make_certificate(*folder_, "exact", {"exact.example.com"});
    *wild_ = make_certificate(*folder_, "wild", {"*.wild.example.com"});
    const std::string big(300000, 'x');
    std::ofstream(*folder_ / "big.txt") << big;
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*folder_);
    delete folder_;
  }

  void SetUp() override {
    app_.get("/scheme", [](Context& ctx) { return ctx.text(ctx.secure ? "https" : "http"); });
    app_.post("/echo", [](Context& ctx) { return ctx.text(ctx.body); });
    app_.get("/later", [](Context& ctx) {
      lirn::Reply reply = ctx.defer();
      ctx.loop().after(20ms, [reply = std::move(reply)]() mutable { reply.text("later"); });
      return reply.later();
    });
    app_.static_files("/files", folder_->string());
    app_.get("/thread", [](Context& ctx) {
      return ctx.text(std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
    });
  }

  lirn::ServerSettings settings() const {
    lirn::ServerSettings s;
    s.host = "127.0.0.1";
    s.port = 0;
    s.tls.port = 0;
    s.drain_grace_ms = 0;
    s.tls.certificates = {{default_->chain, default_->key, {}},
                          {exact_->chain, exact_->key, {}},
                          {wild_->chain, wild_->key, {}}};
    return s;
  }

  void serve(const lirn::ServerSettings& s) {
    server_ = std::thread([this, s] { app_.listen(lirn::served_support::on_build_backend(s)); });
    const auto deadline = Clock::now() + 5s;
    while (app_.bound_tls_port() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    tls_port_ = app_.bound_tls_port();
    plain_port_ = app_.bound_port();
    ASSERT_GT(tls_port_, 0);
  }

  void TearDown() override {
    app_.stop();
    if (server_.joinable()) server_.join();
  }

  static inline std::filesystem::path* folder_ = nullptr;
  static inline auto default_ = std::make_unique<MadeCertificate>();
  static inline auto exact_ = std::make_unique<MadeCertificate>();
  static inline auto wild_ = std::make_unique<MadeCertificate>();
  lirn::Lirn app_;
  std::thread server_;
  int tls_port_ = 0;
  int plain_port_ = 0;
};

// One application serves plain HTTP and HTTPS at once, and a route tells which.
TEST_F(ServedTls, GetOverTlsBesidePlainHttp) {
  serve(settings());
  ASSERT_NE(plain_port_, tls_port_);
  TlsClient client(tls_port_);
  ASSERT_TRUE(client.connected());
  const std::string answer = client.get("/scheme");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  EXPECT_EQ(body_of(answer), "https");
  EXPECT_EQ(body_of(plain_get(plain_port_, "/scheme")), "http");
}

TEST_F(ServedTls, KeepAlivePipeliningAndAChunkedUpload) {
  serve(settings());
  TlsClient client(tls_port_);
  ASSERT_TRUE(client.connected());
  std::string three;
  for (int i = 0; i < 3; ++i) three += "GET /scheme HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_TRUE(client.send(three));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(body_of(client.answer()), "https") << "answer " << i;
  // A body larger than a TLS record, in chunks, on the same connection.
  const std::string part(10000, 'b');
  std::string upload = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) upload += "2710\r\n" + part + "\r\n";
  upload += "0\r\n\r\n";
  ASSERT_TRUE(client.send(upload));
  EXPECT_EQ(body_of(client.answer()), part + part + part);
  EXPECT_EQ(body_of(client.get("/scheme")), "https");
}

TEST_F(ServedTls, DeferredAnswerAndFileAnswer) {
  serve(settings());
  TlsClient client(tls_port_);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(body_of(client.get("/later")), "later");
  // A file answer is read and encrypted, not sent with sendfile().
  const std::string file = client.get("/files/big.txt");
  EXPECT_TRUE(file.starts_with("HTTP/1.1 200 ")) << file.substr(0, 200);
  EXPECT_EQ(body_of(file), std::string(300000, 'x'));
  EXPECT_EQ(body_of(client.get("/later")), "later");
}

// Bytes read straight from the TLS connection until `until` has come (or
// 5 s have gone): answers whose bodies are not framed by a length.
std::string read_until(TlsClient& client, const std::string& until) {
  std::string got;
  const auto deadline = Clock::now() + 5s;
  while (got.find(until) == std::string::npos && Clock::now() < deadline) {
    char chunk[16384];
    const int n = SSL_read(client.ssl(), chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

// A client's text frame (masked, as RFC 6455 section 5.3 requires of one),
// of fewer than 126 bytes.
std::string masked_text_frame(const std::string& text) {
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  std::string frame{static_cast<char>(0x81), static_cast<char>(0x80 | text.size())};
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
  return frame;
}

// A streamed body and a WebSocket go over TLS as over plain TCP; the
// WebSocket's first frame comes in the same write as the handshake, so it
// reaches the session the connection is handed to after its 101.
TEST_F(ServedTls, AStreamAndAWebSocketOverTls) {
  app_.get("/stream", [](Context& ctx) {
    lirn::Stream out = ctx.stream(200, "text/plain");
    out.write("one,");
    out.write("two");
    out.end();
    return out.later();
  });
  app_.websocket("/ws", lirn::WebSocketBehavior<int>{
                            .message = [](lirn::WebSocket<int>& ws, std::string_view message,
                                          bool binary) { ws.send(message, binary); },
                        });
  serve(settings());
  TlsClient client(tls_port_);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
  const std::string streamed = read_until(client, "\r\n0\r\n\r\n");
  EXPECT_NE(streamed.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << streamed;
  EXPECT_NE(streamed.find("\r\n\r\n4\r\none,\r\n3\r\ntwo\r\n0\r\n\r\n"), std::string::npos)
      << streamed;

  ASSERT_TRUE(client.send(
      "GET /ws HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
      masked_text_frame("first")));
  std::string got = read_until(client,
                               "\x81\x05"
                               "first");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101 ")) << got;
  EXPECT_NE(got.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
  EXPECT_TRUE(
      got.ends_with("\r\n\r\n\x81\x05"
                    "first"))
      << got;
  ASSERT_TRUE(client.send(masked_text_frame("second")));
  EXPECT_EQ(read_until(client, "second"),
            "\x81\x06"
            "second");
}

// The same over io_uring (ServerSettings::poller): TLS and the WebSocket
// that takes its connection over are sessions like any other there, fed
// the bytes the ring received. (A build without io_uring serves on epoll.)
TEST_F(ServedTls, AStreamAndAWebSocketOverTlsOnIoUring) {
  app_.get("/stream", [](Context& ctx) {
    lirn::Stream out = ctx.stream(200, "text/plain");
    out.write(std::string(100000, 's'));
    out.end();
    return out.later();
  });
  app_.websocket("/ws", lirn::WebSocketBehavior<int>{
                            .message = [](lirn::WebSocket<int>& ws, std::string_view message,
                                          bool binary) { ws.send(message, binary); },
                        });
  lirn::ServerSettings s = settings();
  s.poller = "uring";
  serve(s);
  TlsClient client(tls_port_);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
  const std::string streamed = read_until(client, "\r\n0\r\n\r\n");
  EXPECT_NE(streamed.find(std::string(100000, 's')), std::string::npos) << streamed.size();
  ASSERT_TRUE(client.send(
      "GET /ws HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
      masked_text_frame("first")));
  const std::string got = read_until(client,
                                     "\x81\x05"
                                     "first");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101 ")) << got;
  ASSERT_TRUE(client.send(masked_text_frame("second")));
  EXPECT_EQ(read_until(client, "second"),
            "\x81\x06"
            "second");
}

TEST_F(ServedTls, ServerNameChoosesTheCertificate) {
  serve(settings());
  struct Case {
    std::string server_name;
    std::string certificate;
  };
  const Case cases[] = {
      {"exact.example.com", "exact.example.com"},
      {"EXACT.example.com", "exact.example.com"},    // names compare without case
      {"a.wild.example.com", "*.wild.example.com"},  // a wildcard stands for one label
      {"a.b.wild.example.com", "default.test"},      // not two
      {"wild.example.com", "default.test"},          // nor none
      {"other.test", "default.test"},
      {"", "default.test"},  // no name sent
  };
  for (const Case& c : cases) {
    ClientOptions options;
    options.server_name = c.server_name;
    TlsClient client(tls_port_, options);
    ASSERT_TRUE(client.connected()) << c.server_name;
    EXPECT_EQ(client.certificate_name(), c.certificate) << c.server_name;
    EXPECT_EQ(body_of(client.get("/scheme")), "https") << c.server_name;
  }
}

TEST_F(ServedTls, OnlyTls12AndTls13AreSpoken) {
  serve(settings());
  struct Case {
    int version;
    bool served;
  };
  const Case cases[] = {{TLS1_VERSION, false},
                        {TLS1_1_VERSION, false},
                        {TLS1_2_VERSION, true},
                        {TLS1_3_VERSION, true}};
  for (const Case& c : cases) {
    // The same client each time (lowest security level, every cipher),
    // held to one version.
    ClientOptions options;
    options.max_version = c.version;
    options.min_version = TLS1_VERSION;
    TlsClient client(tls_port_, options);
    EXPECT_EQ(client.connected(), c.served) << std::hex << c.version;
    if (c.served) {
      EXPECT_EQ(SSL_version(client.ssl()), c.version);
      // TLS 1.2 with an AEAD cipher and forward secrecy only.
      const std::string cipher = SSL_get_cipher_name(client.ssl());
      EXPECT_TRUE(cipher.find("GCM") != std::string::npos ||
                  cipher.find("CHACHA20") != std::string::npos)
          << cipher;
      if (c.version == TLS1_2_VERSION) {
        EXPECT_TRUE(cipher.starts_with("ECDHE-")) << cipher;
      }
    }
  }
}

// The server's order of ciphers decides, not the client's (a client that
// lists a weaker or slower cipher first still gets the server's first
// choice among those it offers), but a client that puts ChaCha20-Poly1305
// first gets it: it says so when it has no AES instructions.
TEST_F(ServedTls, TheServerChoosesTheCipher) {
  serve(settings());
  struct Case {
    int version;
    std::string offered;  // in the client's order of preference
    std::string chosen;
  };
  const Case cases[] = {
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256",
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {TLS1_2_VERSION,
       "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256",
       "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"},
      {TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256",
       "TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (const Case& c : cases) {
    ClientOptions options;
    options.min_version = options.max_version = c.version;
    (c.version == TLS1_3_VERSION ? options.tls13_suites : options.tls12_ciphers) = c.offered;
    TlsClient client(tls_port_, options);
    ASSERT_TRUE(client.connected()) << c.offered;
    EXPECT_EQ(SSL_get_cipher_name(client.ssl()), c.chosen) << c.offered;
  }
}

TEST_F(ServedTls, AlpnSelectsHttp11) {
  serve(settings());
  struct Case {
    std::string offered;
    bool served;
    std::string selected;
  };
  const Case cases[] = {
      {std::string("\x02h2\x08http/1.1", 12), true, "http/1.1"},
      {std::string("\x08http/1.1", 9), true, "http/1.1"},
      {"", true, ""},                         // no ALPN: HTTP/1.1 all the same
      {std::string("\x02h2", 3), false, ""},  // only a protocol not spoken here
  };
  for (const Case& c : cases) {
    ClientOptions options;
    options.alpn = c.offered;
    TlsClient client(tls_port_, options);
    EXPECT_EQ(client.connected(), c.served) << c.offered.size();
    if (!c.served) continue;
    const unsigned char* chosen = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(client.ssl(), &chosen, &length);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(chosen), length), c.selected);
    EXPECT_EQ(body_of(client.get("/scheme")), "https");
  }
}

TEST_F(ServedTls, AStalledHandshakeIsClosedAfterTheTimeOut) {
  lirn::ServerSettings s = settings();
  s.tls.handshake_timeout_secs = 1;
  serve(s);
  const int fd = connect_to(tls_port_);
  ASSERT_GE(fd, 0);
  const auto begin = Clock::now();
  char byte = 0;
  // Nothing sent: the server closes (the read ends, rather than timing out at 5 s).
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
  const auto waited = Clock::now() - begin;
  EXPECT_GE(waited, 900ms);
  EXPECT_LE(waited, 2500ms);
  ::close(fd);
  // The server goes on serving.
  TlsClient client(tls_port_);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(body_of(client.get("/scheme")), "https");
}

// One set of ticket keys for every loop: a returning client resumes
// whichever loop the system hands its connection to.
TEST_F(ServedTls, AReturningClientResumesOnEveryLoop) {
  lirn::ServerSettings s = settings();
  s.threads = 4;
  serve(s);
  SSL_SESSION* session = nullptr;
  {
    TlsClient first(tls_port_);
    ASSERT_TRUE(first.connected());
    ASSERT_FALSE(first.resumed());
    ASSERT_EQ(first.get("/scheme").empty(), false);
    session = first.session();
  }
  std::set<std::string> loops;
  for (int i = 0; i < 20; ++i) {
    ClientOptions options;
    options.session = session;
    TlsClient again(tls_port_, options);
    ASSERT_TRUE(again.connected()) << i;
    EXPECT_TRUE(again.resumed()) << "reconnection " << i << " did a full handshake";
    loops.insert(body_of(again.get("/thread")));
    SSL_SESSION_free(session);
    session = again.session();
  }
  SSL_SESSION_free(session);
  // SO_REUSEPORT spreads 20 connections over more than one of the 4 loops.
  EXPECT_GT(loops.size(), 1u);
}

// A ticket opens for one rotation period after its key was replaced, not two.
TEST_F(ServedTls, TicketsOfTheKeyBeforeTheCurrentOneStillResume) {
  lirn::ServerSettings s = settings();
  s.tls.ticket_key_rotation_secs = 1;
  serve(s);
  const auto begin = Clock::now();
  SSL_SESSION* early = nullptr;
  {
    TlsClient first(tls_port_);
    ASSERT_TRUE(first.connected());
    ASSERT_FALSE(first.get("/scheme").empty());
    early = first.session();
  }
  std::this_thread::sleep_until(begin + 1200ms);  // the key is rotated at the next handshake
  {
    ClientOptions options;
    options.session = early;
    TlsClient client(tls_port_, options);
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(client.resumed()) << "the previous key no longer opened its ticket";
  }
  std::this_thread::sleep_until(begin + 2400ms);  // rotated once more: the early key is gone
  {
    ClientOptions options;
    options.session = early;
    TlsClient client(tls_port_, options);
    ASSERT_TRUE(client.connected());
    EXPECT_FALSE(client.resumed()) << "a ticket two keys old still resumed";
    EXPECT_EQ(body_of(client.get("/scheme")), "https");
  }
  SSL_SESSION_free(early);
}

// Input that is no TLS, or a handshake that ends early, closes the
// connection and nothing else: the server goes on serving.
TEST_F(ServedTls, BadInputClosesTheConnectionOnly) {
  serve(settings());
  const std::string hello = client_hello();
  ASSERT_GT(hello.size(), 100u);
  struct Case {
    const char* what;
    std::string sent;
    bool then_close;  // the client closes after sending, without waiting
  };
  const Case cases[] = {
      {"garbage instead of a ClientHello", std::string(300, '\x7f'), false},
      {"plain HTTP to the TLS port", "GET /scheme HTTP/1.1\r\nHost: t\r\n\r\n", false},
      {"half a ClientHello, then the end", hello.substr(0, hello.size() / 2), true},
      {"a whole ClientHello, then the end", hello, true},
  };
  for (const Case& c : cases) {
    const int fd = connect_to(tls_port_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.sent.size()));
    if (c.then_close) {
      ::shutdown(fd, SHUT_WR);
    }
    EXPECT_TRUE(closed_by_server(fd)) << c.what;
    ::close(fd);
    TlsClient client(tls_port_);
    ASSERT_TRUE(client.connected()) << "after " << c.what;
    EXPECT_EQ(body_of(client.get("/scheme")), "https") << "after " << c.what;
  }
}

// A client's close_notify is answered with the server's own before it
// closes (RFC 8446, section 6.1: each side sends one before it closes its
// write side), in TLS 1.2 and 1.3: the client learns the connection ended
// cleanly, not cut short.
TEST_F(ServedTls, CloseNotifyIsAnswered) {
  serve(settings());
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    ClientOptions options;
    options.min_version = options.max_version = version;
    TlsClient client(tls_port_, options);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(body_of(client.get("/scheme")), "https");
    EXPECT_EQ(SSL_shutdown(client.ssl()), 0);  // sent; the server's not yet here
    char byte;
    EXPECT_EQ(SSL_read(client.ssl(), &byte, 1), 0);
    EXPECT_EQ(SSL_get_error(client.ssl(), 0), SSL_ERROR_ZERO_RETURN) << std::hex << version;
    EXPECT_NE(SSL_get_shutdown(client.ssl()) & SSL_RECEIVED_SHUTDOWN, 0) << std::hex << version;
    ERR_clear_error();
  }
}

// A client that goes without close_notify, in the middle of an answer or
// between requests, ends its connection only.
TEST_F(ServedTls, APeerThatClosesWithoutCloseNotify) {
  serve(settings());
  for (const char* path : {"/scheme", "/files/big.txt"}) {
    const int fd = connect_to(tls_port_);
    ASSERT_GE(fd, 0);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    const std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n";
    ASSERT_GT(SSL_write(ssl, request.data(), static_cast<int>(request.size())), 0);
    char some[100];
    ASSERT_GT(SSL_read(ssl, some, sizeof some), 0);
    ::close(fd);  // no SSL_shutdown
    SSL_free(ssl);
    SSL_CTX_free(context);
  }
  TlsClient client(tls_port_);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(body_of(client.get("/scheme")), "https");
}

// A TLS 1.2 client that asks to renegotiate is refused (a handshake's work
// on demand, and the attacks of RFC 5746, for nothing HTTP/1.1 needs).
TEST_F(ServedTls, RenegotiationIsRefused) {
  serve(settings());
  ClientOptions options;
  options.max_version = TLS1_2_VERSION;
  TlsClient client(tls_port_, options);
  ASSERT_TRUE(client.connected());
  ASSERT_EQ(SSL_version(client.ssl()), TLS1_2_VERSION);
  ASSERT_EQ(SSL_renegotiate(client.ssl()), 1);
  EXPECT_NE(SSL_do_handshake(client.ssl()), 1);
  ERR_clear_error();
  TlsClient next(tls_port_);
  ASSERT_TRUE(next.connected());
  EXPECT_EQ(body_of(next.get("/scheme")), "https");
}

TEST_F(ServedTls, TlsAloneWhenPlainIsNotServed) {
  lirn::ServerSettings s = settings();
  s.serve_plain = false;
  serve(s);
  EXPECT_EQ(plain_port_, tls_port_);
  TlsClient client(tls_port_);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(body_of(client.get("/scheme")), "https");
}

// New handshakes get the certificate read again; an open connection goes
// on with the one it began with.
TEST_F(ServedTls, ReloadedCertificatesServeNewHandshakes) {
  const MadeCertificate files = make_certificate(*folder_, "reloaded", {"before.test"});
  lirn::ServerSettings s = settings();
  s.tls.certificates = {{files.chain, files.key, {}}};
  serve(s);
  TlsClient open(tls_port_);
  ASSERT_TRUE(open.connected());
  ASSERT_EQ(open.certificate_name(), "before.test");
  make_certificate(*folder_, "reloaded", {"after.test"});  // the same files, renewed
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(app_.reload_certificates());
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("read again"), std::string::npos);
  TlsClient fresh(tls_port_);
  ASSERT_TRUE(fresh.connected());
  EXPECT_EQ(fresh.certificate_name(), "after.test");
  EXPECT_EQ(body_of(fresh.get("/scheme")), "https");
  EXPECT_EQ(body_of(open.get("/scheme")), "https");
  EXPECT_EQ(open.certificate_name(), "before.test");
}

// A renewal that cannot be used keeps the certificate in use, and says why.
TEST_F(ServedTls, AFailedReloadKeepsTheCertificateInUse) {
  const MadeCertificate files = make_certificate(*folder_, "kept", {"kept.test"});
  const MadeCertificate other = make_certificate(*folder_, "other", {"other.test"});
  lirn::ServerSettings s = settings();
  s.tls.certificates = {{files.chain, files.key, {}}};
  serve(s);
  struct Case {
    std::string file;     // overwritten with `content`
    std::string content;  // "": the file is removed
    std::string says;
  };
  std::ifstream other_key(other.key);
  const std::string other_key_text((std::istreambuf_iterator<char>(other_key)),
                                   std::istreambuf_iterator<char>());
  const Case cases[] = {
      {files.chain, "not a certificate\n", "could not be loaded"},
      {files.key, other_key_text, "does not match"},
      {files.chain, "", "No such file"},
  };
  for (const Case& c : cases) {
    const MadeCertificate good = make_certificate(*folder_, "kept", {"kept.test"});
    if (c.content.empty()) {
      std::filesystem::remove(c.file);
    } else {
      std::ofstream(c.file) << c.content;
    }
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(app_.reload_certificates()) << c.says;
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(c.file), std::string::npos) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_NE(said.find("the certificates in use stay"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    TlsClient client(tls_port_);
    ASSERT_TRUE(client.connected()) << c.says;
    EXPECT_EQ(client.certificate_name(), "kept.test");
  }
}

// With stop_on_signals, SIGHUP reads the certificates again.
TEST_F(ServedTls, SighupReloadsTheCertificates) {
  const MadeCertificate files = make_certificate(*folder_, "hup", {"before-hup.test"});
  lirn::ServerSettings s = settings();
  s.tls.certificates = {{files.chain, files.key, {}}};
  s.stop_on_signals = true;
  serve(s);
  make_certificate(*folder_, "hup", {"after-hup.test"});
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(::raise(SIGHUP), 0);
  std::string name;
  const auto deadline = Clock::now() + 3s;  // looked at every second
  while (Clock::now() < deadline) {
    TlsClient client(tls_port_);
    ASSERT_TRUE(client.connected());
    name = client.certificate_name();
    if (name == "after-hup.test") break;
    std::this_thread::sleep_for(50ms);
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(name, "after-hup.test");
}

TEST(ServedTlsSettings, InvalidTlsSettingsAreNamed) {
  struct Case {
    void (*change)(lirn::ServerSettings&);
    std::string named;
  };
  const Case cases[] = {
      {[](lirn::ServerSettings& s) { s.tls.port = 70000; }, "tls.port: 70000 (0 to 65535"},
      {[](lirn::ServerSettings& s) { s.tls.port = s.port = 8443; },
       "tls.port: 8443 (not the plain port"},
      {[](lirn::ServerSettings& s) { s.tls.handshake_timeout_secs = 0; },
       "tls.handshake_timeout_secs: 0 (at least 1)"},
      {[](lirn::ServerSettings& s) { s.tls.ticket_key_rotation_secs = 0; },
       "tls.ticket_key_rotation_secs: 0 (at least 1)"},
      {[](lirn::ServerSettings& s) { s.tls.certificates[0].key_file.clear(); },
       "tls.certificates: an entry without chain_file or key_file"},
  };
  for (const Case& c : cases) {
    lirn::ServerSettings s;
    s.tls.certificates = {{"site.crt", "site.key", {}}};
    EXPECT_EQ(lirn::invalid_server_setting(s), "");
    c.change(s);
    EXPECT_TRUE(lirn::invalid_server_setting(s).starts_with(c.named))
        << lirn::invalid_server_setting(s);
  }
  // Without certificates the TLS fields are not looked at: no TLS is served.
  lirn::ServerSettings plain;
  plain.tls.port = 70000;
  EXPECT_EQ(lirn::invalid_server_setting(plain), "");
  // TLS alone may take the plain port's number.
  lirn::ServerSettings alone;
  alone.tls.certificates = {{"site.crt", "site.key", {}}};
  alone.serve_plain = false;
  alone.tls.port = alone.port;
  EXPECT_EQ(lirn::invalid_server_setting(alone), "");
}

TEST(ServedTlsSettings, ReloadWithoutTlsSaysSo) {
  lirn::Lirn app;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(app.reload_certificates());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("No TLS is being served"),
            std::string::npos);
}

// Certificates that cannot serve refuse the start with one line naming the file.
TEST(ServedTlsSettings, CertificatesThatCannotServeRefuseTheStart) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("lirn-tls-start-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const MadeCertificate one = make_certificate(folder, "one", {"one.test"});
  const MadeCertificate two = make_certificate(folder, "two", {"two.test"});
  struct Case {
    lirn::TlsCertificate certificate;
    std::string named;  // the file the line names
    std::string says;
  };
  const std::string missing = (folder / "missing.crt").string();
  const Case cases[] = {
      {{missing, one.key, {}}, missing, "No such file"},
      {{one.chain, two.key, {}}, two.key, "does not match"},
      {{one.key, one.key, {}}, one.key, "could not be loaded"},
  };
  for (const Case& c : cases) {
    lirn::Lirn app;
    lirn::ServerSettings s;
    s.host = "127.0.0.1";
    s.port = 0;
    s.tls.port = 0;
    s.tls.certificates = {c.certificate};
    ::testing::internal::CaptureStderr();
    const bool served = app.listen(s);  // returns at once: nothing is served
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(served);
    EXPECT_NE(said.find(c.named), std::string::npos) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_NE(said.find("nothing is served"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
