// Streamed bodies (lirn/core/stream.h) over real sockets: the exact bytes
// of each framing, a producer held back by a client that does not read,
// producers on other threads, a client that goes, pipelined requests
// behind a stream, wrong lengths, the send time-out and stop().

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lirn/lirn.h"
#include "lirn/server/streamed_answer.h"
#include "served_support.h"

namespace lirn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A client socket; `receive_buffer` > 0 makes its receive buffer that small
// (set before connecting, so the window is small from the start).
int connect_to(int port, int receive_buffer = 0) {
  // Gives -1 when the connect fails, with the socket already closed. The 5 s receive time-out
  // makes a recv() on a silent peer fail instead of hanging the test, and the read loops below
  // rely on that.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (receive_buffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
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

// MSG_NOSIGNAL turns a send to a closed peer into a plain false instead of a SIGPIPE that would
// kill the test program. True means one send() took the whole text; a partial send counts as
// failed, which suits the short requests here.
bool send_text(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

std::string get(const std::string& target, const std::string& version = "HTTP/1.1") {
  return "GET " + target + " " + version + "\r\nHost: t\r\n\r\n";
}

// Reads until `enough` says so of what has arrived, the peer closes, or 5 s
// pass; `closed` tells whether the peer closed.
template <typename Enough>
std::string read_until(int fd, Enough enough, bool* closed = nullptr) {
  // `enough` is asked before the first recv(), so it must cope with an empty string. The result
  // can run past what `enough` waited for, since each recv() takes whatever has arrived. The
  // deadline is only looked at between calls, so the last recv() may add its own 5 s.
  std::string got;
  char buffer[65536];
  const auto deadline = Clock::now() + 5s;
  if (closed != nullptr) *closed = false;
  while (!enough(got) && Clock::now() < deadline) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) {
      if (closed != nullptr) *closed = true;
      break;
    }
    // A time-out or a reset ends the read too, but leaves `closed` false: only an orderly close (0
    // bytes) sets it.
    if (n < 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

std::string read_to_close(int fd, bool* closed) {
  return read_until(
      fd, [](const std::string&) { return false; }, closed);
}

// The byte at offset `i` of the test bodies: a period that no piece size divides.
char pattern_byte(std::size_t i) { return static_cast<char>('a' + i % 23); }
// The bytes run from 'a' to 'w' and start again, so pattern(0, 4) is "abcd" and pattern(4, 2) is
// "ef". 16384 % 23 is 8, so a 16 KiB piece lost or sent twice shifts all that follows by 8 letters
// and shows in a comparison.
std::string pattern(std::size_t from, std::size_t n) {
  std::string text(n, '\0');
  for (std::size_t i = 0; i < n; ++i) text[i] = pattern_byte(from + i);
  return text;
}

// Polls about once a millisecond on the calling thread, so whatever `done` reads from other
// threads must be atomic or locked. The condition is tested before the clock, hence at least once
// even with a limit of zero.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = 5s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Writes `total` bytes of the pattern in pieces of `piece` bytes from a
// thread of its own, waiting for on_ready() whenever write() says so, and
// stops when the stream is done; ends it once all are written.
class Producer {
 public:
  ~Producer() {
    {
      // Set under the lock, so the flag cannot slip in between the waiting thread's test of its
      // condition and its going to sleep. The join then has to come before the members are
      // destroyed, because the thread uses them.
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Both callbacks are set before the thread exists, so the first write() that fills the buffer
  // already has someone to signal. They capture `this`: a started Producer must stay at its
  // address and outlive the stream's callbacks, which is why the fixture holds it by pointer.
  void start(Stream stream, std::size_t total, std::size_t piece) {
    stream.on_ready([this] { signal(); });
    stream.on_client_gone([this] {
      gone_ = true;
      signal();
    });
    thread_ = std::thread([this, stream = std::move(stream), total, piece]() mutable {
      while (written_ < total && !stream.done()) {
        const std::size_t n = std::min(piece, total - written_);
        // A false here asks the producer to wait; the piece still counts as written, and the next
        // one starts after it. Writing the same piece again would double its bytes in the body.
        const bool more = stream.write(pattern(written_, n));
        written_ += n;
        // Measured right after the write, when the buffer is at its fullest. This thread alone
        // stores the maximum, so the separate load and store lose nothing.
        max_buffered_ = std::max<std::size_t>(max_buffered_, stream.buffered());
        if (more) continue;
        std::unique_lock lock(mutex_);
        waiting_ = true;
        // ready_ remembers a signal that came between write() returning false and this wait. One
        // left over from earlier only costs an extra round: the next write() answers false again.
        // After 10 s without a signal the loop simply goes on writing.
        wake_.wait_for(lock, 10s, [&] { return ready_ || stop_ || stream.done(); });
        waiting_ = false;
        ready_ = false;
        if (stop_) return;
      }
      ended_ = stream.end();
    });
  }

  // Atomic because the test's thread reads these while the producer's thread or a callback is
  // still changing them.
  std::atomic<std::size_t> written_{0};
  std::atomic<std::size_t> max_buffered_{0};
  std::atomic<bool> waiting_{false};
  std::atomic<bool> gone_{false};
  std::atomic<bool> ended_{false};

 private:
  // Runs on whichever thread fires the callback. The notification comes after the lock is
  // released, so the woken thread does not run straight into a held mutex.
  void signal() {
    {
      const std::lock_guard lock(mutex_);
      ready_ = true;
    }
    wake_.notify_all();
  }
  // Guards ready_ and stop_, the two plain flags that the wait in start() depends on.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ready_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// Runs a real server on a loopback port for each test. SetUp() registers the shared routes, a test
// may add its own before it calls serve(), and serve() runs listen() on a thread until stop().
// Handlers run on the server's side and leave producers and ticker threads in the fixture, where
// the test finds them under mutex_. TearDown() takes it all apart in an order that keeps callbacks
// from outliving what they point to.
class ServedStream : public testing::Test {
 protected:
  void SetUp() override {
    app_.get("/now", [](Context& ctx) { return ctx.text("now"); });
    // Three pieces and the end, written in the handler.
    app_.get("/chunks", [](Context& ctx) {
      ctx.headers.set("X-Kind", "pieces");
      // No length is given, so the framing follows the request: chunks for HTTP/1.1, a body ended
      // by the close for HTTP/1.0, nothing for HEAD. Three tests use this one route for the three
      // cases.
      Stream out = ctx.stream(200, "text/plain");
      out.write("hello");
      out.write(std::string(" "));
      out.write("");  // nothing: a chunk of size 0 would end the body
      out.write("world");
      out.end();
      return out.later();
    });
    app_.get("/trailers", [](Context& ctx) {
      Stream out = ctx.stream(200, "text/plain");
      out.write("abc");
      // Only X-Sum may reach the client. A space is not allowed in a field name, a CR LF inside a
      // value would start a header line of its own, and Content-Length would contradict the
      // chunked framing.
      out.end({{"X-Sum", "3"},
               {"Bad Name", "x"},
               {"X-Split", "a\r\nInjected: 1"},
               {"Content-Length", "9"}});
      return out.later();
    });
    // Content-Length 6, then `/sized/<written>` bytes written: 6 is right.
    app_.get("/sized/:n", [](Context& ctx) {
      Stream out = ctx.stream(200, "application/octet-stream", 6);
      const std::size_t n = std::stoul(std::string(ctx.params.value_or("n", "0")));
      // Split so that a cut can fall between two writes: 6 goes as 4 + 2 and fits, while 9 goes as
      // 4 + 5, where the second piece would bring the body to 9 of 6 bytes.
      out.write(pattern(0, std::min<std::size_t>(n, 4)));
      if (n > 4) out.write(pattern(4, n - 4));
      out.end();
      return out.later();
    });
    // The same written on the loop once the head is out (straight into the
    // output, not posted).
    app_.get("/looped/:n", [](Context& ctx) {
      Stream out = ctx.stream(200, "application/octet-stream", 6);
      const std::size_t n = std::stoul(std::string(ctx.params.value_or("n", "0")));
      // The lambda takes a copy of the handle, which keeps the stream open after the handler has
      // returned. With n = 3 the timer writes 3 bytes and then the one at offset 3, so the stream
      // ends at 4 of 6.
      ctx.loop().after(20ms, [out, n]() mutable {
        out.write(pattern(0, std::min<std::size_t>(n, 4)));
        if (n > 4) out.write(pattern(4, n - 4));
        out.write(pattern(n, 1));  // after a cut: dropped
        out.end();
      });
      return out.later();
    });
    app_.get("/dropped", [](Context& ctx) {
      Stream out = ctx.stream(200, "text/plain");
      out.write("abc");
      return out.later();  // the last handle goes without end()
    });
    // A producer of its own, through a Reply (as a worker pool hands it on).
    app_.get("/produced/:total", [this](Context& ctx) {
      const std::size_t total = std::stoul(std::string(ctx.params.value_or("total", "0")));
      Reply reply = ctx.defer();
      Stream out = reply.stream(200, "application/octet-stream", static_cast<std::int64_t>(total));
      // On the heap, so that its address holds when the vector of producers grows: the callbacks
      // and the running thread both point to it.
      auto producer = std::make_unique<Producer>();
      producer->start(std::move(out), total, kPiece);
      const std::lock_guard lock(mutex_);
      producers_.push_back(std::move(producer));
      return Reply::later();
    });
    // Chunked and without end: a piece every 20 ms until the client goes.
    app_.get("/ticks", [this](Context& ctx) {
      Stream out = ctx.stream(200, "text/plain");
      auto producer = std::make_unique<Producer>();
      // This Producer is never started. It only carries gone_ to the test, which reads it through
      // producer(i).
      Producer& p = *producer;
      out.on_client_gone([&p] { p.gone_ = true; });
      const std::lock_guard lock(mutex_);
      producers_.push_back(std::move(producer));
      tickers_.emplace_back([out = std::move(out)]() mutable {
        // The count bounds the thread's life to roughly 20 s (1000 times 20 ms), so the join in
        // TearDown() comes to an end even if done() never turned true.
        for (int i = 0; i < 1000 && !out.done(); ++i) {
          out.write("tick\n");
          std::this_thread::sleep_for(20ms);
        }
      });
      return out.later();
    });
  }

  // Port 0 lets the kernel pick a free port, and a bound_port() other than 0 is the sign that the
  // server can be reached. With a single thread, a stream that blocked its loop would also hold up
  // every other request, so the later /now requests show that it does not.
  void serve(ServerSettings settings = {}) {
    settings.host = "127.0.0.1";
    settings.port = 0;
    settings.threads = 1;
    settings.stop_on_signals = false;
    settings.drain_grace_ms = 0;
    settings.date_header = false;  // exact bytes
    server_ = std::thread([this, settings] {
      app_.listen(lirn::served_support::on_build_backend(settings));
      returned_ = true;
    });
    ASSERT_TRUE(eventually([this] { return app_.bound_port() != 0; }));
    port_ = app_.bound_port();
  }

  // The order matters. Closing the clients lets open streams see that nobody is left; after the
  // server's thread is joined no handler can add to tickers_ or producers_, so both are used
  // without the lock; the producers go last, since callbacks hold pointers to them.
  void TearDown() override {
    for (const int fd : fds_) ::close(fd);
    // Not joinable when a test never served or has already joined the server itself, as the stop()
    // test does.
    if (server_.joinable()) {
      app_.stop();
      server_.join();
    }
    for (std::thread& t : tickers_) t.join();
    producers_.clear();
  }

  int client(int receive_buffer = 0) {
    const int fd = connect_to(port_, receive_buffer);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  void close_client(int fd) {
    // Forgotten before it is closed: TearDown() would otherwise close the same number again, and
    // by then it may belong to another socket.
    std::erase(fds_, fd);
    ::close(fd);
  }
  // Null until the handler has stored its producer, so tests wait for it with eventually(). The
  // pointer stays good until TearDown(), as nothing removes a producer before that.
  Producer* producer(std::size_t i) {
    const std::lock_guard lock(mutex_);
    return i < producers_.size() ? producers_[i].get() : nullptr;
  }

  static constexpr std::size_t kPiece = 16 * 1024;
  Lirn app_;
  std::thread server_;
  std::atomic<bool> returned_{false};
  int port_ = 0;
  std::vector<int> fds_;
  // Guards producers_ and tickers_, which handlers fill while the test's thread may be reading.
  std::mutex mutex_;
  std::vector<std::unique_ptr<Producer>> producers_;
  std::vector<std::thread> tickers_;
};

// The lines a head carries when the connection is kept. The HTTP/1.0 answer below has "Connection:
// close" in their place.
constexpr std::string_view kKeptLines = "Connection: keep-alive\r\nKeep-Alive: timeout=120\r\n";

TEST_F(ServedStream, ChunkedBodyBytesAreExact) {
  serve();
  const int fd = client();
  // Both requests go in one send, so the second answer also proves that the first body's last
  // chunk left the connection at the right byte.
  ASSERT_TRUE(send_text(fd, get("/chunks") + get("/trailers")));
  const std::string expected = "HTTP/1.1 200 OK\r\nX-Kind: pieces\r\nContent-Type: text/plain\r\n" +
                               std::string(kKeptLines) +
                               "Transfer-Encoding: chunked\r\n\r\n"
                               "5\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\n\r\n"
                               // The trailers that can be sent, and none that frames the body.
                               "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" +
                               std::string(kKeptLines) +
                               "Transfer-Encoding: chunked\r\n\r\n"
                               "3\r\nabc\r\n0\r\nX-Sum: 3\r\n\r\n";
  // The connection stays open, so the read stops on size, not on a close. An answer that is too
  // short runs into the time-out and then fails the comparison.
  EXPECT_EQ(read_until(fd, [&](const std::string& got) { return got.size() >= expected.size(); }),
            expected);
}

TEST_F(ServedStream, ALengthGivenIsSentAsContentLengthAndTheConnectionIsKept) {
  serve();
  const int fd = client();
  // /sized/6 writes exactly the promised 6 bytes in two pieces. Were one byte missing or extra,
  // the /now answer would not start where it is expected.
  ASSERT_TRUE(send_text(fd, get("/sized/6") + get("/now")));
  const std::string expected = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" +
                               std::string(kKeptLines) + "Content-Length: 6\r\n\r\n" +
                               pattern(0, 6) +
                               "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                               std::string(kKeptLines) + "Content-Length: 3\r\n\r\nnow";
  EXPECT_EQ(read_until(fd, [&](const std::string& got) { return got.size() >= expected.size(); }),
            expected);
}

TEST_F(ServedStream, AnHttp10ClientGetsABodyThatTheClosedConnectionEnds) {
  serve();
  const int fd = client();
  ASSERT_TRUE(send_text(fd, get("/chunks", "HTTP/1.0")));
  bool closed = false;
  // HTTP/1.0 has no chunked coding, so the head names no length and the pieces arrive bare. Only
  // the close tells the client that the body is complete, hence the check of `closed`.
  EXPECT_EQ(read_to_close(fd, &closed),
            "HTTP/1.1 200 OK\r\nX-Kind: pieces\r\nContent-Type: text/plain\r\nConnection: "
            "close\r\n\r\nhello world");
  EXPECT_TRUE(closed);
}

TEST_F(ServedStream, AWrongLengthOrAMissingEndCutsTheBodyAndClosesTheConnection) {
  serve();
  struct Case {
    const char* target;
    std::string body;  // what arrives before the connection closes
  };
  const Case cases[] = {
      {"/sized/9", pattern(0, 4)},  // the second piece would pass the length: it never goes
      {"/sized/3", pattern(0, 3)},  // ended short
      {"/sized/0", ""},
      {"/looped/9", pattern(0, 4)},
      {"/looped/3", pattern(0, 4)},  // 3, then the fourth byte, then ended short
      {"/dropped", "3\r\nabc\r\n"},  // no last chunk
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Each case ends its connection, so each needs a new client.
    const int fd = client();
    // The request behind it is never answered: the connection ends with the cut.
    ASSERT_TRUE(send_text(fd, get(c.target) + get("/now")));
    bool closed = false;
    const std::string got = read_to_close(fd, &closed);
    EXPECT_TRUE(closed);
    const std::size_t head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    // Everything after the head is compared, so an answer to the /now request would show up here
    // as extra bytes.
    EXPECT_EQ(got.substr(head_end + 4), c.body);
    close_client(fd);
  }
}

TEST_F(ServedStream, HeadGetsTheHeadAloneAndTheConnectionGoesOn) {
  serve();
  const int fd = client();
  ASSERT_TRUE(send_text(fd, "HEAD /chunks HTTP/1.1\r\nHost: t\r\n\r\n" + get("/now")));
  // The handler writes its pieces as for GET, yet the /now answer has to follow the blank line at
  // once: any body byte would stand between the two.
  const std::string expected = "HTTP/1.1 200 OK\r\nX-Kind: pieces\r\nContent-Type: text/plain\r\n" +
                               std::string(kKeptLines) + "\r\n" +
                               "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                               std::string(kKeptLines) + "Content-Length: 3\r\n\r\nnow";
  EXPECT_EQ(read_until(fd, [&](const std::string& got) { return got.size() >= expected.size(); }),
            expected);
}

TEST_F(ServedStream, AClientThatDoesNotReadHoldsTheProducerThenGetsEveryByte) {
  ServerSettings settings;
  settings.stream_buffer_bytes = 64 * 1024;
  serve(settings);
  // Far more than the socket buffers of both ends hold.
  constexpr std::size_t kTotal = 16u << 20;
  const int fd = client(16 * 1024);
  ASSERT_TRUE(send_text(fd, get("/produced/" + std::to_string(kTotal))));
  ASSERT_TRUE(eventually([&] { return producer(0) != nullptr; }));
  // Safe to keep as a reference, since the Producer itself does not move when others are added.
  Producer& p = *producer(0);
  // The producer comes to wait, and is held while nothing is read: the
  // kernel's send buffer may grow meanwhile (and let a few more pieces
  // go), never to half the body.
  ASSERT_TRUE(eventually([&] { return p.waiting_.load(); }));
  std::this_thread::sleep_for(100ms);
  // Asked again because the producer may have been let go for a moment to write a few pieces when
  // the kernel's buffer grew.
  EXPECT_TRUE(eventually([&] { return p.waiting_.load(); }));
  EXPECT_LT(p.written_.load(), kTotal / 2);
  // The limit can be passed by the one piece that reaches it: 64 KiB + 16 KiB, so at most 80 KiB
  // are held.
  EXPECT_LE(p.max_buffered_.load(), settings.stream_buffer_bytes + kPiece);
  // Now all of it, byte for byte.
  std::string head = read_until(
      fd, [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
  const std::size_t head_end = head.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_NE(head.find("Content-Length: " + std::to_string(kTotal) + "\r\n"), std::string::npos);
  // The read that found the end of the head may have brought body bytes along. With 200 bytes read
  // and the blank line at 150, `at` starts at 200 - 150 - 4 = 46.
  std::size_t at = head.size() - head_end - 4;
  bool same = head.substr(head_end + 4) == pattern(0, at);
  char buffer[65536];
  while (at < kTotal) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    // Compared as it arrives, without keeping 16 MiB. After a first difference the bytes are still
    // counted, so a wrong byte and a wrong length are reported apart.
    for (ssize_t i = 0; i < n && same; ++i) same = buffer[i] == pattern_byte(at + i);
    at += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(at, kTotal);
  EXPECT_TRUE(same);
  EXPECT_TRUE(eventually([&] { return p.ended_.load(); }));
  // Checked again because the buffer was refilled many times while the client read.
  EXPECT_LE(p.max_buffered_.load(), settings.stream_buffer_bytes + kPiece);
  // The connection serves on.
  ASSERT_TRUE(send_text(fd, get("/now")));
  EXPECT_NE(read_until(fd, [](const std::string& got) { return got.ends_with("now"); }).find("now"),
            std::string::npos);
}

TEST_F(ServedStream, PipelinedRequestsWaitForTheStreamBehindThem) {
  serve();
  const int fd = client();
  constexpr std::size_t kTotal = 1u << 20;
  ASSERT_TRUE(send_text(fd, get("/produced/" + std::to_string(kTotal)) + get("/now")));
  const std::string got = read_until(
      fd, [](const std::string& text) { return text.ends_with("Content-Length: 3\r\n\r\nnow"); });
  const std::size_t head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_EQ(got.substr(head_end + 4, kTotal), pattern(0, kTotal));
  // "HTTP/1.1 " is 9 characters: the next answer begins on the very byte after the 1 MiB body.
  EXPECT_EQ(got.substr(head_end + 4 + kTotal, 9), "HTTP/1.1 ");
  EXPECT_TRUE(got.ends_with("now"));
}

TEST_F(ServedStream, TheProducerHearsOfAClientThatGoes) {
  serve();
  const int fd = client();
  ASSERT_TRUE(send_text(fd, get("/ticks")));
  // Waiting for a first tick makes sure the stream is under way before the client leaves.
  read_until(fd, [](const std::string& got) { return got.find("tick\n") != std::string::npos; });
  ASSERT_TRUE(eventually([&] { return producer(0) != nullptr; }));
  close_client(fd);
  EXPECT_TRUE(eventually([&] { return producer(0)->gone_.load(); }));
  // The loop serves on.
  const int next = client();
  ASSERT_TRUE(send_text(next, get("/now")));
  EXPECT_TRUE(read_until(next, [](const std::string& got) {
                return got.ends_with("now");
              }).ends_with("now"));
}

TEST_F(ServedStream, AClientThatStopsReadingIsClosedOnAfterTheSendTimeOut) {
  ServerSettings settings;
  settings.send_timeout_secs = 1;
  serve(settings);
  const int fd = client(16 * 1024);
  // 1 GiB is far beyond what the socket buffers take, so the producer is sure to be held while
  // this client reads nothing.
  ASSERT_TRUE(send_text(fd, get("/produced/" + std::to_string(std::size_t{1} << 30))));
  ASSERT_TRUE(eventually([&] { return producer(0) != nullptr; }));
  Producer& p = *producer(0);
  ASSERT_TRUE(eventually([&] { return p.waiting_.load(); }));
  const auto held_from = Clock::now();
  EXPECT_TRUE(eventually([&] { return p.gone_.load(); }));
  // Half of the 1 s time-out, because its clock may already have been running when the test
  // noticed the wait.
  EXPECT_GE(Clock::now() - held_from, 500ms);
}

TEST_F(ServedStream, StopLetsAStreamEndWithinTheDrainTimeThenClosesTheRest) {
  app_.get("/ends-soon", [this](Context& ctx) {
    Stream out = ctx.stream(200, "text/plain");
    out.write("first");
    const std::lock_guard lock(mutex_);
    tickers_.emplace_back([out = std::move(out)]() mutable {
      // 300 ms fits into the 1 s drain time set below, while /ticks would go on for some 20 s and
      // has to be cut.
      std::this_thread::sleep_for(300ms);
      out.write("last");
      out.end();
    });
    return out.later();
  });
  ServerSettings settings;
  settings.drain_timeout_secs = 1;
  serve(settings);
  const int finishing = client();
  const int endless = client();
  ASSERT_TRUE(send_text(finishing, get("/ends-soon")));
  ASSERT_TRUE(send_text(endless, get("/ticks")));
  read_until(endless,
             [](const std::string& got) { return got.find("tick\n") != std::string::npos; });
  const auto stopped_at = Clock::now();
  app_.stop();
  bool closed = false;
  const std::string whole = read_to_close(finishing, &closed);
  EXPECT_TRUE(whole.ends_with("5\r\nfirst\r\n4\r\nlast\r\n0\r\n\r\n")) << whole;
  const std::string cut = read_to_close(endless, &closed);
  EXPECT_TRUE(closed);
  // Without the last chunk the client can tell a cut body from a finished one.
  EXPECT_FALSE(cut.ends_with("0\r\n\r\n"));
  // Joined here to check that listen() returns by itself; TearDown() then finds nothing to stop.
  server_.join();
  EXPECT_TRUE(returned_.load());
  EXPECT_LT(Clock::now() - stopped_at, 3s);
  EXPECT_TRUE(producer(0)->gone_.load());
}

// A body pulled on the loop as the client takes it: every byte once, in
// order, never more held than the limit and a piece; HEAD asks for none.
TEST_F(ServedStream, APulledBodyIsAskedForPiecesOnlyWhileThereIsRoom) {
  // 8 MiB in pieces of 8 KiB makes 1024 pieces. Being static, both constants can be used in the
  // lambdas without a capture.
  static constexpr std::size_t kTotal = 8u << 20;
  static constexpr std::size_t kSmall = 8 * 1024;
  std::atomic<std::size_t> max_buffered{0};
  std::atomic<int> asked{0};
  app_.get("/pulled", [&](Context& ctx) {
    Stream out = ctx.stream(200, "application/octet-stream");
    out.pull(
        [out, at = std::size_t{0}, &max_buffered, &asked]() mutable -> std::optional<std::string> {
          ++asked;
          max_buffered = std::max(max_buffered.load(), out.buffered());
          // An empty optional ends the body, so the callback is asked one time more than there are
          // pieces. `at` lives in the callback and carries the position from one call to the next.
          if (at == kTotal) return std::nullopt;
          const std::size_t n = std::min(kSmall, kTotal - at);
          at += n;
          return pattern(at - n, n);
        });
    return out.later();
  });
  ServerSettings settings;
  settings.stream_buffer_bytes = 32 * 1024;
  serve(settings);
  const int fd = client(16 * 1024);
  ASSERT_TRUE(send_text(fd, "HEAD /pulled HTTP/1.1\r\nHost: t\r\n\r\n" + get("/pulled")));
  std::string body;
  bool last_chunk = false;
  // Waits for the second blank line, that is, until the heads of both the HEAD and the GET answer
  // are in.
  std::string got = read_until(fd, [](const std::string& text) {
    return text.find("\r\n\r\n", text.find("\r\n\r\n") + 4) != std::string::npos;
  });
  EXPECT_EQ(got.find("Transfer-Encoding: chunked"), got.rfind("Transfer-Encoding: chunked"))
      << "the HEAD answer carries the line too";
  // Drops both heads, so that `got` starts with the first chunk's size line.
  got.erase(0, got.find("\r\n\r\n", got.find("\r\n\r\n") + 4) + 4);
  char buffer[65536];
  while (!last_chunk) {
    // Chunks as they come: "<hex>\r\n" data "\r\n", the last of size 0.
    const std::size_t line_end = got.find("\r\n");
    if (line_end != std::string::npos) {
      const std::size_t size = std::stoul(got.substr(0, line_end), nullptr, 16);
      // A chunk is taken only when it is whole. For "2000" the line ends at 4 and the size is
      // 8192, so 4 + 2 + 8192 + 2 = 8200 bytes are needed; the last one, "0", needs 5. Until then
      // the loop receives more and parses the size line again.
      if (got.size() >= line_end + 2 + size + 2) {
        body.append(got, line_end + 2, size);
        got.erase(0, line_end + 2 + size + 2);
        last_chunk = size == 0;
        continue;
      }
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(last_chunk);
  EXPECT_EQ(body.size(), kTotal);
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 8 MiB.
  EXPECT_TRUE(body == pattern(0, kTotal));
  // The framing of one piece is 8 bytes, "2000" with its line end and the line end after the data,
  // which the extra 16 cover.
  EXPECT_LE(max_buffered.load(), settings.stream_buffer_bytes + kSmall + 16);
  // 1024 pieces and the final empty answer make 1025. A call made for the HEAD request would push
  // the count above that.
  EXPECT_EQ(asked.load(), static_cast<int>(kTotal / kSmall) + 1);
}

TEST_F(ServedStream, AReplyCompletedBeforeOpensNoStream) {
  // Both flags start out true, so the false expected at the end can only come from the handler.
  std::atomic<bool> valid{true};
  std::atomic<bool> wrote{true};
  app_.get("/answered", [&](Context& ctx) {
    Reply reply = ctx.defer();
    // This completes the reply, so the stream() after it has nothing left to open: the handle is
    // invalid and done, and its write() is refused.
    reply.text("first");
    Stream out = reply.stream(200, "text/plain");
    valid = out.valid();
    wrote = out.write("second");
    EXPECT_TRUE(out.done());
    return Reply::later();
  });
  serve();
  const int fd = client();
  ASSERT_TRUE(send_text(fd, get("/answered")));
  EXPECT_TRUE(read_until(fd, [](const std::string& got) {
                return got.ends_with("first");
              }).ends_with("\r\n\r\nfirst"));
  EXPECT_FALSE(valid.load());
  EXPECT_FALSE(wrote.load());
}

TEST(StreamFraming, FollowsTheRequestAndTheLengthGiven) {
  struct Case {
    std::int32_t code;
    const char* method;
    Version version;
    std::int64_t length;
    StreamFraming framing;
  };
  // A length of -1 means none was given, whereas 0 is a real length. HEAD, 204 and 304 get no body
  // framing, even where a length is given, as the 304 with 5 shows.
  const Case cases[] = {
      {200, "GET", Version::HTTP_1_1, -1, StreamFraming::chunked},
      {200, "GET", Version::HTTP_1_0, -1, StreamFraming::close_delimited},
      {200, "GET", Version::HTTP_1_0, 10, StreamFraming::length},
      {200, "POST", Version::HTTP_1_1, 0, StreamFraming::length},
      {200, "HEAD", Version::HTTP_1_1, -1, StreamFraming::none},
      {204, "GET", Version::HTTP_1_1, -1, StreamFraming::none},
      {304, "GET", Version::HTTP_1_1, 5, StreamFraming::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.code));
    EXPECT_EQ(stream_framing(c.code, c.method, c.version, c.length), c.framing);
  }
  // A chunk costs its size in hex digits, a line end, the data and another line end: 5 bytes
  // become 10, and 0x10000 has five digits, so 65536 become 65545. With a known length nothing is
  // added.
  EXPECT_EQ(framed_size(StreamFraming::chunked, 5), 1u + 2 + 5 + 2);
  EXPECT_EQ(framed_size(StreamFraming::chunked, 0x10000), 5u + 2 + 0x10000 + 2);
  EXPECT_EQ(framed_size(StreamFraming::length, 7), 7u);
}

}  // namespace
}  // namespace lirn
