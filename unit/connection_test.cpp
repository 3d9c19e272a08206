// The socket-free HTTP/1.x session: assembling heads, framing bodies,
// pipelining, the fixed error answers and holding back while output waits.

#include "lirn/http1/connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/http1/http_errors.h"

namespace lirn::http1 {
namespace {

constexpr std::size_t kRequestRegion = 8192;
constexpr std::size_t kResponseRegion = 65536;
constexpr std::size_t kBigBody = 200000;  // larger than the response region

struct Seen {
  std::string method;
  std::string target;
  std::string body;
};

struct Recorder {
  std::vector<Seen> seen;
  std::vector<std::string> limits_asked;  // targets a route body limit was asked for
};

// The answer the test callback gives, for a request alone.
std::string answer_for(std::string_view target, std::string_view body) {
  std::string content;
  if (target == "/big") {
    content.assign(kBigBody, 'x');
  } else {
    content = std::string(target) + "|" + std::string(body);
  }
  std::string a = "HTTP/1.1 200 OK\r\n";
  if (target == "/close") a += "Connection: close\r\n";
  a += "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n" + content;
  return a;
}

int record(void* user_data, const ParsedRequest& request, ResponseBuffer& response) {
  auto& recorder = *static_cast<Recorder*>(user_data);
  recorder.seen.push_back(
      {std::string(request.method), std::string(request.target), std::string(request.body)});
  if (request.target == "/silent") return 0;  // forgets to answer
  response.raw(answer_for(request.target, request.body));
  if (request.target == "/close") response.close_after_send();
  return response.send();
}

class Session {
 public:
  explicit Session(std::size_t max_header_lines = kMaxHeaderLines, BodyLimits body_limits = {})
      : request_blocks_(kRequestRegion),
        answer_blocks_(kResponseRegion),
        connection_(request_blocks_, answer_blocks_, record, &recorder_, max_header_lines, nullptr,
                    body_limits) {}
  explicit Session(BodyLimits body_limits) : Session(kMaxHeaderLines, body_limits) {}

  // Feeds all of `bytes` as far as the connection takes them; returns how many it took.
  std::size_t feed(std::string_view bytes) {
    std::size_t taken = 0;
    while (taken < bytes.size()) {
      const std::size_t n = connection_.feed(bytes.substr(taken));
      if (n == 0) break;
      taken += n;
    }
    return taken;
  }

  // Hands `bytes` over as received elsewhere (the completion form), in a
  // buffer of the test's that the connection may change; returns how many
  // it took.
  std::size_t hand_over(std::string_view bytes) {
    buffer_.assign(bytes);
    return connection_.received(std::span<char>(buffer_.data(), buffer_.size()));
  }

  // Takes every pending byte, as a socket that always accepts everything would.
  std::string drain() {
    std::string out;
    for (int round = 0; round < 10000 && !connection_.pending_output().empty(); ++round) {
      const std::string_view pending = connection_.pending_output();
      out.append(pending);
      connection_.written(pending.size());
    }
    return out;
  }

  // Alternates feeding and draining until all of `bytes` is taken.
  std::string exchange(std::string_view bytes) {
    std::string out;
    std::size_t taken = 0;
    for (int round = 0; round < 10000; ++round) {
      taken += feed(bytes.substr(taken));
      out += drain();
      if (taken == bytes.size() || connection_.closing()) break;
    }
    return out;
  }

  Connection& connection() { return connection_; }
  const std::vector<Seen>& seen() const { return recorder_.seen; }
  const std::vector<std::string>& limits_asked() const { return recorder_.limits_asked; }
  // Blocks the connection holds of each pool.
  std::size_t request_blocks_lent() const { return request_blocks_.lent(); }
  std::size_t answer_blocks_lent() const { return answer_blocks_.lent(); }
  // Request blocks ever made: lent now or kept for the next take.
  std::size_t request_blocks_made() const {
    return request_blocks_.lent() + request_blocks_.kept();
  }

 private:
  io::BufferPool request_blocks_;
  io::BufferPool answer_blocks_;
  Recorder recorder_;
  Connection connection_;
  std::string buffer_;
};

// What a request gets when it arrives alone on a fresh connection.
std::string answered_alone(std::string_view request) {
  Session s;
  return s.exchange(request);
}

TEST(Connection, AnswersOneRequest) {
  const std::string request = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  Session s;
  EXPECT_EQ(s.feed(request), request.size());
  ASSERT_EQ(s.seen().size(), 1u);
  EXPECT_EQ(s.seen()[0].method, "GET");
  EXPECT_EQ(s.seen()[0].target, "/a");
  EXPECT_FALSE(s.connection().wants_read());  // the answer waits for the socket
  EXPECT_EQ(s.drain(), answer_for("/a", ""));
  EXPECT_TRUE(s.connection().wants_read());
  EXPECT_FALSE(s.connection().closing());
}

TEST(Connection, HeadSplitAcrossFeedsIsAnsweredOnce) {
  const std::string request = "GET /split HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n";
  for (std::size_t cut = 1; cut < request.size(); ++cut) {
    Session s;
    EXPECT_EQ(s.feed(request.substr(0, cut)), cut);
    EXPECT_TRUE(s.seen().empty()) << "cut " << cut;
    EXPECT_TRUE(s.drain().empty()) << "cut " << cut;
    s.feed(request.substr(cut));
    ASSERT_EQ(s.seen().size(), 1u) << "cut " << cut;
    EXPECT_EQ(s.drain(), answer_for("/split", "")) << "cut " << cut;
  }
}

TEST(Connection, OneByteAtATime) {
  const std::string request = "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
  Session s;
  std::string out;
  for (const char c : request) {
    ASSERT_EQ(s.feed(std::string_view(&c, 1)), 1u);
    out += s.drain();
  }
  ASSERT_EQ(s.seen().size(), 1u);
  EXPECT_EQ(s.seen()[0].body, "abc");
  EXPECT_EQ(out, answer_for("/slow", "abc"));
}

// The owner's whole-request deadline follows SessionStatus::receiving: it
// names one request from its first byte to its body's end, 100 Continue or
// not, and the next request is another.
TEST(Connection, OneRequestIsOneReceivingFromFirstByteToBodyEnd) {
  const std::string head = "POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n";
  const std::string rest = "Content-Length: 4\r\n\r\n";
  Session s;
  ASSERT_EQ(s.feed(head), head.size());
  const std::size_t first = s.connection().status().receiving;
  EXPECT_NE(first, 0u);
  ASSERT_EQ(s.feed(rest), rest.size());
  EXPECT_EQ(s.drain(), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(s.connection().status().receiving, first);
  ASSERT_EQ(s.feed("ab"), 2u);
  EXPECT_EQ(s.connection().status().receiving, first);
  ASSERT_EQ(s.feed("cd"), 2u);
  EXPECT_EQ(s.connection().status().receiving, 0u);
  EXPECT_EQ(s.drain(), answer_for("/up", "abcd"));
  ASSERT_EQ(s.feed(head), head.size());
  const std::size_t second = s.connection().status().receiving;
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, first);
}

TEST(Connection, PipelinedRequestsAreAnsweredInOrderAsIfAlone) {
  const std::vector<std::string> requests = {
      "GET /one HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody",
      "\r\n",  // an empty line between requests is ignored (RFC 9112, section 2.2)
      "GET /three HTTP/1.0\n\n",
      "PUT /four HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
  };
  std::string all;
  std::string expected;
  for (const std::string& r : requests) {
    all += r;
    if (r != "\r\n") expected += answered_alone(r);
  }
  Session s;
  EXPECT_EQ(s.feed(all), all.size());
  ASSERT_EQ(s.seen().size(), 4u);
  EXPECT_EQ(s.seen()[0].target, "/one");
  EXPECT_EQ(s.seen()[1].target, "/two");
  EXPECT_EQ(s.seen()[1].body, "body");
  EXPECT_EQ(s.seen()[2].target, "/three");
  EXPECT_EQ(s.seen()[3].target, "/four");
  // All answers of the batch are pending together: one write takes them.
  EXPECT_EQ(s.connection().pending_output(), expected);
}

// However the stream is cut into reads, the answers are the same bytes.
TEST(Connection, AnyCuttingOfTheStreamGivesTheSameAnswers) {
  const std::string stream =
      "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world"
      "\r\n"
      "POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "6;ext=1\r\nchunks\r\n4\r\n all\r\n0\r\nTrailer: t\r\n\r\n"
      "GET /three HTTP/1.0\nA: b\n\n"
      "GET /close HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /never HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string expected = answer_for("/one", "") + answer_for("/two", "hello world") +
                               answer_for("/chunked", "chunks all") + answer_for("/three", "") +
                               answer_for("/close", "");
  std::mt19937 random(12345);
  for (int trial = 0; trial < 300; ++trial) {
    Session s;
    std::string out;
    std::size_t at = 0;
    while (at < stream.size() && !s.connection().closing()) {
      const std::size_t n = std::min<std::size_t>(1 + random() % 40, stream.size() - at);
      ASSERT_EQ(s.feed(std::string_view(stream).substr(at, n)), n);
      at += n;
      out += s.drain();
    }
    ASSERT_EQ(out, expected) << "trial " << trial;
    ASSERT_EQ(s.seen().size(), 5u) << "trial " << trial;
  }
}

TEST(Connection, BodyIsAwaitedAndTheRestIsTheNextRequest) {
  Session s;
  s.feed("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhel");
  EXPECT_TRUE(s.seen().empty());
  EXPECT_TRUE(s.connection().wants_read());
  s.feed("lo");
  ASSERT_EQ(s.seen().size(), 1u);
  s.drain();
  s.feed("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(s.seen().size(), 2u);
  EXPECT_EQ(s.seen()[0].body, "hello");
  EXPECT_EQ(s.seen()[1].target, "/next");
  EXPECT_EQ(s.seen()[1].body, "");

  // Body and next request in the same feed: only the announced bytes are the body.
  Session t;
  t.feed(
      "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nokGET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(t.seen().size(), 2u);
  EXPECT_EQ(t.seen()[0].body, "ok");
  EXPECT_EQ(t.seen()[1].target, "/after");
}

TEST(Connection, RequestFillingTheWholeRegionIsServed) {
  // Head and body together exactly fill the request region (a 4-digit length).
  const std::string prefix = "POST /full HTTP/1.1\r\nHost: x\r\nContent-Length: ";
  const std::size_t body = kRequestRegion - prefix.size() - 4 - 4;
  const std::string request = prefix + std::to_string(body) + "\r\n\r\n" + std::string(body, 'b');
  ASSERT_EQ(request.size(), kRequestRegion);

  Session s;
  // The first feed leaves the start of the big request behind an answered
  // one; it has to move to the front of the region to fit.
  const std::string first = "GET /first HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(s.feed(first + request.substr(0, 100)), first.size() + 100);
  s.drain();
  EXPECT_EQ(s.feed(request.substr(100)), request.size() - 100);
  ASSERT_EQ(s.seen().size(), 2u);
  EXPECT_EQ(s.seen()[1].body, std::string(body, 'b'));

  // One byte more no longer fits the region: the request moves to memory
  // of its own, and what follows it is the next request.
  Session t;
  const std::string bigger =
      prefix + std::to_string(body + 1) + "\r\n\r\n" + std::string(body + 1, 'c');
  EXPECT_EQ(t.exchange(bigger + first),
            answer_for("/full", std::string(body + 1, 'c')) + answer_for("/first", ""));
  ASSERT_EQ(t.seen().size(), 2u);
  EXPECT_EQ(t.seen()[0].body, std::string(body + 1, 'c'));
  EXPECT_EQ(t.seen()[1].target, "/first");
}

// A body larger than the region, up to the body limit, arrives over many
// reads into memory taken for it; the body budget bounds all such memory.
TEST(Connection, LargeBodiesUpToTheLimit) {
  const auto post = [](std::size_t length) {
    return "POST /large HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n" + std::string(length, 'L');
  };
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const std::size_t length : {std::size_t{200000}, BodyLimits::kDefaultMaxBody}) {
    Session s;
    EXPECT_EQ(s.exchange(post(length) + next),
              answer_for("/large", std::string(length, 'L')) + answer_for("/next", ""))
        << length;
    ASSERT_EQ(s.seen().size(), 2u);
    EXPECT_TRUE(s.connection().wants_read());
  }
  // One byte over the limit: 413 at once, before any body byte is read.
  Session over;
  over.feed("POST /large HTTP/1.1\r\nHost: x\r\nContent-Length: " +
            std::to_string(BodyLimits::kDefaultMaxBody + 1) + "\r\n\r\n");
  EXPECT_EQ(over.drain(), canned_response(HttpError::payload_too_large));
  EXPECT_TRUE(over.seen().empty());

  // Two bodies that each fit the limit but not the budget together: the
  // second is refused with 503 and its connection closes; the first goes on,
  // and the memory is back in the budget after it.
  BodyBudget budget(300000);
  Session first(BodyLimits{.max_body = BodyLimits::kDefaultMaxBody, .budget = &budget});
  Session second(BodyLimits{.max_body = BodyLimits::kDefaultMaxBody, .budget = &budget});
  const std::string request = post(200000);
  first.feed(request.substr(0, 190000));
  EXPECT_GT(budget.used(), 190000u);
  second.feed(request.substr(0, 150000));
  EXPECT_EQ(second.drain(), canned_response(HttpError::service_unavailable));
  EXPECT_TRUE(second.connection().finished());
  EXPECT_EQ(first.exchange(request.substr(190000)), answer_for("/large", std::string(200000, 'L')));
  EXPECT_EQ(budget.used(), 0u);
}

// The budget pays for body bytes that have arrived, not for what heads
// announce: connections that send only heads of large bodies (or a little
// of them) leave it to bodies that really come.
TEST(Connection, AnnouncedBodiesDoNotSpendTheBudget) {
  constexpr std::size_t kBudget = std::size_t{1} << 20;
  const auto head = [](std::size_t length) {
    return "POST /large HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  struct Case {
    const char* label;
    std::size_t announced;
    std::size_t sent;  // body bytes sent after the head
  };
  for (const Case c :
       {Case{"heads of 1 MiB", BodyLimits::kDefaultMaxBody, 0}, Case{"heads of 20 KB", 20000, 0},
        Case{"a little body", BodyLimits::kDefaultMaxBody, 100},
        Case{"half a block of body", 20000, kRequestRegion / 2}}) {
    BodyBudget budget(kBudget);
    const BodyLimits limits{.max_body = BodyLimits::kDefaultMaxBody, .budget = &budget};
    std::vector<std::unique_ptr<Session>> idlers;
    for (int i = 0; i < 200; ++i) {
      idlers.push_back(std::make_unique<Session>(limits));
      idlers.back()->feed(head(c.announced) + std::string(c.sent, 'i'));
      EXPECT_TRUE(idlers.back()->connection().wants_read()) << c.label;
    }
    // What fits a request block takes nothing beyond it.
    EXPECT_EQ(budget.used(), 0u) << c.label;
    Session post(limits);
    const std::string body(16 * 1024, 'p');
    EXPECT_EQ(post.exchange(head(body.size()) + body), answer_for("/large", body)) << c.label;
  }
  // A body that outgrows the block takes memory in steps, each at most
  // twice what has arrived and a block.
  BodyBudget steps(kBudget);
  Session growing(BodyLimits{.max_body = BodyLimits::kDefaultMaxBody, .budget = &steps});
  std::size_t sent = 0;
  growing.feed(head(BodyLimits::kDefaultMaxBody));
  for (const std::size_t part : {kRequestRegion, kRequestRegion, 4 * kRequestRegion,
                                 20 * kRequestRegion, 50 * kRequestRegion}) {
    growing.feed(std::string(part, 'g'));
    sent += part;
    EXPECT_LE(steps.used(), 3 * (sent + 100) + kRequestRegion) << sent;
  }
  EXPECT_GT(steps.used(), sent);
  // Bodies that really arrive and pass the total are still refused.
  BodyBudget budget(kBudget);
  const BodyLimits limits{.max_body = BodyLimits::kDefaultMaxBody, .budget = &budget};
  Session whole(limits);
  Session over(limits);
  whole.feed(head(900000) + std::string(899000, 'w'));
  over.feed(head(900000) + std::string(300000, 'o'));
  EXPECT_EQ(over.drain(), canned_response(HttpError::service_unavailable));
  EXPECT_TRUE(over.connection().finished());
  EXPECT_EQ(whole.exchange(std::string(1000, 'w')), answer_for("/large", std::string(900000, 'w')));
  EXPECT_EQ(budget.used(), 0u);
}

// Pending answers beyond a connection's allowance count in the loop's
// output budget; while it is spent, complete requests wait unanswered
// (held back) and are answered once answers going out make room.
TEST(Connection, AnswersWaitWhileTheOutputBudgetIsSpent) {
  OutputBudget budget(1);
  Session slow;
  Session next;
  slow.connection().set_output_budget(&budget);
  next.connection().set_output_budget(&budget);
  const std::string big = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string small = "GET /small HTTP/1.1\r\nHost: x\r\n\r\n";
  // Ordinary answers take nothing of the budget.
  EXPECT_EQ(next.exchange(small), answer_for("/small", ""));
  EXPECT_EQ(budget.used(), 0u);
  slow.feed(big);
  EXPECT_EQ(budget.used(), slow.connection().pending_output_size());
  EXPECT_GT(budget.used(), kBigBody);
  EXPECT_TRUE(budget.spent());

  EXPECT_EQ(next.feed(small), small.size());
  EXPECT_EQ(next.drain(), "");
  EXPECT_TRUE(next.connection().status().held_back);
  EXPECT_FALSE(next.connection().idle());
  next.connection().received(std::size_t{0});  // still no room
  EXPECT_EQ(next.drain(), "");

  // Part of the answer goes: its memory is held until all has gone, and
  // counted as before.
  const std::size_t counted = budget.used();
  const std::size_t part = 100000;
  slow.connection().written(part);
  EXPECT_EQ(budget.used(), counted);
  const std::string rest = slow.drain();
  EXPECT_EQ(answer_for("/big", "").size(), part + rest.size());
  EXPECT_EQ(budget.used(), 0u);
  next.connection().received(std::size_t{0});
  EXPECT_FALSE(next.connection().status().held_back);
  EXPECT_EQ(next.drain(), answer_for("/small", ""));

  // A connection that goes with answers pending gives their count back.
  {
    Session leaving;
    leaving.connection().set_output_budget(&budget);
    leaving.feed(big + small);
    EXPECT_GT(budget.used(), kBigBody);
  }
  EXPECT_EQ(budget.used(), 0u);
}

// The buffers large bodies leave are kept for the next ones while those
// come, and freed by the trim after an interval in which none came.
TEST(Connection, KeptBodyBuffersGoOnceUnused) {
  BodyBudget budget(std::size_t{4} << 20);
  Session s(BodyLimits{.max_body = BodyLimits::kDefaultMaxBody, .budget = &budget});
  const std::string post = "POST /large HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                           std::string(100000, 'k');
  EXPECT_EQ(s.exchange(post), answer_for("/large", std::string(100000, 'k')));
  EXPECT_GT(budget.kept_bytes(), 100000u);
  budget.trim();  // the interval of the first body: nothing was reused
  EXPECT_EQ(budget.kept_bytes(), 0u);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(s.exchange(post), answer_for("/large", std::string(100000, 'k')));
  budget.trim();  // the second body reused the first one's buffer
  EXPECT_GT(budget.kept_bytes(), 100000u);
  budget.trim();
  EXPECT_EQ(budget.kept_bytes(), 0u);
  EXPECT_EQ(budget.used(), 0u);
}

std::string chunked(std::string_view target, std::string_view chunks) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(chunks);
}

// Chunked bodies are decoded: the handler sees exactly the data, as for a
// Content-Length body, and the bytes after the last chunk are the next request.
TEST(Connection, ChunkedBodiesAreDecoded) {
  struct Case {
    const char* label;
    std::string chunks;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"several chunks", "5\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\n\r\n", "hello world"},
      {"upper-case size", "A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"lower-case size", "a\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"leading zeros", "000005\r\nhello\r\n0000\r\n\r\n", "hello"},
      {"extensions are skipped", "5;name=value;flag\r\nhello\r\n0;last\r\n\r\n", "hello"},
      {"space before an extension", "5 ;x\r\nhello\r\n0\r\n\r\n", "hello"},
      {"trailers are dropped", "5\r\nhello\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n", "hello"},
      {"empty body", "0\r\n\r\n", ""},
      {"data holding CRLF", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n"},
  };
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const Case& c : cases) {
    const std::string stream = chunked("/c", c.chunks) + next;
    const std::string expected = answer_for("/c", c.body) + answer_for("/next", "");
    EXPECT_EQ(answered_alone(stream), expected) << c.label;
    // The same answers whatever the stream is cut into: here at every byte.
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
      Session s;
      std::string out = s.exchange(stream.substr(0, cut));
      out += s.exchange(stream.substr(cut));
      ASSERT_EQ(out, expected) << c.label << ", cut at " << cut;
    }
  }
}

TEST(Connection, ChunkedBodiesAtAndOverTheLimit) {
  constexpr std::size_t kLimit = 100000;
  const BodyLimits limits{.max_body = kLimit};
  // A body exactly at the limit, in chunks of 1000 bytes, is served.
  std::string chunks;
  for (std::size_t i = 0; i < kLimit / 1000; ++i)
    chunks += "3e8\r\n" + std::string(1000, 'k') + "\r\n";
  Session at(limits);
  EXPECT_EQ(at.exchange(chunked("/c", chunks + "0\r\n\r\n")),
            answer_for("/c", std::string(kLimit, 'k')));
  // One byte more is 413 as soon as the chunk size that passes the limit arrives.
  Session over(limits);
  EXPECT_EQ(over.exchange(chunked("/c", chunks + "1\r\n")),
            canned_response(HttpError::payload_too_large));
  EXPECT_TRUE(over.connection().finished());
  Session over_in_one(limits);
  EXPECT_EQ(over_in_one.exchange(chunked("/c", "186a1\r\n")),
            canned_response(HttpError::payload_too_large));
}

// The default limit of 1 MiB, sent in one-byte chunks: 3 MiB of framing for
// 1 MiB of body, decoded in place.
TEST(Connection, OneMebibyteInOneByteChunks) {
  std::string chunks;
  chunks.reserve(6 * BodyLimits::kDefaultMaxBody + 16);
  for (std::size_t i = 0; i < BodyLimits::kDefaultMaxBody; ++i) {
    chunks += "1\r\n";
    chunks += static_cast<char>('a' + i % 26);
    chunks += "\r\n";
  }
  std::string body;
  for (std::size_t i = 0; i < BodyLimits::kDefaultMaxBody; ++i)
    body += static_cast<char>('a' + i % 26);
  Session s;
  EXPECT_EQ(s.exchange(chunked("/c", chunks + "0\r\n\r\n")), answer_for("/c", body));
  ASSERT_EQ(s.seen().size(), 1u);
}

struct RefusalCase {
  const char* label;
  std::string input;
  HttpError error;
  bool says_too_many_headers = false;  // on standard error
};

// Each refused request gets exactly its fixed answer, the connection closes,
// and nothing after it (here a valid request) is answered or even read.
TEST(Connection, RefusalsGetTheirFixedAnswerAndClose) {
  const std::string nul(1, '\0');
  const std::string many_headers = [] {
    std::string h;
    for (int i = 0; i < 100; ++i) h += "H" + std::to_string(i) + ": v\r\n";
    return h;
  }();
  const std::vector<RefusalCase> cases = {
      {"malformed request line", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", HttpError::bad_request},
      {"version other than 1.x", "GET / HTTP/2.0\r\n\r\n", HttpError::bad_request},
      {"NUL in target", "GET /a" + nul + " HTTP/1.1\r\nHost: x\r\n\r\n", HttpError::bad_request},
      {"bare CR", "GET / HTTP/1.1\r\nHost: x\r\nA: b\rGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
       HttpError::bad_request},
      {"malformed header line", "GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n",
       HttpError::bad_request},
      {"obsolete line fold", "GET / HTTP/1.1\r\nHost: x\r\nA: b\r\n c\r\n\r\n",
       HttpError::bad_request},
      {"fold right after the request line", "GET / HTTP/1.1\r\n Host: x\r\n\r\n",
       HttpError::bad_request},
      {"length then transfer-encoding",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       HttpError::bad_request},
      {"transfer-encoding then length",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n",
       HttpError::bad_request},
      {"differing lengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       HttpError::bad_request},
      {"signed length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +2\r\n\r\nab",
       HttpError::bad_request},
      {"non-numeric length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: two\r\n\r\nab",
       HttpError::bad_request},
      {"a coding under chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       HttpError::not_implemented},
      {"a coding under chunked, on two lines",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       HttpError::not_implemented},
      {"chunked not last",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
       HttpError::bad_request},
      {"no chunked at all", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       HttpError::bad_request},
      {"chunked twice",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       HttpError::bad_request},
      {"transfer-encoding in HTTP/1.0",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", HttpError::bad_request},
      {"chunk size not hex", chunked("/", "5g\r\nhello\r\n0\r\n\r\n"), HttpError::bad_request},
      {"chunk size missing", chunked("/", ";x\r\n0\r\n\r\n"), HttpError::bad_request},
      {"chunk size with more digits than fit", chunked("/", "00000000000000001\r\nx\r\n0\r\n\r\n"),
       HttpError::bad_request},
      {"chunk data not ended by CRLF", chunked("/", "5\r\nhelloX\r\n0\r\n\r\n"),
       HttpError::bad_request},
      {"chunk size line ended by a bare LF", chunked("/", "5\nhello\r\n0\r\n\r\n"),
       HttpError::bad_request},
      {"trailer ended by a bare LF", chunked("/", "0\r\nX: y\n\r\n"), HttpError::bad_request},
      {"endless chunk extension", chunked("/", "5;" + std::string(5000, 'e')),
       HttpError::bad_request},
      {"body over the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n",
       HttpError::payload_too_large},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", HttpError::bad_request},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", HttpError::bad_request},
      {"Host with a space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", HttpError::bad_request},
      {"Host with a control byte", "GET / HTTP/1.1\r\nHost: a\x01b\r\n\r\n",
       HttpError::bad_request},
      // Refused as soon as the head is complete: the announced body is not awaited.
      {"bad Host with a body announced", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n",
       HttpError::bad_request},
      {"an expectation other than 100-continue",
       "POST / HTTP/1.1\r\nHost: x\r\nExpect: something\r\nContent-Length: 10\r\n\r\n",
       HttpError::expectation_failed},
      {"100-continue for a body over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2000000\r\n\r\n",
       HttpError::payload_too_large},
      {"huge length",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       HttpError::payload_too_large},
      {"100 header lines", "GET / HTTP/1.1\r\nHost: x\r\n" + many_headers + "\r\n",
       HttpError::header_too_large, true},
      {"head filling the region", "GET /" + std::string(kRequestRegion, 'a'),
       HttpError::header_too_large},
  };
  for (const RefusalCase& c : cases) {
    Session s;
    testing::internal::CaptureStderr();
    s.feed(c.input + "GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string stderr_text = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(s.seen().empty()) << c.label;
    EXPECT_TRUE(s.connection().closing()) << c.label;
    EXPECT_FALSE(s.connection().wants_read()) << c.label;
    EXPECT_EQ(s.drain(), canned_response(c.error)) << c.label;
    EXPECT_TRUE(s.connection().finished()) << c.label;
    EXPECT_EQ(s.feed("GET /later HTTP/1.1\r\nHost: x\r\n\r\n"), 0u) << c.label;
    EXPECT_TRUE(s.seen().empty()) << c.label;
    EXPECT_EQ(stderr_text, c.says_too_many_headers ? "Too many headers!\n" : "") << c.label;
  }
}

// A head whose end has not arrived is refused as soon as its bytes can never
// be served: a client speaking another protocol, or sending noise, may wait
// for an answer without ever sending the blank line.
TEST(Connection, UnfinishedHeadIsRefusedAtOnce) {
  const std::string nul(1, '\0');
  const std::vector<RefusalCase> cases = {
      {"a TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
       HttpError::bad_request},
      {"an SSH greeting", "SSH-2.0-OpenSSH_9.2p1\r\n", HttpError::bad_request},
      {"NUL in the target", "GET /a" + nul, HttpError::bad_request},
      {"bare CR in a value", "GET / HTTP/1.1\r\nHost: x\r\nA: b\rc", HttpError::bad_request},
      {"lower-case version", "GET / http", HttpError::bad_request},
      {"space before a colon", "GET / HTTP/1.1\r\nHost: x\r\nHost :", HttpError::bad_request},
      {"CR and no LF at the start", "\r\r", HttpError::bad_request},
      {"the 100th header line begins",
       "GET / HTTP/1.1\r\nHost: x\r\n" +
           [] {
             std::string h;
             for (int i = 0; i < 99; ++i) h += "H" + std::to_string(i) + ": v\r\n";
             return h;
           }() +
           "X",
       HttpError::header_too_large, true},
  };
  for (const RefusalCase& c : cases) {
    Session s;
    testing::internal::CaptureStderr();
    EXPECT_EQ(s.feed(c.input), c.input.size()) << c.label;
    const std::string stderr_text = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(s.connection().closing()) << c.label;
    EXPECT_EQ(s.drain(), canned_response(c.error)) << c.label;
    EXPECT_TRUE(s.seen().empty()) << c.label;
    EXPECT_EQ(stderr_text, c.says_too_many_headers ? "Too many headers!\n" : "") << c.label;
  }
}

// Trickled a byte at a time, a head is refused at its first impossible
// byte, not later, and a valid unfinished head is never refused early.
TEST(Connection, TrickledHeadIsRefusedAtItsFirstImpossibleByte) {
  const std::string valid = "GET /a HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n";
  Session s;
  for (const char c : valid) {
    ASSERT_EQ(s.feed(std::string_view(&c, 1)), 1u);
    ASSERT_FALSE(s.connection().closing()) << "refused at byte " << static_cast<int>(c);
  }
  EXPECT_EQ(s.drain(), "");
  s.feed("X-");
  EXPECT_FALSE(s.connection().closing());
  s.feed("\x01");
  EXPECT_TRUE(s.connection().closing());
  EXPECT_EQ(s.drain(), canned_response(HttpError::bad_request));
}

// An empty line before a request is skipped even when its CR and LF arrive
// apart, and a request after a refused unfinished head is never answered.
TEST(Connection, EmptyLineSplitBetweenCrAndLfIsStillSkipped) {
  Session s;
  s.feed("\r");
  EXPECT_FALSE(s.connection().closing());
  s.feed("\n\r");
  EXPECT_FALSE(s.connection().closing());
  s.feed("\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(s.seen().size(), 1u);
  EXPECT_EQ(s.drain(), answer_for("/a", ""));
}

TEST(Connection, RefusalAfterAValidRequestKeepsTheFirstAnswer) {
  Session s;
  s.feed(
      "GET /ok HTTP/1.1\r\nHost: x\r\n\r\nPOST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"
      "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(s.seen().size(), 1u);
  EXPECT_EQ(s.drain(),
            answer_for("/ok", "") + std::string(canned_response(HttpError::bad_request)));
  EXPECT_TRUE(s.connection().finished());
}

// Host values are checked eight bytes at a time: a space, control byte or
// DEL anywhere in a long value is refused, and bytes of 0x80 and up are not.
TEST(Connection, BadByteAnywhereInAHostIsRefused) {
  // Lengths around the eight-byte words the check reads.
  for (const std::size_t length : {2, 7, 8, 9, 16, 17, 22}) {
    for (const char bad : {' ', '\x01', '\x1f', '\x7f'}) {
      // (A space first or last is whitespace around the value, not part of it.)
      const std::size_t edge = bad == ' ' ? 1 : 0;
      for (std::size_t at = edge; at + edge < length; ++at) {
        std::string host(length, 'h');
        host[at] = bad;
        EXPECT_EQ(answered_alone("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"),
                  canned_response(HttpError::bad_request))
            << "byte " << static_cast<int>(bad) << " at " << at << " of " << length;
      }
    }
    EXPECT_EQ(answered_alone("GET / HTTP/1.1\r\nHost: " + std::string(length, 'h') + "\r\n\r\n"),
              answer_for("/", ""))
        << length;
  }
  EXPECT_EQ(answered_alone("GET / HTTP/1.1\r\nHost: caf\xc3\xa9.example:8080\r\n\r\n"),
            answer_for("/", ""));
  EXPECT_EQ(
      answered_alone("GET / HTTP/1.1\r\nHost: a-very-long.host.name.example.com:65535\r\n\r\n"),
      answer_for("/", ""));
}

TEST(Connection, HeaderLimitBelowTheParserLimit) {
  Session s(3);
  testing::internal::CaptureStderr();
  s.feed("GET / HTTP/1.1\r\nHost: x\r\nA: 1\r\nB: 2\r\n\r\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Too many headers!\n");
  EXPECT_EQ(s.drain(), canned_response(HttpError::header_too_large));

  Session t(3);
  t.feed("GET / HTTP/1.1\r\nHost: x\r\nA: 1\r\n\r\n");
  EXPECT_EQ(t.seen().size(), 1u);
}

TEST(Connection, CloseAnswerEndsTheConnection) {
  Session s;
  s.feed("GET /close HTTP/1.1\r\nHost: x\r\n\r\nGET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(s.seen().size(), 1u);
  EXPECT_TRUE(s.connection().closing());
  EXPECT_FALSE(s.connection().finished());  // the answer is still pending
  EXPECT_EQ(s.drain(), answer_for("/close", ""));
  EXPECT_TRUE(s.connection().finished());
  EXPECT_EQ(s.seen().size(), 1u);
}

TEST(Connection, PartialWriteHoldsBackTheNextAnswer) {
  Session s;
  s.feed("GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(s.seen().size(), 1u);  // the big answer fills the batch
  const std::string first = answer_for("/big", "");
  ASSERT_EQ(s.connection().pending_output().size(), first.size());

  std::string out(s.connection().pending_output().substr(0, 1000));
  s.connection().written(1000);
  EXPECT_EQ(s.seen().size(), 1u);  // not answered while the first answer is unfinished
  EXPECT_FALSE(s.connection().wants_read());
  EXPECT_EQ(s.feed("GET /more HTTP/1.1\r\nHost: x\r\n\r\n"), 0u);
  out += s.drain();
  ASSERT_EQ(s.seen().size(), 2u);
  EXPECT_EQ(out, first + answer_for("/next", ""));  // whole, in order, nothing cut
  EXPECT_TRUE(s.connection().wants_read());
}

// Memory is lent only while it holds something: a request not yet answered
// or an answer not yet written. Idle between requests, a connection holds
// nothing, whatever it went through before.
TEST(Connection, HoldsMemoryOnlyWhileARequestOrAnAnswerIsUnfinished) {
  Session s;
  const auto holds = [&s](std::size_t requests, std::size_t answers) {
    return s.request_blocks_lent() == requests && s.answer_blocks_lent() == answers;
  };
  EXPECT_TRUE(holds(0, 0));
  EXPECT_FALSE(s.connection().holds_memory());

  // A read that found nothing gives its block back at once.
  ASSERT_FALSE(s.connection().read_space().empty());
  EXPECT_TRUE(holds(1, 0));
  s.connection().received(0);
  EXPECT_TRUE(holds(0, 0));

  s.feed("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(holds(0, 1));  // the request is answered; its answer waits for the socket
  EXPECT_EQ(s.drain(), answer_for("/a", ""));
  EXPECT_TRUE(holds(0, 0));

  s.feed("GET /b HTTP/1.1\r\nHo");
  EXPECT_TRUE(holds(1, 0));  // an unfinished head keeps its block
  s.feed("st: x\r\n\r\n");
  EXPECT_EQ(s.drain(), answer_for("/b", ""));
  EXPECT_TRUE(holds(0, 0));

  // Held back behind a big answer: the next request and the answer both wait.
  s.feed("GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /c HTTP/1.1\r\nHost: x\r\n\r\n");
  s.connection().written(1000);
  EXPECT_TRUE(holds(1, 1));
  s.drain();
  EXPECT_TRUE(holds(0, 0));

  // A body larger than a block, then a refusal that closes.
  s.feed(std::string("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 20000\r\n\r\n") +
         std::string(20000, 'b'));
  s.drain();
  EXPECT_TRUE(holds(0, 0));
  EXPECT_EQ(s.seen().back().body.size(), 20000u);
  s.feed("GET / HTTP/1.1\r\n\r\n");  // no Host
  EXPECT_TRUE(s.connection().closing());
  s.drain();
  EXPECT_TRUE(holds(0, 0));
  EXPECT_FALSE(s.connection().holds_memory());
}

// Connections that take turns share the same few blocks.
TEST(Connection, ConnectionsTakingTurnsShareOneBlockOfEachPool) {
  io::BufferPool requests(kRequestRegion), answers(kResponseRegion);
  Recorder recorder;
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < 50; ++i)
    connections.push_back(std::make_unique<Connection>(requests, answers, record, &recorder));
  for (int round = 0; round < 3; ++round) {
    for (auto& c : connections) {
      c->feed("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
      c->written(c->pending_output().size());
      EXPECT_FALSE(c->holds_memory());
    }
  }
  EXPECT_EQ(recorder.seen.size(), 150u);
  EXPECT_EQ(requests.lent() + requests.kept(), 1u);
  EXPECT_EQ(answers.lent() + answers.kept(), 1u);
}

// A client that sends requests and does not read gets answers only up to a
// bounded amount of pending output; the rest waits in the request buffer,
// and no more input is taken meanwhile.
TEST(Connection, PendingOutputStopsDispatch) {
  std::string batch;
  for (int i = 0; i < 5; ++i) batch += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  Session s;
  EXPECT_EQ(s.feed(batch), batch.size());
  EXPECT_EQ(s.seen().size(), 1u);
  EXPECT_FALSE(s.connection().wants_read());
  EXPECT_EQ(s.feed("GET /more HTTP/1.1\r\nHost: x\r\n\r\n"), 0u);
  const std::string out = s.drain();
  EXPECT_EQ(s.seen().size(), 5u);
  std::string expected;
  for (int i = 0; i < 5; ++i) expected += answer_for("/big", "");
  EXPECT_EQ(out, expected);
  EXPECT_TRUE(s.connection().wants_read());
}

TEST(Connection, InterimContinueBeforeAnAwaitedBody) {
  Session s;
  s.feed("POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(s.drain(), "HTTP/1.1 100 Continue\r\n\r\n");
  s.feed("abc");
  EXPECT_EQ(s.drain(), answer_for("/up", "abc"));

  // A chunked body is awaited after the interim answer too.
  Session c;
  c.feed(
      "POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(c.drain(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.feed("3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(c.drain(), answer_for("/up", "abc"));

  // Not for HTTP/1.0, and not when the body came with the head.
  Session t;
  t.feed("POST /up HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(t.drain(), "");
  Session u;
  u.feed("POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(u.drain(), answer_for("/up", "abc"));
}

TEST(Connection, MissingAnswerBecomesA500) {
  Session s;
  s.feed("GET /silent HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(s.drain(), "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n" +
                           answer_for("/b", ""));
}

// Bodies moved into the answers (see ResponseBuffer::append_owned) go out
// from their own memory, in order with the bytes around them, however the
// writes are cut; a large one holds back the requests after it like any
// large answer.
struct MovedBodies {
  std::vector<const char*> data;
};

int answer_with_moved_body(void* user_data, const ParsedRequest& request,
                           ResponseBuffer& response) {
  std::string body(request.target == "/large" ? 40000 : 3, 'm');
  static_cast<MovedBodies*>(user_data)->data.push_back(body.data());
  response.raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  response.append_owned(std::move(body));
  return response.send();
}

TEST(Connection, WritesMovedInBodiesAcrossSegments) {
  const auto answer = [](std::size_t size) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
           std::string(size, 'm');
  };
  const std::string expected = answer(3) + answer(40000) + answer(3);
  for (const std::size_t cut :
       {std::size_t{1}, std::size_t{7}, std::size_t{4096}, expected.size()}) {
    io::BufferPool requests(kRequestRegion), answers(kResponseRegion);
    MovedBodies moved;
    Connection c(requests, answers, answer_with_moved_body, &moved);
    c.feed(
        "GET /small HTTP/1.1\r\nHost: x\r\n\r\nGET /large HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(moved.data.size(), 2u) << cut;  // the third waits behind the large answer
    std::array<iovec, 16> room{};
    const std::span<const iovec> segments = c.output_segments(room);
    ASSERT_EQ(segments.size(), 4u) << cut;  // head, body, head, body
    EXPECT_EQ(segments[3].iov_base, moved.data[1]) << cut;
    EXPECT_EQ(segments[3].iov_len, 40000u) << cut;
    EXPECT_EQ(c.pending_output_size(), answer(3).size() + answer(40000).size()) << cut;

    // Writes of `cut` bytes at most, gathered from as many segments as they span.
    std::string out;
    for (int round = 0; round < 100000; ++round) {
      std::size_t n = 0;
      for (const iovec& segment : c.output_segments(room)) {
        const std::size_t take = std::min(segment.iov_len, cut - n);
        out.append(static_cast<const char*>(segment.iov_base), take);
        n += take;
        if (n == cut) break;
      }
      if (n == 0) break;
      c.written(n);
    }
    EXPECT_EQ(out, expected) << cut;
    EXPECT_EQ(moved.data.size(), 3u) << cut;
    EXPECT_EQ(answers.lent(), 0u) << cut;
    EXPECT_FALSE(c.holds_memory()) << cut;
  }
}

// The same stream, offered in the same pieces, gives the same bytes out and
// the same requests seen whether the pieces are copied into read_space() or
// handed over where they were received (the completion form): every piece
// the connection does not take at once waits until its output has gone.
TEST(Connection, BothFormsOfInputGiveTheSameAnswers) {
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string exactly_a_block = "GET /" + std::string(kRequestRegion, 'p');
  exactly_a_block.resize(kRequestRegion);
  const std::string streams[] = {
      get,
      get + "GET /b HTTP/1.1\r\nHost: x\r\n\r\n\r\nGET /c HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + get,
      "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'b') +
          get,
      "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n3000\r\n" +
          std::string(0x3000, 'c') + "\r\n0\r\n\r\n" + get,
      "POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
      "GET /big HTTP/1.1\r\nHost: x\r\n\r\n" + get + get,
      get + "GET /close HTTP/1.1\r\nHost: x\r\n\r\n" + get,
      get + "GET / HTTP/1.1\r\n\r\n" + get,  // no Host: 400 and close
      "GET /\x01 HTTP/1.1\r\nHost: x\r\n\r\n",
      exactly_a_block,  // a head that fills the block: 431
      "GET /silent HTTP/1.1\r\nHost: x\r\n\r\n" + get,
  };
  const std::size_t cuts[] = {1, 7, 29, 100, 4096, kRequestRegion, kRequestRegion + 1, 1 << 20};
  // Offers `stream` in pieces of `cut` bytes through `offer`, taking all
  // output after each offer; what was not taken is offered again.
  const auto run = [](Session& s, std::string_view stream, std::size_t cut, auto offer) {
    std::string out;
    for (int round = 0; round < 100000 && !stream.empty(); ++round) {
      const std::size_t taken = offer(s, stream.substr(0, cut));
      stream.remove_prefix(taken);
      const std::string drained = s.drain();
      out += drained;
      if (taken == 0 && drained.empty()) break;  // closing: nothing more is taken
    }
    return out;
  };
  for (const std::string& stream : streams) {
    for (const std::size_t cut : cuts) {
      Session copied;
      Session handed;
      const std::string by_copy =
          run(copied, stream, cut, [](Session& s, std::string_view b) { return s.feed(b); });
      const std::string by_hand =
          run(handed, stream, cut, [](Session& s, std::string_view b) { return s.hand_over(b); });
      const std::string label = stream.substr(0, 40) + " cut " + std::to_string(cut);
      EXPECT_FALSE(by_copy.empty()) << label;
      EXPECT_EQ(by_hand, by_copy) << label;
      ASSERT_EQ(handed.seen().size(), copied.seen().size()) << label;
      for (std::size_t i = 0; i < copied.seen().size(); ++i) {
        EXPECT_EQ(handed.seen()[i].target, copied.seen()[i].target) << label;
        EXPECT_EQ(handed.seen()[i].body, copied.seen()[i].body) << label;
      }
      EXPECT_EQ(handed.connection().closing(), copied.connection().closing()) << label;
      EXPECT_EQ(handed.connection().holds_memory(), copied.connection().holds_memory()) << label;
    }
  }
}

// Handed over whole, requests are answered where they arrived: no request
// block is ever made. Only what must be kept is copied: an unfinished
// request, or requests held back behind an answer the socket has not taken.
TEST(Connection, CompletionFormCopiesOnlyWhatItKeeps) {
  Session s;
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(s.hand_over(get + get), 2 * get.size());
  EXPECT_EQ(s.drain(), answer_for("/a", "") + answer_for("/a", ""));
  EXPECT_EQ(s.request_blocks_made(), 0u);

  const std::string unfinished = get + "GET /b HTTP/1.1\r\nHo";
  EXPECT_EQ(s.hand_over(unfinished), unfinished.size());
  EXPECT_EQ(s.request_blocks_lent(), 1u);  // the unfinished head
  EXPECT_EQ(s.drain(), answer_for("/a", ""));
  EXPECT_EQ(s.hand_over("st: x\r\n\r\n"), 9u);
  EXPECT_EQ(s.drain(), answer_for("/b", ""));
  EXPECT_EQ(s.request_blocks_lent(), 0u);

  // Behind a big answer, the next request is kept, and nothing more is taken.
  const std::string behind = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n" + get;
  EXPECT_EQ(s.hand_over(behind), behind.size());
  EXPECT_EQ(s.request_blocks_lent(), 1u);
  EXPECT_EQ(s.hand_over(get), 0u);
  EXPECT_EQ(s.drain(), answer_for("/big", "") + answer_for("/a", ""));
  EXPECT_EQ(s.request_blocks_lent(), 0u);
  EXPECT_FALSE(s.connection().holds_memory());
}

// Body limits by target, as an application's routes give them: /upload
// takes 3 MiB, /form 100 bytes, every other target the connection's limit.
constexpr std::size_t kUploadLimit = std::size_t{3} << 20;
constexpr std::size_t kFormLimit = 100;
std::size_t limit_by_target(void* user_data, std::string_view, std::string_view target,
                            std::size_t max_body) {
  static_cast<Recorder*>(user_data)->limits_asked.emplace_back(target);
  if (target == "/upload") return kUploadLimit;
  if (target == "/form") return kFormLimit;
  return max_body;
}

std::string post_of(std::string_view target, std::size_t length, std::string_view extra = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A route's limit replaces the connection's, larger or smaller, for
// Content-Length and chunked bodies alike; it is decided when the head has
// been read, so a refusal comes before any body byte (and before any 100
// Continue).
TEST(Connection, RouteBodyLimitsLargerAndSmallerThanTheConnections) {
  const BodyLimits limits{.max_body = BodyLimits::kDefaultMaxBody, .route_limit = limit_by_target};
  const auto chunks_of = [](std::size_t length) {
    std::string chunks;
    for (std::size_t sent = 0; sent < length; sent += 1000) {
      const std::size_t n = std::min<std::size_t>(1000, length - sent);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      chunks += size + std::string(n, 'k') + "\r\n";
    }
    return chunks + "0\r\n\r\n";
  };
  struct Case {
    const char* label;
    std::string request;
    std::string body;  // what the handler sees, when it is answered
    bool refused;      // 413 and close
  };
  const std::size_t over_server = BodyLimits::kDefaultMaxBody + 1;
  const Case cases[] = {
      {"larger route, over the server's limit",
       post_of("/upload", 2 * over_server) + std::string(2 * over_server, 'u'),
       std::string(2 * over_server, 'u'), false},
      {"larger route, at its own limit",
       post_of("/upload", kUploadLimit) + std::string(kUploadLimit, 'u'),
       std::string(kUploadLimit, 'u'), false},
      {"larger route, over its own limit", post_of("/upload", kUploadLimit + 1), "", true},
      {"smaller route, at its limit", post_of("/form", kFormLimit) + std::string(kFormLimit, 'f'),
       std::string(kFormLimit, 'f'), false},
      {"smaller route, under the server's limit but over its own", post_of("/form", kFormLimit + 1),
       "", true},
      {"smaller route, 100-continue: 413 and no interim answer",
       post_of("/form", 5000, "Expect: 100-continue\r\n"), "", true},
      {"other route keeps the server's limit", post_of("/other", over_server), "", true},
      {"other route at the server's limit",
       post_of("/other", BodyLimits::kDefaultMaxBody) +
           std::string(BodyLimits::kDefaultMaxBody, 'o'),
       std::string(BodyLimits::kDefaultMaxBody, 'o'), false},
      {"chunked, larger route, over the server's limit",
       chunked("/upload", chunks_of(2 * over_server)), std::string(2 * over_server, 'k'), false},
      {"chunked, smaller route, over its limit", chunked("/form", chunks_of(kFormLimit + 1)), "",
       true},
      {"chunked, smaller route, at its limit", chunked("/form", chunks_of(kFormLimit)),
       std::string(kFormLimit, 'k'), false},
      {"chunked, other route, over the server's limit", chunked("/other", chunks_of(over_server)),
       "", true},
  };
  for (const Case& c : cases) {
    Session s(limits);
    const std::string target = c.request.substr(5, c.request.find(' ', 5) - 5);
    const std::string out = s.exchange(c.request);
    if (c.refused) {
      EXPECT_EQ(out, canned_response(HttpError::payload_too_large)) << c.label;
      EXPECT_TRUE(s.connection().finished()) << c.label;
      EXPECT_TRUE(s.seen().empty()) << c.label;
    } else {
      EXPECT_EQ(out, answer_for(target, c.body)) << c.label;
      EXPECT_TRUE(s.connection().wants_read()) << c.label;
    }
  }
}

// A refusal for a Content-Length over the route's limit is given on the
// head alone: nothing of the body need arrive. A route that takes the body
// sends 100 Continue first when asked to.
TEST(Connection, RouteBodyLimitDecidesOnTheHead) {
  const BodyLimits limits{.max_body = BodyLimits::kDefaultMaxBody, .route_limit = limit_by_target};
  Session small(limits);
  small.feed(post_of("/form", kFormLimit + 1));
  EXPECT_EQ(small.drain(), canned_response(HttpError::payload_too_large));
  EXPECT_TRUE(small.connection().finished());

  Session large(limits);
  const std::size_t length = 2 * BodyLimits::kDefaultMaxBody;
  large.feed(post_of("/upload", length, "Expect: 100-continue\r\n"));
  EXPECT_EQ(large.drain(), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(large.exchange(std::string(length, 'u')),
            answer_for("/upload", std::string(length, 'u')));
}

// The limit is asked for only for heads that announce a body, once each.
TEST(Connection, RouteBodyLimitIsAskedOnlyForRequestsWithABody) {
  Session s(BodyLimits{.max_body = BodyLimits::kDefaultMaxBody, .route_limit = limit_by_target});
  s.exchange("GET /a HTTP/1.1\r\nHost: x\r\n\r\n" + post_of("/b", 3) + "abc" +
             "GET /c HTTP/1.1\r\nHost: x\r\n\r\n" + chunked("/d", "1\r\nx\r\n0\r\n\r\n"));
  EXPECT_EQ(s.seen().size(), 4u);
  const std::vector<std::string> expected = {"/b", "/d"};
  // The Session's recorder is the user data the callback was given.
  EXPECT_EQ(s.limits_asked(), expected);
}

// Bodies a route allows beyond the server's limit still take their memory
// from the loop's body budget: one that passes it gets 503.
TEST(Connection, RouteBodyLimitStaysWithinTheBodyBudget) {
  BodyBudget budget(std::size_t{2} << 20);
  Session s(BodyLimits{
      .max_body = BodyLimits::kDefaultMaxBody, .budget = &budget, .route_limit = limit_by_target});
  const std::size_t length = kUploadLimit;
  s.feed(post_of("/upload", length));
  EXPECT_TRUE(s.connection().wants_read()) << "the head alone takes nothing of the budget";
  std::string out = s.exchange(std::string(length, 'u'));
  EXPECT_EQ(out, canned_response(HttpError::service_unavailable));
  EXPECT_TRUE(s.seen().empty());
  EXPECT_EQ(budget.used(), 0u);

  // Chunked bodies the same way.
  std::string chunks;
  for (std::size_t sent = 0; sent < length; sent += 4096)
    chunks += "1000\r\n" + std::string(4096, 'c') + "\r\n";
  Session c(BodyLimits{
      .max_body = BodyLimits::kDefaultMaxBody, .budget = &budget, .route_limit = limit_by_target});
  EXPECT_EQ(c.exchange(chunked("/upload", chunks + "0\r\n\r\n")),
            canned_response(HttpError::service_unavailable));
  EXPECT_TRUE(c.seen().empty());
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace lirn::http1
