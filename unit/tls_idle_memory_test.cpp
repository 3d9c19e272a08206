// What an idle TLS connection keeps: after a large answer (whose records
// filled the ciphertext buffer to its 64 KiB ahead) and then nothing, a
// connection holds OpenSSL's state, not the buffers of its last bytes.
// Heap use is read with mallinfo2() (every arena), so the check is skipped
// where the allocator is not glibc's (sanitizer builds).

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lirn/app.h"
#include "lirn/server/server_settings.h"
#include "served_support.h"
#include "tls_support.h"

namespace {

using namespace std::chrono_literals;

std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;  // blocks in the arenas, and mapped ones
}

// A client connection that has read one whole answer of `length` body bytes.
struct Client {
  int fd = -1;
  SSL* ssl = nullptr;
};

bool read_answer(SSL* ssl, std::size_t body) {
  std::string got;
  char chunk[16384];
  while (true) {
    const std::size_t head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos && got.size() >= head_end + 4 + body) return true;
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    got.append(chunk, static_cast<std::size_t>(n));
  }
}

TEST(TlsIdleMemory, AnIdleConnectionKeepsNoBufferOfItsLastAnswer) {
  {
    // Does mallinfo2() see this allocator's blocks at all?
    const std::size_t before = heap_in_use();
    std::vector<char>* probe = new std::vector<char>(1 << 20, 'p');
    const bool seen = heap_in_use() >= before + (1 << 20);
    delete probe;
    if (!seen) GTEST_SKIP() << "mallinfo2() does not see this allocator (a sanitizer build)";
  }
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("lirn_tls_idle_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "files");
  const lirn::tls_support::MadeCertificate made =
      lirn::tls_support::make_certificate(folder, "cert");
  constexpr std::size_t kBig = 400000;
  std::ofstream(folder / "files" / "big.bin", std::ios::binary) << std::string(kBig, 'b');
  std::ofstream(folder / "files" / "small.txt") << "small";

  lirn::Lirn app;
  app.static_files("/files", (folder / "files").string());
  lirn::ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.serve_plain = false;
  settings.tls.port = 0;
  settings.drain_grace_ms = 0;
  settings.tls.certificates = {{made.chain, made.key, {}}};
  std::thread server([&] { app.listen(lirn::served_support::on_build_backend(settings)); });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (app.bound_tls_port() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  const int port = app.bound_tls_port();
  ASSERT_GT(port, 0);

  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  // The client's buffers (in this process too) go between reads as well.
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
  auto open = [&](const std::string& path, std::size_t length) -> Client {
    Client c;
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return c;
    c.ssl = SSL_new(context);
    SSL_set_fd(c.ssl, c.fd);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (SSL_connect(c.ssl) != 1 ||
        SSL_write(c.ssl, request.data(), static_cast<int>(request.size())) <= 0 ||
        !read_answer(c.ssl, length)) {
      SSL_free(c.ssl);
      c.ssl = nullptr;
    }
    return c;
  };
  // The first connections make what the loop keeps for all (its pools,
  // OpenSSL's caches); the heap is read after them.
  std::vector<Client> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(open("/files/big.bin", kBig));
  constexpr int kIdle = 20;
  // Heap per connection, both ends (the client is in this process too),
  // once `kIdle` connections have had one answer each and gone idle.
  auto per_idle_connection = [&](const std::string& path, std::size_t length) {
    std::this_thread::sleep_for(20ms);
    const std::size_t before = heap_in_use();
    for (int i = 0; i < kIdle; ++i) clients.push_back(open(path, length));
    // The server has sent the answers whole; it takes a moment to settle.
    std::this_thread::sleep_for(20ms);
    return (static_cast<double>(heap_in_use()) - static_cast<double>(before)) / kIdle;
  };
  const double small = per_idle_connection("/files/small.txt", 5);
  const double big = per_idle_connection("/files/big.bin", kBig);
  for (const Client& c : clients) ASSERT_NE(c.ssl, nullptr) << "a connection failed";
  // A ciphertext buffer kept at its high mark would add 64 KiB or more to
  // each connection whose last answer was large.
  EXPECT_LT(big - small, 16.0 * 1024) << "heap per idle connection: " << small
                                      << " after a small answer, " << big << " after a large one";
  for (Client& c : clients) {
    SSL_free(c.ssl);
    ::close(c.fd);
  }
  SSL_CTX_free(context);
  app.stop();
  server.join();
  std::filesystem::remove_all(folder);
  ERR_clear_error();
}

}  // namespace
