// What TLS costs on one event loop, measured with a client of its own over
// loopback (one client thread, so the figures are the pair's, not the
// server's ceiling): full and resumed handshakes a second, requests a
// second on one kept-alive connection over TLS and over plain HTTP, and
// the server's resident memory with 1,000 idle TLS connections. The
// server runs in a child process, so its memory is its own. A P-256
// certificate is made at the start in a temporary folder. Every loop is
// bounded in count and time; only loopback is used.
//
//   build/bench/tls_bench [seconds per figure, default 2]
//   build/bench/tls_bench serve SECONDS   (only the server, for wrk: plain
//       on 127.0.0.1:28431, TLS on 28432, for at most SECONDS)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lirn/lirn.h"

namespace {

using Clock = std::chrono::steady_clock;

void make_certificate(const std::string& chain, const std::string& key_file) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("bench.test"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_sign(x, key, EVP_sha256());
  FILE* out = std::fopen(chain.c_str(), "w");
  PEM_write_X509(out, x);
  std::fclose(out);
  out = std::fopen(key_file.c_str(), "w");
  PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
  X509_free(x);
  EVP_PKEY_free(key);
}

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
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

const std::string kRequest = "GET / HTTP/1.1\r\nHost: b\r\n\r\n";
constexpr std::size_t kAnswerEnd = 4;  // the body "ok" follows the head

// Reads one answer ("...\r\n\r\nok"); false on an error.
template <typename Read>
bool read_answer(Read read) {
  std::string got;
  char chunk[4096];
  while (got.size() < kAnswerEnd || got.compare(got.size() - 2, 2, "ok") != 0 ||
         got.find("\r\n\r\n") == std::string::npos) {
    const int n = read(chunk, static_cast<int>(sizeof chunk));
    if (n <= 0) return false;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool serve_only = argc > 2 && std::string(argv[1]) == "serve";
  const double seconds = serve_only ? std::atof(argv[2]) : argc > 1 ? std::atof(argv[1]) : 2.0;
  const auto span =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  char pattern[] = "lirn-tls-bench-XXXXXX";
  std::string folder = (std::filesystem::temp_directory_path() / pattern).string();
  if (::mkdtemp(folder.data()) == nullptr) return 1;
  const std::string chain = folder + "/bench.crt";
  const std::string key = folder + "/bench.key";
  make_certificate(chain, key);
  // Room for 1,000 connections on either side.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  const int plain_port = 28431;
  const int tls_port = 28432;
  const pid_t server = ::fork();
  if (server == 0) {
    lirn::Lirn app = lirn::Lirn::new_();
    app.get("/", [](lirn::Context& ctx) { return ctx.text("ok"); });
    lirn::ServerSettings settings;
    settings.host = "127.0.0.1";
    settings.port = plain_port;
    settings.tls.port = tls_port;
    settings.tls.certificates = {{chain, key, {}}};
    settings.max_connections = 2000;
    settings.stop_on_signals = true;
    settings.drain_grace_ms = 0;
    std::_Exit(app.listen(settings) ? 0 : 1);
  }
  int tries = 0;
  for (; tries < 500; ++tries) {
    const int fd = connect_to(tls_port);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A server that could not bind has ended (soon): another one may hold the ports.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (tries == 500 || ::waitpid(server, nullptr, WNOHANG) == server) {
    std::fprintf(stderr, "tls_bench: the server did not listen on ports %d and %d (taken?)\n",
                 plain_port, tls_port);
    ::kill(server, SIGTERM);
    return 1;
  }

  if (serve_only) {
    std::printf("serving: plain on 127.0.0.1:%d, TLS on 127.0.0.1:%d, for %.0f s\n", plain_port,
                tls_port, seconds);
    std::fflush(stdout);
    std::this_thread::sleep_for(span);
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    std::filesystem::remove_all(folder);
    return 0;
  }
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  SSL_SESSION* session = nullptr;
  // Handshakes: full, then resumed with the last ticket.
  for (const bool resume : {false, true}) {
    long done = 0;
    const auto begin = Clock::now();
    while (Clock::now() - begin < span && done < 1000000) {
      const int fd = connect_to(tls_port);
      SSL* ssl = SSL_new(client);
      SSL_set_fd(ssl, fd);
      if (resume && session != nullptr) SSL_set_session(ssl, session);
      const bool ok = SSL_connect(ssl) == 1 &&
                      SSL_write(ssl, kRequest.data(), static_cast<int>(kRequest.size())) > 0 &&
                      read_answer([ssl](char* b, int n) { return SSL_read(ssl, b, n); });
      if (!ok || (resume && SSL_session_reused(ssl) != 1)) {
        std::fprintf(stderr, "tls_bench: a %s handshake failed\n", resume ? "resumed" : "full");
        return 1;
      }
      if (!resume) {
        SSL_SESSION_free(session);
        session = SSL_get1_session(ssl);
      }
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(fd);
      ++done;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    std::printf("%s handshakes (and one request each): %.0f a second\n",
                resume ? "resumed" : "full", static_cast<double>(done) / elapsed);
  }
  SSL_SESSION_free(session);

  // Requests on one kept-alive connection, one at a time.
  for (const bool tls : {false, true}) {
    const int fd = connect_to(tls ? tls_port : plain_port);
    SSL* ssl = nullptr;
    if (tls) {
      ssl = SSL_new(client);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) != 1) return 1;
    }
    long done = 0;
    const auto begin = Clock::now();
    while (Clock::now() - begin < span && done < 10000000) {
      bool ok = false;
      if (tls) {
        ok = SSL_write(ssl, kRequest.data(), static_cast<int>(kRequest.size())) > 0 &&
             read_answer([ssl](char* b, int n) { return SSL_read(ssl, b, n); });
      } else {
        ok = ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) > 0 &&
             read_answer([fd](char* b, int n) { return static_cast<int>(::recv(fd, b, n, 0)); });
      }
      if (!ok) return 1;
      ++done;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    std::printf("requests on one kept-alive %s connection: %.0f a second\n", tls ? "TLS" : "plain",
                static_cast<double>(done) / elapsed);
    SSL_free(ssl);
    ::close(fd);
  }

  // 1,000 idle TLS connections, each after its handshake and one request.
  const long before = rss_kib(server);
  std::vector<std::pair<int, SSL*>> idle;
  for (int i = 0; i < 1000; ++i) {
    const int fd = connect_to(tls_port);
    SSL* ssl = SSL_new(client);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1 ||
        SSL_write(ssl, kRequest.data(), static_cast<int>(kRequest.size())) <= 0 ||
        !read_answer([ssl](char* b, int n) { return SSL_read(ssl, b, n); })) {
      std::fprintf(stderr, "tls_bench: idle connection %d failed\n", i);
      return 1;
    }
    idle.emplace_back(fd, ssl);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long after = rss_kib(server);
  std::printf("server RSS: %ld KiB, %ld KiB with 1,000 idle TLS connections (%.1f KiB each)\n",
              before, after, static_cast<double>(after - before) / 1000.0);
  for (auto& [fd, ssl] : idle) {
    SSL_free(ssl);
    ::close(fd);
  }
  SSL_CTX_free(client);
  ::kill(server, SIGTERM);
  int status = 0;
  ::waitpid(server, &status, 0);
  std::filesystem::remove_all(folder);
  return 0;
}
