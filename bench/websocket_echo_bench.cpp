// WebSocket echo over loopback, server and client in one process: a route
// of listen(settings) on one loop that sends every message back, and a
// client of the bench's own. Three figures: round trips one message at a
// time, small messages 64 in flight, and 1 MiB messages (throughput).
// Bounded in count; loopback only.
//
//   websocket_echo_bench

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "lirn/lirn.h"
#include "lirn/websocket/frame.h"
#include "lirn/websocket/message_reader.h"

namespace {

using Clock = std::chrono::steady_clock;
// Type argument for the route's per-connection data: the echo handler needs none, so it is empty.
struct Nothing {};

// The sink that reader_ reports to. Client::await takes the message total as its progress mark, so
// an echo counts by arriving, whatever its payload holds.
class Counter final : public lirn::websocket::MessageHandler {
 public:
  std::size_t messages = 0;
  std::size_t bytes = 0;
  void on_message(lirn::websocket::Opcode, std::string_view p) override {
    ++messages;
    bytes += p.size();
  }
  void on_ping(std::string_view) override {}
  void on_pong(std::string_view) override {}
  void on_close(std::uint16_t, std::string_view) override {}
};

// A blocking client whose ok_ starts with the connect and the handshake; once a send or receive
// fails it stays false, which ends the measuring loops early.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Without TCP_NODELAY a small frame could be held back until earlier data is acknowledged, and
    // the round trips would measure that delay.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    send_all(
        "GET /echo HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    // Read one byte at a time, so that nothing after the blank line is taken from the socket:
    // frames are left for reader_.
    std::string head;
    char c;
    while (ok_ && head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1)
      head += c;
    ok_ = ok_ && head.rfind("HTTP/1.1 101", 0) == 0;
  }
  ~Client() { ::close(fd_); }
  bool ok() const { return ok_; }
  // A send may take only part of the bytes, so the rest goes round again. MSG_NOSIGNAL turns a
  // closed peer into an error return instead of a SIGPIPE that ends the process.
  void send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        ok_ = false;
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until `count` more messages have come back.
  void await(std::size_t count) {
    // The target is relative to the running total, since one recv can complete several small
    // messages, while a 1 MiB echo needs at least 16 of these 64 KiB reads.
    const std::size_t target = counter_.messages + count;
    while (ok_ && counter_.messages < target) {
      const ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, 0);
      if (n <= 0) {
        ok_ = false;
        return;
      }
      reader_.feed(std::span<char>(buffer_, static_cast<std::size_t>(n)), counter_);
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  char buffer_[1 << 16];
  lirn::websocket::MessageReader reader_{lirn::websocket::MessageReader::From::server, 64 << 20};
  Counter counter_;
};

// Clients must mask their frames. The key is fixed and the frame is built before the clock starts,
// so the same bytes can be sent each round without masking again.
std::string masked(std::string_view payload, lirn::websocket::Opcode op) {
  std::string out;
  lirn::websocket::append_masked_frame(out, op, payload, {1, 2, 3, 4});
  return out;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  lirn::Lirn app = lirn::Lirn::new_();
  app.websocket("/echo", lirn::WebSocketBehavior<Nothing>{
                             .message = [](lirn::WebSocket<Nothing>& ws, std::string_view m,
                                           bool binary) { ws.send(m, binary); },
                         });
  lirn::ServerSettings settings;
  settings.host = "127.0.0.1";
  // Port 0 lets the system pick a free port; bound_port() stays 0 until it is known, hence the
  // polling below.
  settings.port = 0;
  settings.drain_grace_ms = 0;
  std::thread server([&] { app.listen(settings); });
  while (app.bound_port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  {
    Client c(app.bound_port());
    const std::string one = masked(std::string(32, 'a'), lirn::websocket::Opcode::text);
    constexpr int kRounds = 20000;
    const auto start = Clock::now();
    for (int i = 0; i < kRounds && c.ok(); ++i) {
      c.send_all(one);
      c.await(1);
    }
    // The rate uses the planned count, so a line marked FAILED is no measurement.
    std::printf("round trips, 32 B text, one at a time: %.0f a second%s\n",
                kRounds / seconds_since(start), c.ok() ? "" : " (FAILED)");
  }
  {
    Client c(app.bound_port());
    std::string window;
    // Each frame is 2 + 4 + 64 = 70 bytes, so a window is 4480 bytes handed over in one call. The
    // next goes out only after all 64 echoes are back.
    for (int i = 0; i < 64; ++i)
      window += masked(std::string(64, 'b'), lirn::websocket::Opcode::text);
    constexpr int kWindows = 4000;
    const auto start = Clock::now();
    for (int i = 0; i < kWindows && c.ok(); ++i) {
      c.send_all(window);
      c.await(64);
    }
    std::printf("64 B text, 64 in flight: %.0f messages a second%s\n",
                kWindows * 64 / seconds_since(start), c.ok() ? "" : " (FAILED)");
  }
  {
    Client c(app.bound_port());
    const std::string big = masked(std::string(1 << 20, 'c'), lirn::websocket::Opcode::binary);
    constexpr int kMessages = 200;
    const auto start = Clock::now();
    for (int i = 0; i < kMessages && c.ok(); ++i) {
      // Sending on a second thread lets this one drain the echo meanwhile. The join keeps frames
      // of two rounds from mixing on the socket.
      std::thread writer([&] { c.send_all(big); });
      c.await(1);
      writer.join();
    }
    // Each message is 1 MiB, so messages a second is also MiB a second.
    std::printf("1 MiB binary echoed: %.0f MiB a second each way%s\n",
                kMessages / seconds_since(start), c.ok() ? "" : " (FAILED)");
  }
  // Stop comes before join, because the server thread sits in listen() and uses app and settings
  // by reference.
  app.stop();
  server.join();
  return 0;
}
