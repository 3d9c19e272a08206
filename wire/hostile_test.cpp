// Hostile clients against the real fixture_server: clients that send
// garbage, stall, reset, flood and never read. Every case checks that the
// server process survives and that well-behaved clients, on a connection
// opened before the case and on a fresh one, are still answered correctly
// and promptly. Each test runs against a server of its own, so the peak
// resident memory the server reports (VmHWM) belongs to that case alone.
//
// Every socket is non-blocking and every wait is a poll() with a deadline;
// every loop is bounded in count and in time.
//
// Usage: hostile_test <path to fixture_server> [--gtest_filter=...]
// (threaded_fixture_server too, without the cases of one loop's descriptor
// table: see wire/CMakeLists.txt)

#include "wire_support.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace wire;

// Sanitizer builds keep redzones, shadow memory and freed blocks: their
// memory bounds are this many times looser, and say so.
constexpr long kMemoryFactor = kSanitized ? 4 : 1;
// The descriptors the server serves: numbers 0 to 1023.
constexpr int kServedDescriptors = 1024;

// --- the answers of the fixture application --------------------------------

std::string user_request(int id) {
  return "GET /api/users/" + std::to_string(id) + " HTTP/1.1\r\nHost: 127.0.0.1:9999\r\n\r\n";
}

std::string user_answer(int id) {
  return routed("200 OK", "", kJson, "{\"id\": \"" + std::to_string(id) + "\"}");
}

const std::string kHealthRequest = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:9999\r\n\r\n";
const std::string kHealthAnswer = routed("200 OK", "", kText, "OK");
const std::string kCreatedAnswer = routed("201 Created", "", kJson, "{\"created\": true}");

std::size_t count_of(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// --- many connections ------------------------------------------------------

// Opens `count` connections in groups small enough for the listen backlog,
// waiting after each group until the server has accepted it, so no connect
// falls back on a SYN retry a second later. The server then holds
// `base + count` descriptors.
std::vector<Conn> open_many(Server& server, int base, int count) {
  std::vector<Conn> conns;
  conns.reserve(static_cast<std::size_t>(count));
  constexpr int kGroup = 50;
  for (int opened = 0; opened < count;) {
    const int group = std::min(kGroup, count - opened);
    for (int i = 0; i < group; ++i) {
      Conn c = Conn::open();
      if (!c.ok()) return conns;
      conns.push_back(std::move(c));
    }
    opened += group;
    if (!server.wait_descriptors(base + opened)) return conns;
  }
  return conns;
}

// --- the test fixture -------------------------------------------------------

class Hostile : public testing::Test {
 protected:
  // The server's soft descriptor limit: above the 1024 it serves, so that the
  // loop's own limit is what a flood of connections meets.
  virtual rlim_t server_descriptor_limit() const { return 4096; }

  void SetUp() override {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    if (const std::optional<std::string> error =
            server_.start("hostile_" + std::string(info->test_suite_name()) + "." + info->name(),
                          server_descriptor_limit())) {
      GTEST_FAIL() << *error;
    }
    started_ = true;
    // A well-behaved client already connected before the case starts.
    bystander_ = Conn::open();
    ASSERT_TRUE(bystander_.ok());
    ASSERT_EQ(bystander_.exchange(user_request(1)), user_answer(1));
    base_descriptors_ = server_.descriptors();
    base_rss_kib_ = server_.rss_kib();
  }

  void TearDown() override {
    if (!started_) return;
    const bool survived = server_.alive();
    EXPECT_TRUE(survived) << "fixture_server " << server_.ended_how();
    if (survived) {
      // Every client of the case has gone: the server has let go of every
      // descriptor they took (a lingering close ends when its client closes).
      EXPECT_TRUE(server_.wait_descriptors(base_descriptors_, 3000ms))
          << "fixture_server holds " << server_.descriptors() << " descriptors, "
          << base_descriptors_ << " before the case";
      // The connection opened before the case is still served, and so is a new one.
      if (bystander_.ok()) {
        EXPECT_EQ(bystander_.exchange(user_request(2)), user_answer(2))
            << "the bystander connection";
      }
      expect_served("after the case");
      const long peak = server_.peak_rss_kib();
      const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
      std::printf(
          "[ hostile  ] %s: fixture_server peak resident memory %ld KiB (at start %ld KiB)\n",
          info->name(), peak, base_rss_kib_);
      RecordProperty("server_peak_rss_kib", std::to_string(peak));
      // The client goes before the server is stopped: a server with a drain
      // grace (the four loops' one, 1 s) holds an idle connection until the
      // grace ends, and every case would wait that long for its exit.
      bystander_.close();
      server_.stop();
      EXPECT_TRUE(server_.ended_on_sigterm())
          << "fixture_server " << server_.ended_how() << " on SIGTERM";
    }
    // Nothing but the refusal note of the header limit reaches standard error.
    std::string rest = server_.stderr_text();
    for (std::size_t at = rest.find("Too many headers!\n"); at != std::string::npos;
         at = rest.find("Too many headers!\n")) {
      rest.erase(at, 18);
    }
    EXPECT_EQ(rest, "") << "fixture_server's standard error";
  }

  // A case that fills the server's table lets the bystander go first: an
  // idle connection is what a full table closes to make room.
  void without_bystander() {
    bystander_.close();
    --base_descriptors_;
    ASSERT_TRUE(server_.wait_descriptors(base_descriptors_));
  }

  // A new well-behaved client is answered correctly and within kPrompt of
  // sending its request. The connect is not timed: the kernel completes the
  // handshake without the server, and on this loopback it sometimes drops a
  // SYN right after many resets, whoever listens, costing a 1 s retry.
  void expect_served(std::string_view when) {
    const int id = ++served_;
    Conn c = Conn::open();
    ASSERT_TRUE(c.ok()) << "a well-behaved client could not connect " << when;
    const auto begin = Clock::now();
    EXPECT_EQ(c.exchange(user_request(id)), user_answer(id)) << "a well-behaved client " << when;
    EXPECT_LT(Clock::now() - begin, kPrompt) << "a well-behaved client waited too long " << when;
  }

  Server server_;
  bool started_ = false;
  Conn bystander_;
  int base_descriptors_ = 0;
  long base_rss_kib_ = 0;
  int served_ = 100;
};

// --- stalls, cuts and resets -------------------------------------------------

// Twenty connections trickle their heads a byte at a time, in turns. None is
// answered before its blank line has arrived, each gets its own answer
// after it, and other clients are served all the while.
TEST_F(Hostile, HeadsTrickledOneByteAtATime) {
  constexpr int kTricklers = 20;
  std::vector<Conn> tricklers;
  std::vector<std::string> heads;
  for (int i = 0; i < kTricklers; ++i) {
    tricklers.push_back(Conn::open());
    ASSERT_TRUE(tricklers.back().ok());
    heads.push_back(
        "GET /api/users/" + std::to_string(500 + i) +
        " HTTP/1.1\r\nHost: 127.0.0.1:9999\r\nUser-Agent: trickle\r\nAccept: */*\r\n\r\n");
  }
  const std::size_t longest = std::max_element(heads.begin(), heads.end(), [](auto& a, auto& b) {
                                return a.size() < b.size();
                              })->size();
  for (std::size_t at = 0; at + 1 < longest; ++at) {
    for (int i = 0; i < kTricklers; ++i) {
      if (at + 1 < heads[i].size()) {
        ASSERT_TRUE(tricklers[i].send_all(std::string_view(heads[i]).substr(at, 1)));
      }
    }
    std::this_thread::sleep_for(2ms);
    if (at % 16 == 0) expect_served("while heads trickle in");
  }
  // Everything but the last byte has arrived: still no answer.
  for (int i = 0; i < kTricklers; ++i) {
    EXPECT_EQ(tricklers[i].read_some(Clock::now() + 20ms), Conn::Read::timeout) << "trickler " << i;
  }
  for (int i = 0; i < kTricklers; ++i) {
    ASSERT_TRUE(tricklers[i].send_all(std::string_view(heads[i]).substr(heads[i].size() - 1)));
  }
  for (int i = 0; i < kTricklers; ++i) {
    EXPECT_EQ(tricklers[i].answer(Clock::now() + kPrompt), user_answer(500 + i))
        << "trickler " << i;
  }
}

// A body that arrives in pieces is awaited, and exactly the announced bytes
// are the body: what follows in the same packet is the next request
// (RFC 9112, section 6.2).
TEST_F(Hostile, BodyTrickledThenTheNextRequestInTheSamePacket) {
  Conn c = Conn::open();
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send_all("POST /api/users HTTP/1.1\r\nHost: x\r\nContent-Length: 26\r\n\r\n"));
  const std::string body = "GET /smuggled HTTP/1.1\r\n\r\n";  // 26 bytes that look like a request
  for (std::size_t at = 0; at + 1 < body.size(); ++at) {
    ASSERT_TRUE(c.send_all(body.substr(at, 1)));
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(c.read_some(Clock::now() + 50ms), Conn::Read::timeout)
      << "answered before the body was whole";
  expect_served("while a body trickles in");
  ASSERT_TRUE(c.send_all(body.substr(body.size() - 1) + kHealthRequest));
  const std::vector<std::string> answers = c.answers(2, Clock::now() + kPrompt);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], kCreatedAnswer);
  EXPECT_EQ(answers[1], kHealthAnswer);
  EXPECT_EQ(c.read_some(Clock::now() + 50ms), Conn::Read::timeout) << "a third answer arrived";
}

// Connections cut off at every stage of a request and reset: the server
// forgets them and serves the rest.
TEST_F(Hostile, RequestsCutOffAndReset) {
  const std::string full =
      "POST /api/users HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n0123456789";
  const std::size_t cuts[] = {1, 4, 15, 27, 40, full.size() - 12, full.size() - 3};
  for (int round = 0; round < 3; ++round) {
    for (const std::size_t cut : cuts) {
      Conn c = Conn::open();
      ASSERT_TRUE(c.ok());
      ASSERT_TRUE(c.send_all(full.substr(0, cut)));
      std::this_thread::sleep_for(3ms);  // the server has read the piece
      c.reset();
    }
    expect_served("after requests were cut off and reset");
  }
  // A reset right after a complete request: the answer has nowhere to go.
  for (int i = 0; i < 10; ++i) {
    Conn c = Conn::open();
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send_all(full));
    c.reset();
  }
  expect_served("after resets that followed complete requests");
}

// Connections opened and dropped at once, 150 at a time, by reset or
// by close, some with half a request sent: the server keeps up and serves.
TEST_F(Hostile, ConnectionChurn) {
  for (int round = 0; round < 6; ++round) {
    std::vector<Conn> batch;
    for (int i = 0; i < 150; ++i) {
      Conn c = Conn::open();
      ASSERT_TRUE(c.ok()) << "round " << round << ", connection " << i;
      if (i % 3 == 1) c.send_all("GET /api/us");
      batch.push_back(std::move(c));
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (i % 2 == 0) {
        batch[i].reset();
      } else {
        batch[i].close();
      }
    }
    if (round % 2 == 1) expect_served("while connections churn");
  }
}

// A body shorter than its Content-Length, then silence: no answer is given
// while the body is missing, others are served meanwhile, and a close (or a
// half-close) ends the connection without an answer.
TEST_F(Hostile, BodyShorterThanItsLengthThenSilenceThenClose) {
  const std::string short_body =
      "POST /api/users HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly a part";
  Conn closer = Conn::open();
  Conn half_closer = Conn::open();
  ASSERT_TRUE(closer.ok() && half_closer.ok());
  ASSERT_TRUE(closer.send_all(short_body));
  ASSERT_TRUE(half_closer.send_all(short_body));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(closer.read_some(Clock::now() + 60ms), Conn::Read::timeout);
    expect_served("while a body is missing");
  }
  EXPECT_EQ(half_closer.read_some(Clock::now() + 10ms), Conn::Read::timeout);
  closer.close();
  half_closer.shutdown_write();
  bool ended = false;
  EXPECT_EQ(half_closer.read_to_end(Clock::now() + kPrompt, ended), "")
      << "an answer to a request never completed";
  EXPECT_TRUE(ended) << "the server kept a connection whose client had finished sending";
}

// --- half-close and resets while answering -----------------------------------

// A client that shuts down its sending side after complete requests still
// gets every answer, and then the end of the stream.
TEST_F(Hostile, HalfCloseAfterCompleteRequestsStillGetsTheAnswers) {
  struct Case {
    const char* label;
    int requests;  // pipelined /api/users/<i>, then the half-close
  };
  const Case cases[] = {
      {"one request", 1}, {"three pipelined", 3}, {"two thousand pipelined", 2000}};
  for (const Case& c : cases) {
    Conn conn = Conn::open();
    ASSERT_TRUE(conn.ok()) << c.label;
    std::string batch;
    std::string expected;
    for (int i = 0; i < c.requests; ++i) {
      batch += user_request(i);
      expected += user_answer(i);
    }
    const auto deadline = Clock::now() + kIoTimeout;
    // The batch may exceed the socket buffers: read while sending.
    std::string got;
    std::string_view rest = batch;
    for (int round = 0; round < 100000 && !rest.empty() && Clock::now() < deadline; ++round) {
      rest.remove_prefix(conn.send_some(rest));
      if (conn.read_some(Clock::now() + 1ms) == Conn::Read::data) got += conn.take_buffered();
    }
    ASSERT_TRUE(rest.empty()) << c.label;
    conn.shutdown_write();
    bool ended = false;
    got += conn.read_to_end(deadline, ended);
    EXPECT_EQ(got.size(), expected.size()) << c.label;
    EXPECT_TRUE(got == expected) << c.label << ": " << printable(got);
    EXPECT_TRUE(ended) << c.label;
  }
}

// Clients that reset while their answers are being written (the server's
// socket is full because they do not read) must not end the process: a
// send on a reset connection must not raise SIGPIPE.
TEST_F(Hostile, ResetWhileTheAnswerIsBeingWritten) {
  // Not-found answers echo the path: long paths make large answers.
  const std::string request = "GET /" + std::string(6000, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string batch;
  for (int i = 0; i < 1000; ++i) batch += request;
  for (int round = 0; round < 20; ++round) {
    Conn c = Conn::open(kIoTimeout, 4096);
    ASSERT_TRUE(c.ok());
    c.send_some(batch);
    // Sometimes at once, sometimes after the server has filled the socket.
    if (round % 2 == 1) std::this_thread::sleep_for(20ms);
    c.reset();
  }
  expect_served("after resets during answers");
}

// --- floods ------------------------------------------------------------------

// A client pipelines requests and never reads. The server answers until the
// answers are not taken and then stops reading from that connection: its
// memory stays bounded, the client's sends stall, other clients are served.
// Once the client reads, every answer arrives, in order.
TEST_F(Hostile, PipelinerThatNeverReads) {
  // Far more than the socket buffers of both ends hold: on loopback they
  // grow to take some 5 MB (about 95,000 of these requests) before the
  // sends stall, so a batch of 100,000 could fit whole and look taken.
  constexpr int kMaxRequests = 400000;
  Conn flood = Conn::open(kIoTimeout, 4096);
  ASSERT_TRUE(flood.ok());
  std::string batch;
  std::vector<std::size_t> ends;  // the end of each request in the batch
  for (int i = 0; i < kMaxRequests; ++i) {
    batch += user_request(i);
    ends.push_back(batch.size());
  }
  std::size_t sent = 0;
  long peak_rss = 0;
  bool stalled = false;
  auto stalled_since = Clock::now();
  const auto deadline = Clock::now() + 10s;
  for (int round = 0; round < 1000000 && sent < batch.size() && Clock::now() < deadline; ++round) {
    const std::size_t n = flood.send_some(std::string_view(batch).substr(sent, 65536));
    if (n > 0) {
      sent += n;
      stalled_since = Clock::now();
      continue;
    }
    peak_rss = std::max(peak_rss, server_.rss_kib());
    // The socket has taken nothing for a while: the server has stopped reading.
    if (Clock::now() - stalled_since > 300ms) {
      stalled = true;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  const int whole =
      static_cast<int>(std::upper_bound(ends.begin(), ends.end(), sent) - ends.begin());
  const long peak = server_.peak_rss_kib();  // the high-water mark, sending phase included
  std::printf(
      "[ hostile  ] non-reading pipeliner: %d requests (%zu bytes) sent before the sends stalled; "
      "fixture_server resident memory %ld KiB at start, %ld KiB while stalled, peak %ld KiB\n",
      whole, sent, base_rss_kib_, peak_rss, peak);
  RecordProperty("pipelined_requests_sent", std::to_string(whole));
  RecordProperty("pipeliner_peak_rss_kib", std::to_string(peak));
  EXPECT_TRUE(stalled) << "all " << kMaxRequests
                       << " requests were taken without reading an answer";
  EXPECT_GT(whole, 1000) << "thousands of requests should be pipelined";
  // Keeping the answers to the requests sent would take about 17 MB.
  const long bound_kib = kMemoryFactor * 8 * 1024;
  if (kSanitized)
    std::printf("[ hostile  ] sanitizer build: memory growth bound relaxed to %ld KiB\n",
                bound_kib);
  EXPECT_LT(peak - base_rss_kib_, bound_kib) << "the server buffers what it cannot send";
  for (int i = 0; i < 3; ++i) expect_served("while a client does not read");

  // Now the client reads, and finishes the request it was cut off in.
  const bool cut_off =
      whole < kMaxRequests && sent > (whole == 0 ? 0 : ends[static_cast<std::size_t>(whole - 1)]);
  const int expected_count = whole + (cut_off ? 1 : 0);
  const std::size_t total =
      expected_count == 0 ? 0 : ends[static_cast<std::size_t>(expected_count - 1)];
  int answered = 0;
  std::string mismatch;
  const auto read_deadline = Clock::now() + (kSanitized ? 60s : 20s);
  for (int round = 0; round < 10000000 && answered < expected_count && Clock::now() < read_deadline;
       ++round) {
    if (sent < total) sent += flood.send_some(std::string_view(batch).substr(sent, total - sent));
    for (std::string& a :
         flood.answers(static_cast<std::size_t>(expected_count - answered), Clock::now() + 50ms)) {
      if (mismatch.empty() && a != user_answer(answered)) {
        mismatch = "answer " + std::to_string(answered) + ": " + printable(a);
      }
      ++answered;
    }
  }
  EXPECT_EQ(answered, expected_count) << "answers lost";
  EXPECT_EQ(mismatch, "");
  EXPECT_EQ(flood.read_some(Clock::now() + 50ms), Conn::Read::timeout)
      << "more answers than requests";
}

// A thousand connections held open at once, half sending nothing and half
// the start of a head that they do not finish (slow clients); then one more
// client is served promptly, and then every one of the thousand is served.
TEST_F(Hostile, ThousandIdleConnections) {
  constexpr int kIdle = 1000;
  std::vector<Conn> idle = open_many(server_, base_descriptors_, kIdle);
  ASSERT_EQ(idle.size(), static_cast<std::size_t>(kIdle));
  ASSERT_EQ(server_.descriptors(), base_descriptors_ + kIdle);
  const auto unfinished = [](std::size_t i) { return i % 2 == 1; };
  for (std::size_t i = 0; i < idle.size(); ++i) {
    const std::string request = user_request(static_cast<int>(i));
    if (unfinished(i)) {
      ASSERT_TRUE(idle[i].send_all(std::string_view(request).substr(0, request.size() - 2)));
    }
  }
  expect_served("with a thousand idle connections open");
  const long idle_rss = server_.rss_kib();
  // Every held connection still works: its request (or the end of its head)
  // on each, answers read in groups.
  constexpr std::size_t kGroup = 100;
  for (std::size_t from = 0; from < idle.size(); from += kGroup) {
    const std::size_t to = std::min(idle.size(), from + kGroup);
    for (std::size_t i = from; i < to; ++i) {
      const std::string request = user_request(static_cast<int>(i));
      ASSERT_TRUE(idle[i].send_all(
          unfinished(i) ? std::string_view(request).substr(request.size() - 2) : request));
    }
    for (std::size_t i = from; i < to; ++i) {
      ASSERT_EQ(idle[i].answer(Clock::now() + kIoTimeout), user_answer(static_cast<int>(i)))
          << "connection " << i;
    }
  }
  const long peak = server_.peak_rss_kib();
  std::printf(
      "[ hostile  ] a thousand connections: fixture_server resident memory %ld KiB at start, "
      "%ld KiB with them idle (half of them with unfinished heads), peak %ld KiB after each was served\n",
      base_rss_kib_, idle_rss, peak);
  RecordProperty("thousand_connections_peak_rss_kib", std::to_string(peak));
  // Touched pages only: about 8 KiB per connection served, not the 72 KiB
  // of buffers reserved for each (72 MB for the thousand).
  const long bound_kib = kMemoryFactor * 24 * 1024;
  if (kSanitized)
    std::printf("[ hostile  ] sanitizer build: memory growth bound relaxed to %ld KiB\n",
                bound_kib);
  EXPECT_LT(peak - base_rss_kib_, bound_kib);
}

// The start of a request, its head unfinished: the connection is busy, and
// a full table must not close it to make room.
const std::string kUnfinishedHead = "GET /api/users/3 HTTP/1.1\r\nHost: x\r\n";

// With every descriptor up to 1023 held by a connection in the middle of a
// request, a newcomer is closed at once (nothing can be closed for it);
// serving goes on on the connections held, and new clients are served again
// once descriptors are free.
TEST_F(Hostile, DescriptorsUpToTheLimit) {
  without_bystander();
  const int free_slots = kServedDescriptors - base_descriptors_;
  std::vector<Conn> held = open_many(server_, base_descriptors_, free_slots);
  ASSERT_EQ(held.size(), static_cast<std::size_t>(free_slots));
  ASSERT_TRUE(server_.wait_descriptors(kServedDescriptors));
  for (Conn& c : held) ASSERT_TRUE(c.send_all(kUnfinishedHead));

  constexpr int kExtra = 20;
  for (int i = 0; i < kExtra; ++i) {
    Conn extra = Conn::open();
    ASSERT_TRUE(extra.ok());
    const auto begin = Clock::now();
    extra.send_all(kHealthRequest);
    bool ended = false;
    EXPECT_EQ(extra.read_to_end(Clock::now() + kPrompt, ended), "")
        << "connection " << i << " over the limit";
    EXPECT_TRUE(ended) << "connection " << i << " over the limit was not closed";
    EXPECT_LT(Clock::now() - begin, kPrompt);
  }
  EXPECT_EQ(server_.descriptors(), kServedDescriptors);
  // The connections held are still served, the highest numbered too.
  EXPECT_EQ(held.front().exchange("\r\n"), user_answer(3));
  EXPECT_EQ(held.back().exchange("\r\n"), user_answer(3));

  for (int i = 0; i < 10; ++i) held.pop_back();
  ASSERT_TRUE(server_.wait_descriptors(kServedDescriptors - 10)) << server_.descriptors();
  expect_served("once descriptors were free again");
}

// A full table of kept-alive connections idle between requests does not
// lock newcomers out: the longest idle are closed to make room, as nginx
// does, and a newcomer is answered at once.
TEST_F(Hostile, FullTableOfIdleConnectionsMakesRoom) {
  without_bystander();
  constexpr int kKept = 1100;  // more than the 1024 descriptors served
  std::vector<Conn> kept;
  kept.reserve(kKept);
  for (int i = 0; i < kKept; ++i) {
    Conn c = Conn::open();
    ASSERT_TRUE(c.ok()) << "connection " << i;
    ASSERT_EQ(c.exchange(user_request(i % 1000)), user_answer(i % 1000)) << "connection " << i;
    kept.push_back(std::move(c));
  }
  const auto begin = Clock::now();
  expect_served("with the table full of idle connections");
  EXPECT_LT(Clock::now() - begin, kPrompt);
  // The oldest were closed by the server, the most recent still serve.
  int closed = 0;
  for (int i = 0; i < 150; ++i) {
    if (kept[static_cast<std::size_t>(i)].closed_by_server(Clock::now() + 5ms)) ++closed;
  }
  EXPECT_GE(closed, kKept + base_descriptors_ - kServedDescriptors)
      << "the oldest idle connections make room";
  for (int i = kKept - 100; i < kKept; ++i) {
    EXPECT_EQ(kept[static_cast<std::size_t>(i)].exchange(user_request(i % 1000)),
              user_answer(i % 1000))
        << "recent connection " << i;
  }
  std::printf(
      "[ hostile  ] %d kept-alive connections at a table of %d: %d of the oldest 150 closed to make "
      "room, a newcomer answered at once\n",
      kKept, kServedDescriptors, closed);
}

// --- refusals ----------------------------------------------------------------

struct Refusal {
  const char* label;
  std::string request;
  const char* status_line;
};

std::string with_headers(int count) {
  std::string h;
  for (int i = 0; i < count; ++i) h += "X-Header-" + std::to_string(i) + ": v\r\n";
  return h;
}

// Each refused request gets its status, "Connection: close" and the end of
// the connection at once; the request that follows it on the same
// connection (the smuggling attempt) is never answered.
TEST_F(Hostile, RefusedRequestsAreAnsweredOnceAndClosed) {
  const std::string nul(1, '\0');
  const std::string smuggled = "GET /api/users/666 HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunked_smuggle = "0\r\n\r\n" + smuggled;
  const std::vector<Refusal> cases = {
      // RFC 9112, section 6.3, rule 3: both framings together.
      {"Content-Length then Transfer-Encoding",
       "POST /api/users HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked_smuggle,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"Transfer-Encoding then Content-Length",
       "POST /api/users HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n" +
           chunked_smuggle,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"Transfer-Encoding in HTTP/1.0",
       "POST /api/users HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_smuggle,
       "HTTP/1.1 400 Bad Request\r\n"},
      // Rule 5: differing lengths make the end of the message unknowable.
      {"differing Content-Length lines",
       "POST /api/users HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!" +
           smuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"one length spelt two ways",
       "POST /api/users HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 05\r\n\r\nhello" +
           smuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a list of lengths",
       "POST /api/users HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 6\r\n\r\nhello!" + smuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a signed length",
       "POST /api/users HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\nhello" + smuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a negative length",
       "POST /api/users HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a non-numeric length",
       "POST /api/users HTTP/1.1\r\nHost: x\r\nContent-Length: five\r\n\r\nhello" + smuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a hexadecimal length",
       "POST /api/users HTTP/1.1\r\nHost: x\r\nContent-Length: 0x5\r\n\r\nhello" + smuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"an empty length",
       "POST /api/users HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"space before the colon",
       "POST /api/users HTTP/1.1\r\nHost: x\r\nContent-Length : 5\r\n\r\nhello" + smuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      // RFC 9112, section 5.2: an obsolete line fold.
      {"a folded header line",
       "GET /health HTTP/1.1\r\nHost: x\r\nX-A: one\r\n two\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a folded Transfer-Encoding",
       "POST /api/users HTTP/1.1\r\nHost: x\r\nX-A: one\r\n Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nhello" +
           smuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      // RFC 9112, section 2.2: a bare CR is not a line end.
      {"a bare CR in a header value",
       "GET /health HTTP/1.1\r\nHost: x\r\nX-A: one\rX-B: two\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a bare CR ending the request line", "GET /health HTTP/1.1\rHost: x\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a NUL in the target", "GET /heal" + nul + "th HTTP/1.1\r\nHost: x\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a NUL in a header value",
       "GET /health HTTP/1.1\r\nHost: x\r\nX-A: o" + nul + "ne\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"two spaces in the request line", "GET  /health HTTP/1.1\r\nHost: x\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a version other than 1.x", "GET /health HTTP/2.0\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      // RFC 9112, section 6.1: no transfer coding but chunked is implemented,
      // and chunked must be the last coding (section 6.3, rule 4).
      {"a coding under chunked",
       "POST /api/users HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" +
           chunked_smuggle,
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"chunked not the last coding",
       "POST /api/users HTTP/1.1\r\nHost: x\r\nTRANSFER-ENCODING: CHUNKED, GZIP\r\n\r\n" +
           chunked_smuggle,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a chunk size that is not hex",
       "POST /api/users HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      // The body is over the 1 MiB body limit: refused before it is read.
      {"a body too large",
       "POST /api/users HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n" + smuggled,
       "HTTP/1.1 413 Payload Too Large\r\n"},
      // RFC 9112, section 3.2: exactly one Host in HTTP/1.1.
      {"no Host", "GET /health HTTP/1.1\r\nAccept: */*\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"two Hosts", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      // RFC 9112, section 3.2: the forms a target may take.
      {"an asterisk target for GET", "GET * HTTP/1.1\r\nHost: x\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"an absolute form of another scheme",
       "GET ftp://x/health HTTP/1.1\r\nHost: x\r\n\r\n" + smuggled, "HTTP/1.1 400 Bad Request\r\n"},
      {"an absolute form without an authority",
       "GET http:///health HTTP/1.1\r\nHost: x\r\n\r\n" + smuggled, "HTTP/1.1 400 Bad Request\r\n"},
      {"an absolute form without Host",
       "GET http://x/health HTTP/1.1\r\nAccept: */*\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"an expectation other than 100-continue",
       "POST /api/users HTTP/1.1\r\nHost: x\r\nExpect: 200-ok\r\nContent-Length: 5\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\n"},
      {"a length beyond any integer",
       "POST /api/users HTTP/1.1\r\nHost: x\r\nContent-Length: 184467440737095516160\r\n\r\n" +
           smuggled,
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"a head too large",
       "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n" +
           smuggled,
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"a hundred header lines",
       "GET /health HTTP/1.1\r\nHost: x\r\n" + with_headers(100) + "\r\n" + smuggled,
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const Refusal& c : cases) {
    Conn conn = Conn::open();
    ASSERT_TRUE(conn.ok()) << c.label;
    const auto begin = Clock::now();
    conn.send_all(c.request);
    bool ended = false;
    const std::string got = conn.read_to_end(Clock::now() + kPrompt, ended);
    EXPECT_TRUE(got.starts_with(c.status_line)) << c.label << ": " << printable(got);
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << c.label;
    EXPECT_EQ(count_of(got, "HTTP/1."), 1u) << c.label << ": " << printable(got);
    EXPECT_EQ(got.find("666"), std::string::npos)
        << c.label << ": the smuggled request was answered";
    EXPECT_TRUE(ended) << c.label << ": the connection stayed open";
    EXPECT_LT(Clock::now() - begin, kPrompt) << c.label;
  }
  expect_served("after the refusals");
}

// Bytes that can never begin an HTTP/1.x request, sent by a client that
// then waits for an answer (another protocol, or garbage) without ever
// ending a head: refused with 400 at once, not held until the idle time-out.
TEST_F(Hostile, GarbageThatNeverEndsAHeadIsRefusedAtOnce) {
  const std::string nul(1, '\0');
  const std::pair<const char*, std::string> cases[] = {
      {"a TLS ClientHello",
       std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(64, '\x5a')},
      {"an SSH greeting", "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n"},
      {"binary noise", std::string("\x7f\x45\x4c\x46\x02\x01\x01", 7) + nul + nul},
      {"a NUL in the target of an unfinished head", "GET /a" + nul + "b HTTP/1.1\r\nHost: x\r\n"},
      {"a bare CR in an unfinished head", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\rb"},
      {"a lower-case version", "GET / http/1.1\r\n"},
      {"a space before a colon, head unfinished", "GET / HTTP/1.1\r\nHost: x\r\nHost : x\r\n"},
  };
  for (const auto& [label, bytes] : cases) {
    Conn conn = Conn::open();
    ASSERT_TRUE(conn.ok()) << label;
    const auto begin = Clock::now();
    conn.send_all(bytes);
    bool ended = false;
    const std::string got = conn.read_to_end(Clock::now() + kPrompt, ended);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << label << ": " << printable(got);
    EXPECT_TRUE(ended) << label << ": the connection stayed open";
    EXPECT_LT(Clock::now() - begin, kPrompt) << label;
  }
  // The same garbage trickled a byte at a time is refused as soon as the
  // first impossible byte arrives, not when more has piled up.
  Conn trickled = Conn::open();
  ASSERT_TRUE(trickled.ok());
  const std::string valid_start =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: a-long-enough-value\r\n";
  ASSERT_TRUE(trickled.send_all(valid_start));
  EXPECT_EQ(trickled.read_some(Clock::now() + 50ms), Conn::Read::timeout)
      << "a valid unfinished head was refused";
  ASSERT_TRUE(trickled.send_all("X"));
  ASSERT_TRUE(trickled.send_all(nul));
  bool ended = false;
  const std::string got = trickled.read_to_end(Clock::now() + kPrompt, ended);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << printable(got);
  EXPECT_TRUE(ended);
}

// Limits are not refused early: the largest requests that fit are served.
TEST_F(Hostile, RequestsAtTheLimitsAreServed) {
  struct Case {
    const char* label;
    std::string request;
    std::vector<std::string> answers;
  };
  const std::string filler_prefix = "GET /api/users/5 HTTP/1.1\r\nHost: x\r\nX-Fill: ";
  const Case cases[] = {
      // RFC 9112, section 6.3, rule 5 lets repeated identical lengths stand.
      {"repeated identical Content-Length",
       "POST /api/users HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello" +
           kHealthRequest,
       {kCreatedAnswer, kHealthAnswer}},
      // RFC 9112, section 3.2.2: a server must accept the absolute form.
      {"an absolute-form target",
       "GET http://127.0.0.1:9999/health HTTP/1.1\r\nHost: 127.0.0.1:9999\r\n\r\n" + kHealthRequest,
       {kHealthAnswer, kHealthAnswer}},
      // Section 3.2.4: the server as a whole.
      {"OPTIONS *",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n" + kHealthRequest,
       {std::string("HTTP/1.1 200 OK\r\n") + kKeepAlive + "Content-Length: 0\r\n\r\n",
        kHealthAnswer}},
      {"ninety-nine header lines",
       "GET /api/users/4 HTTP/1.1\r\nHost: x\r\n" + with_headers(98) + "\r\n",
       {user_answer(4)}},
      {"a head that fills the request buffer",
       filler_prefix + std::string(8192 - filler_prefix.size() - 4, 'f') + "\r\n\r\n",
       {user_answer(5)}},
      {"empty lines before a request (RFC 9112, section 2.2)",
       "\r\n\r\n" + user_request(6),
       {user_answer(6)}},
  };
  for (const Case& c : cases) {
    Conn conn = Conn::open();
    ASSERT_TRUE(conn.ok()) << c.label;
    ASSERT_TRUE(conn.send_all(c.request)) << c.label;
    EXPECT_EQ(conn.answers(c.answers.size(), Clock::now() + kPrompt), c.answers) << c.label;
  }
}

// --- descriptor exhaustion at accept ----------------------------------------

// The server runs with a soft limit of 64 descriptors, so accept() fails
// with EMFILE long before descriptor 1024. Connections it cannot take are
// closed at once, the loop does not spin on the ready listener, and serving
// resumes once descriptors are free.
class HostileFewDescriptors : public Hostile {
 protected:
  rlim_t server_descriptor_limit() const override { return 64; }
};

TEST_F(HostileFewDescriptors, OutOfDescriptorsAtAcceptDoesNotSpin) {
  constexpr int kLimit = 64;
  without_bystander();
  std::vector<Conn> held = open_many(server_, base_descriptors_, kLimit - base_descriptors_);
  ASSERT_EQ(held.size(), static_cast<std::size_t>(kLimit - base_descriptors_));
  ASSERT_TRUE(server_.wait_descriptors(kLimit));
  // Every connection held is in the middle of a request: none can go.
  for (Conn& c : held) ASSERT_TRUE(c.send_all(kUnfinishedHead));

  // For one second, new connections keep arriving at a table that is full;
  // each is closed without an answer as soon as it is there.
  const double cpu_before = server_.cpu_seconds();
  const auto window_end = Clock::now() + 1s;
  int arrived = 0;
  int refused = 0;
  int answered = 0;
  auto slowest = Clock::duration::zero();
  for (int i = 0; i < 200 && Clock::now() < window_end; ++i) {
    Conn c = Conn::open();
    if (!c.ok()) continue;
    ++arrived;
    const auto begin = Clock::now();
    c.send_all(kHealthRequest);
    bool ended = false;
    const std::string got = c.read_to_end(Clock::now() + kPrompt, ended);
    slowest = std::max(slowest, Clock::now() - begin);
    if (!got.empty()) ++answered;
    if (ended && got.empty()) ++refused;
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_until(window_end);
  const double cpu_used = server_.cpu_seconds() - cpu_before;
  const auto slowest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
  std::printf(
      "[ hostile  ] out of descriptors at accept: %d of %d connections closed without an answer "
      "(the slowest in %lld ms); fixture_server used %.2f s of CPU in a 1 s window\n",
      refused, arrived, static_cast<long long>(slowest_ms), cpu_used);
  RecordProperty("emfile_cpu_seconds_per_second", std::to_string(cpu_used));
  EXPECT_GT(arrived, 10);
  EXPECT_EQ(refused, arrived);
  EXPECT_EQ(answered, 0);
  EXPECT_LT(slowest, kPrompt);
  // A loop spinning on the ready listener would use the whole second.
  EXPECT_LT(cpu_used, 0.25);

  EXPECT_EQ(held.front().exchange("\r\n"), user_answer(3))
      << "a connection held through the shortage";
  for (int i = 0; i < 5; ++i) held.pop_back();
  ASSERT_TRUE(server_.wait_descriptors(kLimit - 5)) << server_.descriptors();
  expect_served("once descriptors were free again");
}

}  // namespace

// Out of descriptors with every connection idle between requests: the
// longest idle are closed, and the newcomer is answered.
TEST_F(HostileFewDescriptors, OutOfDescriptorsClosesIdleConnectionsForNewcomers) {
  constexpr int kLimit = 64;
  without_bystander();
  std::vector<Conn> held = open_many(server_, base_descriptors_, kLimit - base_descriptors_);
  ASSERT_EQ(held.size(), static_cast<std::size_t>(kLimit - base_descriptors_));
  for (std::size_t i = 0; i < held.size(); ++i) {
    ASSERT_EQ(held[i].exchange(user_request(static_cast<int>(i))),
              user_answer(static_cast<int>(i)));
    std::this_thread::sleep_for(2ms);  // so that each was last active at a time of its own
  }
  for (int i = 0; i < 5; ++i) expect_served("out of descriptors, with idle connections to close");
  EXPECT_TRUE(held.front().closed_by_server(Clock::now() + kPrompt))
      << "the longest idle made room";
  EXPECT_EQ(held.back().exchange(user_request(4)), user_answer(4))
      << "the most recent is still served";
}

int main(int argc, char** argv) {
  if (!wire::init(argc, argv)) return 2;
  // The suite holds more than a thousand client sockets at once.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 8192) {
    limit.rlim_cur = std::min<rlim_t>(8192, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return wire::finish(RUN_ALL_TESTS());
}
