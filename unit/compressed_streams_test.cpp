// Streamed bodies gzip-coded as they go (lirn/server/stream_gzip.h) over
// real sockets: the coded pieces of a producer on another thread inflate to
// the pieces, each piece can be inflated before the next is written, the
// streams that go as they are, and backpressure counted on coded bytes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lirn/lirn.h"
#include "served_support.h"

namespace lirn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_text(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

std::string request(const std::string& target, const std::string& accept_encoding,
                    const std::string& method = "GET", const std::string& version = "HTTP/1.1") {
  std::string text = method + " " + target + " " + version + "\r\nHost: t\r\n";
  if (!accept_encoding.empty()) text += "Accept-Encoding: " + accept_encoding + "\r\n";
  return text + "\r\n";
}

// Reads from `fd` onto `got` until `enough` says so, the peer closes, or 5 s pass.
template <typename Enough>
void read_until(int fd, std::string& got, Enough enough) {
  char buffer[65536];
  const auto deadline = Clock::now() + 5s;
  while (!enough(got) && Clock::now() < deadline) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string field(const std::string& head, const std::string& name) {
  const std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const std::size_t value = at + 4 + name.size();
  return head.substr(value, head.find("\r\n", value) - value);
}

// The data of the whole chunks at the start of `body`; `last` tells
// whether the last chunk (size 0) came.
// `used`: the bytes of `body` through the last chunk's blank line.
std::string dechunk(const std::string& body, bool* last = nullptr, std::size_t* used = nullptr) {
  std::string data;
  std::size_t at = 0;
  if (last != nullptr) *last = false;
  for (;;) {
    const std::size_t line_end = body.find("\r\n", at);
    if (line_end == std::string::npos) break;
    const std::size_t size = std::stoul(body.substr(at, line_end - at), nullptr, 16);
    if (size == 0) {
      // No trailer fields here: the blank line follows at once.
      if (last != nullptr) *last = body.size() >= line_end + 4;
      if (used != nullptr) *used = line_end + 4;
      break;
    }
    if (body.size() < line_end + 2 + size + 2) break;
    data.append(body, line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
  return data;
}

// What inflating `coded` gives so far; `whole` tells whether the gzip
// stream ended (its trailer checked) with nothing after it.
std::string inflate_all(const std::string& coded, bool* whole = nullptr) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<no inflate>";
  std::string out;
  char buffer[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  z.avail_in = static_cast<uInt>(coded.size());
  int status = Z_OK;
  while (status == Z_OK && (z.avail_in > 0 || z.avail_out == 0)) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_SYNC_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  if (whole != nullptr) *whole = status == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return (status == Z_OK || status == Z_STREAM_END || status == Z_BUF_ERROR) ? out : "<not gzip>";
}

std::string piece_text(int i) {
  return "piece " + std::to_string(i) + ": " +
         std::string(static_cast<std::size_t>(i % 7) * 40, 'x') + "\n";
}

class ServedCompressedStream : public testing::Test {
 protected:
  void SetUp() override {
    // Forty pieces from a thread of the test's, and the end.
    app_.get("/produced", [this](Context& ctx) {
      Reply reply = ctx.defer();
      Stream out = reply.stream(200, "text/plain; charset=utf-8");
      const std::lock_guard lock(mutex_);
      threads_.emplace_back([out = std::move(out)]() mutable {
        for (int i = 0; i < 40; ++i) out.write(piece_text(i));
        out.end();
      });
      return Reply::later();
    });
    // Kept for the test to write into, piece by piece.
    app_.get("/held", [this](Context& ctx) {
      Stream out = ctx.stream(200, "application/json");
      {
        const std::lock_guard lock(mutex_);
        held_ = out;
      }
      held_ready_.notify_all();
      return out.later();
    });
    const auto written = [](Context& ctx, std::string_view type, std::int64_t length) {
      Stream out = ctx.stream(200, type, length);
      out.write("0123456789");
      out.write("abcdefghij");
      out.end();
      return out.later();
    };
    app_.get("/text", [written](Context& ctx) { return written(ctx, "text/plain", -1); });
    app_.get("/sized", [written](Context& ctx) { return written(ctx, "text/plain", 20); });
    app_.get("/png", [written](Context& ctx) { return written(ctx, "image/png", -1); });
    app_.get("/no-transform", [written](Context& ctx) {
      ctx.headers.set("Cache-Control", "no-transform");
      return written(ctx, "text/plain", -1);
    });
    app_.get("/coded", [written](Context& ctx) {
      ctx.headers.set("Content-Encoding", "br");
      return written(ctx, "text/plain", -1);
    });
    app_.get("/events", [](Context& ctx) {
      EventStream events = open_event_stream(ctx);
      events.send({.data = "0123456789abcdefghij"});
      events.end();
      return EventStream::later();
    });
    // 2 MiB of one byte in 16 KiB pieces, written at once on the loop once
    // the head is out (so each piece goes straight into the output).
    app_.get("/large", [this](Context& ctx) {
      Stream out = ctx.stream(200, "text/plain");
      ctx.loop().after(20ms, [this, out]() mutable {
        bool all_taken = true;
        for (int i = 0; i < 128; ++i) all_taken = out.write(std::string(16384, 'a')) && all_taken;
        large_all_taken_ = all_taken;
        out.end();
      });
      return out.later();
    });
  }

  void serve(std::size_t stream_buffer_bytes = 64 * 1024) {
    ServerSettings settings;
    settings.host = "127.0.0.1";
    settings.port = 0;
    settings.threads = 1;
    settings.stop_on_signals = false;
    settings.drain_grace_ms = 0;
    settings.date_header = false;
    settings.compression = true;
    settings.stream_buffer_bytes = static_cast<std::int64_t>(stream_buffer_bytes);
    server_ = std::thread(
        [this, settings] { app_.listen(lirn::served_support::on_build_backend(settings)); });
    const auto deadline = Clock::now() + 5s;
    while (app_.bound_port() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    port_ = app_.bound_port();
    ASSERT_NE(port_, 0);
  }

  void TearDown() override {
    {
      const std::lock_guard lock(mutex_);
      if (held_.valid()) held_.end();
      held_ = Stream();
    }
    for (const int fd : fds_) ::close(fd);
    if (server_.joinable()) {
      app_.stop();
      server_.join();
    }
    for (std::thread& t : threads_) t.join();
  }

  int client() {
    const int fd = connect_to(port_);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

  // One chunked answer read whole from `fd`: its head, and its body bytes
  // as sent. `pending` keeps what came after it, for the next answer.
  struct Answer {
    std::string head;
    std::string body;
  };
  static Answer read_chunked(int fd, std::string& pending) {
    read_until(fd, pending, [](const std::string& g) {
      const std::size_t end = g.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      bool last = false;
      dechunk(g.substr(end + 4), &last);
      return last;
    });
    const std::size_t end = pending.find("\r\n\r\n");
    if (end == std::string::npos) return {std::exchange(pending, {}), ""};
    std::size_t used = pending.size() - end - 4;
    dechunk(pending.substr(end + 4), nullptr, &used);
    Answer answer{pending.substr(0, end + 2), pending.substr(end + 4, used)};
    pending.erase(0, end + 4 + used);
    return answer;
  }
  static Answer read_chunked(int fd) {
    std::string pending;
    return read_chunked(fd, pending);
  }

  Lirn app_;
  std::thread server_;
  int port_ = 0;
  std::vector<int> fds_;
  std::mutex mutex_;
  std::condition_variable held_ready_;
  Stream held_;
  std::vector<std::thread> threads_;
  std::atomic<bool> large_all_taken_{false};
};

TEST_F(ServedCompressedStream, PiecesFromAnotherThreadInflateToThePieces) {
  serve();
  const int fd = client();
  // Twice on one connection: each stream is a gzip member of its own.
  ASSERT_TRUE(send_text(fd, request("/produced", "gzip") + request("/produced", "gzip")));
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += piece_text(i);
  std::string pending;
  for (int round = 0; round < 2; ++round) {
    const Answer answer = read_chunked(fd, pending);
    EXPECT_EQ(field(answer.head, "Content-Encoding"), "gzip") << answer.head;
    EXPECT_EQ(field(answer.head, "Vary"), "Accept-Encoding");
    EXPECT_EQ(field(answer.head, "Transfer-Encoding"), "chunked");
    EXPECT_EQ(field(answer.head, "Content-Length"), "");
    bool last = false;
    const std::string coded = dechunk(answer.body, &last);
    EXPECT_TRUE(last);
    bool whole = false;
    EXPECT_EQ(inflate_all(coded, &whole), expected);
    EXPECT_TRUE(whole) << "the gzip member ends with its trailer";
  }
}

TEST_F(ServedCompressedStream, EachPieceCanBeReadBeforeTheNextIsWritten) {
  serve();
  const int fd = client();
  ASSERT_TRUE(send_text(fd, request("/held", "gzip")));
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(held_ready_.wait_for(lock, 5s, [this] { return held_.valid(); }));
  }
  std::string got;
  std::string expected;
  for (int i = 0; i < 5; ++i) {
    const std::string piece = "{\"n\":" + std::to_string(i) + "}\n";
    {
      const std::lock_guard lock(mutex_);
      held_.write(piece);
    }
    expected += piece;
    // The stream is still open: only a flushed piece can be inflated whole.
    read_until(fd, got, [&](const std::string& g) {
      const std::size_t end = g.find("\r\n\r\n");
      return end != std::string::npos && inflate_all(dechunk(g.substr(end + 4))) == expected;
    });
    const std::size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(field(got.substr(0, end + 2), "Content-Encoding"), "gzip");
    ASSERT_EQ(inflate_all(dechunk(got.substr(end + 4))), expected) << "after piece " << i;
  }
  {
    const std::lock_guard lock(mutex_);
    held_.end();
  }
  read_until(fd, got, [](const std::string& g) {
    bool last = false;
    dechunk(g.substr(g.find("\r\n\r\n") + 4), &last);
    return last;
  });
  bool whole = false;
  EXPECT_EQ(inflate_all(dechunk(got.substr(got.find("\r\n\r\n") + 4)), &whole), expected);
  EXPECT_TRUE(whole);
}

TEST_F(ServedCompressedStream, WhichStreamsAreCodedAndWhichCarryVary) {
  serve();
  struct Case {
    std::string target;
    std::string accept_encoding;
    bool gzip;
    bool vary;
  };
  const std::vector<Case> cases = {
      {"/text", "gzip", true, true},
      {"/text", "gzip;q=0, identity", false, true},  // identity, but it could have been coded
      {"/text", "", false, true},
      {"/events", "gzip", false, false},        // server-sent events go as they are
      {"/sized", "gzip", false, false},         // the producer's length stands
      {"/png", "gzip", false, false},           // not a compressible type
      {"/no-transform", "gzip", false, false},  // RFC 9110, section 7.7
      {"/coded", "gzip", false, false},         // coded by the handler already
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " with Accept-Encoding \"" + c.accept_encoding + "\"");
    const int fd = client();
    ASSERT_TRUE(send_text(fd, request(c.target, c.accept_encoding)));
    std::string got;
    read_until(fd, got, [](const std::string& g) {
      const std::size_t end = g.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      const std::string head = g.substr(0, end + 2);
      if (const std::string length = field(head, "Content-Length"); !length.empty())
        return g.size() >= end + 4 + std::stoul(length);
      bool last = false;
      dechunk(g.substr(end + 4), &last);
      return last;
    });
    const std::size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    const std::string head = got.substr(0, end + 2);
    const std::string framed = got.substr(end + 4);
    const std::string body = field(head, "Content-Length").empty() ? dechunk(framed) : framed;
    EXPECT_EQ(field(head, "Content-Encoding"), c.gzip ? "gzip" : (c.target == "/coded" ? "br" : ""))
        << head;
    EXPECT_EQ(field(head, "Vary"), c.vary ? "Accept-Encoding" : "") << head;
    if (c.target == "/events") {
      EXPECT_EQ(body, "data: 0123456789abcdefghij\n\n");
    } else {
      EXPECT_EQ(c.gzip ? inflate_all(body) : body, "0123456789abcdefghij");
    }
  }
}

TEST_F(ServedCompressedStream, HeadAndHttp10GetTheCodingOfTheirGet) {
  serve();
  const int head_fd = client();
  ASSERT_TRUE(send_text(head_fd, request("/text", "gzip", "HEAD") + request("/text", "gzip")));
  std::string got;
  read_until(head_fd, got, [](const std::string& g) {
    const std::size_t second = g.find("HTTP/1.1", 1);
    bool last = false;
    if (second == std::string::npos || g.find("\r\n\r\n", second) == std::string::npos)
      return false;
    dechunk(g.substr(g.find("\r\n\r\n", second) + 4), &last);
    return last;
  });
  const std::size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  const std::string head = got.substr(0, end + 2);
  EXPECT_EQ(field(head, "Content-Encoding"), "gzip") << head;
  EXPECT_EQ(field(head, "Vary"), "Accept-Encoding");
  EXPECT_EQ(field(head, "Content-Length"), "");
  // No body bytes: the next answer on the connection follows the head.
  EXPECT_TRUE(got.substr(end + 4).starts_with("HTTP/1.1 200 OK\r\n")) << got;

  // HTTP/1.0 knows no chunks: the coded body ends with the connection.
  const int old_fd = client();
  ASSERT_TRUE(send_text(old_fd, request("/text", "gzip", "GET", "HTTP/1.0")));
  std::string old;
  read_until(old_fd, old, [](const std::string&) { return false; });
  const std::size_t old_end = old.find("\r\n\r\n");
  ASSERT_NE(old_end, std::string::npos);
  EXPECT_EQ(field(old.substr(0, old_end + 2), "Content-Encoding"), "gzip");
  bool whole = false;
  EXPECT_EQ(inflate_all(old.substr(old_end + 4), &whole), "0123456789abcdefghij");
  EXPECT_TRUE(whole);
}

TEST_F(ServedCompressedStream, BackpressureCountsTheCodedBytes) {
  // 2 MiB of one byte codes to a few KiB: a client that has read nothing
  // yet holds only those, so the producer is never asked to wait.
  serve(64 * 1024);
  const int fd = client();
  ASSERT_TRUE(send_text(fd, request("/large", "gzip")));
  const Answer answer = read_chunked(fd);
  EXPECT_TRUE(large_all_taken_.load());
  EXPECT_LT(answer.body.size(), std::size_t{64} * 1024);
  bool whole = false;
  EXPECT_EQ(inflate_all(dechunk(answer.body), &whole), std::string(std::size_t{2} << 20, 'a'));
  EXPECT_TRUE(whole);
}

}  // namespace
}  // namespace lirn
