// The output queue: answers as segments in order, written in any cuts, with
// pooled memory held only while something is pending.

#include "lirn/http1/response_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/io/buffer_pool.h"

namespace lirn::http1 {
namespace {

std::string_view view(const iovec& segment) {
  return {static_cast<const char*>(segment.iov_base), segment.iov_len};
}

// Takes every pending byte `step` segments at a time, as a gathered send
// that takes whole segments would.
std::string take_all(ResponseBuffer& res, std::size_t step) {
  std::string out;
  std::vector<iovec> room(step);
  for (int round = 0; round < 1000 && res.has_pending(); ++round) {
    std::size_t n = 0;
    for (const iovec& segment : res.segments(room)) {
      out.append(view(segment));
      n += segment.iov_len;
    }
    res.consume(n);
  }
  return out;
}

// Two answers: region bytes, a moved-in text, region bytes again, and an
// answer that begins with a moved-in text; small texts, so that every cut
// point is cheap to try.
struct Queue {
  io::BufferPool pool{4096};
  ResponseBuffer res{pool};
  std::string expected;

  Queue() {
    res.raw("HEAD1\r\n");
    res.append_owned(std::string("body-one"));
    res.raw("|mid|");
    res.append_owned(std::string("body-two"));
    res.send();
    res.append_owned(std::string("first"));
    res.raw("-tail");
    res.send();
    expected = "HEAD1\r\nbody-one|mid|body-twofirst-tail";
  }
};

TEST(ResponseBuffer, SegmentsComeInOrderEachKindInItsPlace) {
  Queue q;
  std::array<iovec, 16> room{};
  const std::span<const iovec> segments = q.res.segments(room);
  const std::vector<std::string_view> expected = {"HEAD1\r\n", "body-one", "|mid|",
                                                  "body-two",  "first",    "-tail"};
  ASSERT_EQ(segments.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(view(segments[i]), expected[i]) << i;
  EXPECT_EQ(q.res.pending_size(), q.expected.size());
  EXPECT_EQ(q.res.pending_copy(), q.expected);
  EXPECT_EQ(q.res.front(), "HEAD1\r\n");
  EXPECT_EQ(q.res.answers(), 2u);
  // Fewer slots than segments: the first ones, then the rest once written.
  EXPECT_EQ(take_all(q.res, 2), q.expected);
  EXPECT_FALSE(q.res.has_pending());
}

// However the bytes are cut into writes, each write takes what follows the
// one before, across segment boundaries.
TEST(ResponseBuffer, WritesCutAnywhereTakeTheBytesInOrder) {
  const std::size_t total = Queue().expected.size();
  for (std::size_t first = 0; first <= total; ++first) {
    for (std::size_t second = first; second <= total; ++second) {
      Queue q;
      q.res.consume(first);
      ASSERT_EQ(q.res.pending_copy(), q.expected.substr(first)) << first;
      q.res.consume(second - first);
      ASSERT_EQ(q.res.pending_size(), total - second) << first << " " << second;
      const std::string rest = q.res.pending_copy();
      ASSERT_EQ(rest, q.expected.substr(second)) << first << " " << second;
      // The front segment is where the next write starts.
      EXPECT_EQ(rest.substr(0, q.res.front().size()), q.res.front()) << first << " " << second;
      EXPECT_EQ(q.res.front().empty(), second == total);
      EXPECT_EQ(take_all(q.res, 1), rest) << first << " " << second;
      EXPECT_EQ(q.pool.lent(), 0u) << first << " " << second;
    }
  }
}

// A streamed answer: its head and then pieces, each ended with
// send_piece(), while earlier pieces are being written and the queue never
// runs empty; the pieces written go from the list on the way. Every byte
// comes once, in order, and the answer counts once, when it ends.
TEST(ResponseBuffer, PiecesOfAnAnswerGoOutAsTheyAreEndedAndCountOnce) {
  io::BufferPool pool(4096);
  ResponseBuffer res(pool);
  res.raw("HEAD\r\n\r\n");
  res.send_piece();
  std::string expected = "HEAD\r\n\r\n";
  std::string out;
  for (int i = 0; i < 300; ++i) {
    const std::string piece = "piece-" + std::to_string(i) + std::string(i % 7, '.');
    res.append_owned(std::string(piece));
    expected += piece;
    res.send_piece();
    EXPECT_EQ(res.answers(), 0u);
    // Whole segments, but never the last byte pending.
    const std::size_t n = std::min(res.front().size(), res.pending_size() - 1);
    out += res.front().substr(0, n);
    res.consume(n);
    ASSERT_TRUE(res.has_pending()) << i;
  }
  res.append_owned(std::string("0\r\n\r\n"));
  expected += "0\r\n\r\n";
  res.send();
  EXPECT_EQ(res.answers(), 1u);
  out += take_all(res, 4);
  EXPECT_EQ(out, expected);
  EXPECT_FALSE(res.has_pending());
  EXPECT_EQ(pool.lent(), 0u);
}

TEST(ResponseBuffer, MovedInTextIsSentFromItsOwnMemory) {
  io::BufferPool pool(4096);
  ResponseBuffer res(pool);
  std::string body(100000, 'b');
  const char* const where = body.data();
  res.raw("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
  res.raw_moved(std::move(body));
  res.send();
  std::array<iovec, 4> room{};
  const std::span<const iovec> segments = res.segments(room);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[1].iov_base, where);
  EXPECT_EQ(segments[1].iov_len, 100000u);
  // Nothing of it was copied into the block, which would hold only 4096 bytes.
  EXPECT_EQ(pool.lent(), 1u);
  EXPECT_EQ(res.pending_size(), 100000u + segments[0].iov_len);
}

// Short texts are copied: a batch of small answers stays one segment.
TEST(ResponseBuffer, ShortTextsJoinTheRegionBytes) {
  io::BufferPool pool(65536);
  ResponseBuffer res(pool);
  for (int i = 0; i < 3; ++i) {
    res.raw("HTTP/1.1 200 OK\r\n");
    res.raw_moved(std::string(ResponseBuffer::kOwnedFrom - 1, 'x'));
    res.send();
  }
  std::array<iovec, 4> room{};
  EXPECT_EQ(res.segments(room).size(), 1u);
  EXPECT_EQ(res.front().size(), res.pending_size());
  res.raw_moved(std::string(ResponseBuffer::kOwnedFrom, 'y'));
  res.send();
  EXPECT_EQ(res.segments(room).size(), 2u);
  res.consume(res.pending_size());
  EXPECT_EQ(pool.lent(), 0u);
}

// Shared bytes go out of their one copy from every buffer listing them,
// taken in any cuts, and each buffer lets go of them once they are written:
// no block is taken for them, and nothing of them is copied.
TEST(ResponseBuffer, SharedTextIsSentFromItsOneCopyByEveryBuffer) {
  io::BufferPool pool(4096);
  const auto event = std::make_shared<const std::string>("e\r\ndata: one event\n\n\r\n");
  // Takes the pending bytes `cut` at a time, as short sends would.
  const auto take_in_cuts = [](ResponseBuffer& res, std::size_t cut) {
    std::string out;
    std::array<iovec, 4> room{};
    for (int round = 0; round < 1000 && res.has_pending(); ++round) {
      const std::string_view next = view(res.segments(room)[0]).substr(0, cut);
      out.append(next);
      res.consume(next.size());
    }
    return out;
  };
  for (const std::size_t cut : {1u, 3u, 1000u}) {
    SCOPED_TRACE(cut);
    ResponseBuffer first(pool);
    ResponseBuffer second(pool);
    first.append_shared(event);
    first.send_piece();
    second.raw("head|");
    second.append_shared(event);
    second.append_shared(std::make_shared<const std::string>());  // adds nothing
    second.raw("|tail");
    second.send_piece();
    EXPECT_EQ(event.use_count(), 3);
    EXPECT_EQ(pool.lent(), 1u);  // the second's region bytes; none for the first
    std::array<iovec, 4> room{};
    const std::span<const iovec> one = first.segments(room);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].iov_base, event->data());
    EXPECT_EQ(second.pending_copy(), "head|" + *event + "|tail");
    EXPECT_EQ(second.pending_size(), 10 + event->size());
    EXPECT_EQ(take_in_cuts(first, cut), *event);
    EXPECT_EQ(take_in_cuts(second, cut), "head|" + *event + "|tail");
    EXPECT_EQ(event.use_count(), 1);
    EXPECT_EQ(pool.lent(), 0u);
  }
}

TEST(ResponseBuffer, MemoryGoesBackOnceEverythingIsWritten) {
  Queue q;
  EXPECT_EQ(q.pool.lent(), 1u);
  EXPECT_TRUE(q.res.holds_block());
  q.res.consume(q.expected.size() - 1);
  EXPECT_EQ(q.pool.lent(), 1u);  // one byte is still pending
  q.res.consume(1);
  EXPECT_EQ(q.pool.lent(), 0u);
  EXPECT_FALSE(q.res.holds_block());
  // The same again afterwards, from the start of a block.
  q.res.raw("again");
  q.res.append_owned(std::string("!"));
  q.res.send();
  EXPECT_EQ(q.res.pending_copy(), "again!");
  EXPECT_EQ(take_all(q.res, 16), "again!");
  EXPECT_EQ(q.pool.lent(), 0u);
}

TEST(ResponseBuffer, DiscardDropsTheUnfinishedAnswerOnly) {
  struct Case {
    const char* name;
    bool earlier_answer;  // a complete answer is pending before
    bool owned_last;      // the unfinished answer ends with a moved-in text
  };
  const Case cases[] = {
      {"alone, bytes last", false, false},
      {"alone, moved-in text last", false, true},
      {"after an answer, bytes last", true, false},
      {"after an answer, moved-in text last", true, true},
  };
  for (const Case& c : cases) {
    io::BufferPool pool(4096);
    ResponseBuffer res(pool);
    std::string before;
    if (c.earlier_answer) {
      res.raw("one:");
      res.append_owned(std::string("kept"));
      res.send();
      before = "one:kept";
    }
    res.raw("two:");
    res.append_owned(std::string("dropped"));
    if (!c.owned_last) res.raw("-also");
    res.discard_unsent();
    EXPECT_EQ(res.pending_copy(), before) << c.name;
    EXPECT_EQ(res.pending_size(), before.size()) << c.name;
    EXPECT_EQ(pool.lent(), c.earlier_answer ? 1u : 0u) << c.name;
    // What comes next follows the kept answer directly.
    res.raw("three");
    res.send();
    EXPECT_EQ(take_all(res, 16), before + "three") << c.name;
    EXPECT_EQ(pool.lent(), 0u) << c.name;
  }
}

TEST(ResponseBuffer, SendCountsEveryByteOfTheAnswer) {
  std::vector<char> region(64);
  ResponseBuffer res(region.data(), region.size());
  res.raw("abc");
  res.append_owned(std::string(1000, 'x'));
  res.raw("de");
  EXPECT_EQ(res.send(), 1005);
  EXPECT_EQ(res.last_answer_region_bytes(), "abcde");
  res.raw("HTTP/1.1 204 No Content\r\n\r\n");
  EXPECT_EQ(res.send(), 27);
  EXPECT_EQ(res.last_answer_region_bytes(), "HTTP/1.1 204 No Content\r\n\r\n");
  EXPECT_EQ(take_all(res, 3), "abc" + std::string(1000, 'x') + "deHTTP/1.1 204 No Content\r\n\r\n");
}

}  // namespace
}  // namespace lirn::http1
