// The HTTP/1.x request-head parser and the body-framing rules. Every input is
// placed so that it ends right before a page the process cannot read: a
// parser that looks one byte past the end crashes the test.

#include "lirn/http1/request_parser.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace lirn::http1 {
namespace {

// Readable pages followed by one PROT_NONE page.
class GuardedInput {
 public:
  // The most input that can be placed. With 4096-byte pages that is 16384 bytes, while the head
  // with 100 header lines takes 808.
  static constexpr std::size_t kReadablePages = 4;

  // Protection works in whole pages, so the page size is asked of the system. It is declared
  // before the base pointer and thus set before the mapping is sized with it.
  GuardedInput() : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
    void* p = ::mmap(nullptr, (kReadablePages + 1) * page_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    base_ = static_cast<char*>(p);
    // Aborting matters here: without the unreadable page, a read past the end would go unnoticed
    // and the tests would still pass.
    if (::mprotect(base_ + kReadablePages * page_, page_, PROT_NONE) != 0) std::abort();
  }
  ~GuardedInput() { ::munmap(base_, (kReadablePages + 1) * page_); }
  // The object owns its mapping; a copy would unmap the same pages a second time.
  GuardedInput(const GuardedInput&) = delete;
  GuardedInput& operator=(const GuardedInput&) = delete;

  // A copy of `text` whose last byte is the last readable byte.
  std::string_view place(std::string_view text) {
    // A longer text would be copied to an address before the mapping begins.
    if (text.size() > kReadablePages * page_) std::abort();
    // Text is aligned to the end, not the start: with 4096-byte pages, 18 bytes begin at offset
    // 16366. The next call writes over the same tail, so views from an earlier call then show
    // other bytes. An empty text gives a view that starts at the unreadable page.
    char* end = base_ + kReadablePages * page_;
    std::memcpy(end - text.size(), text.data(), text.size());
    return {end - text.size(), text.size()};
  }

 private:
  std::size_t page_;
  char* base_ = nullptr;
};

// The views in the request point into the guarded pages, not into this struct, so copying it does
// not make them last longer.
struct Parsed {
  ParseResult result;
  ParsedRequest request;
};

// Parses `text` from guarded memory. Views in the result stay valid until
// the next call.
Parsed parse(GuardedInput& guard, std::string_view text) {
  // A new request for each call, so no test that uses this helper can see slots left from an
  // earlier parse.
  Parsed p;
  p.result = parse_request(guard.place(text), p.request);
  return p;
}

const char* status_name(ParseStatus s) {
  // There is no default label, so compilers that check enum switches can report an enumerator
  // without a case. The return after the switch covers values outside the enum.
  switch (s) {
    case ParseStatus::complete: return "complete";
    case ParseStatus::incomplete: return "incomplete";
    case ParseStatus::malformed: return "malformed";
    case ParseStatus::too_many_headers: return "too_many_headers";
  }
  return "?";
}

// Gives each line its own name, so a test can tell slots apart: two lines are "H0: v" and "H1: v",
// each with its CRLF. The blank line that ends a head is left to the caller.
std::string headers_text(std::size_t lines) {
  std::string text;
  for (std::size_t i = 0; i < lines; ++i) text += "H" + std::to_string(i) + ": v\r\n";
  return text;
}

TEST(RequestParser, CompleteHeadYieldsEveryField) {
  GuardedInput guard;
  const std::string text =
      "PATCH /a/b?x=1&y=%20 HTTP/1.0\r\nHost: example\r\nX-Empty:\r\nX-Pad: \t padded \t\r\n\r\nBODY";
  const Parsed p = parse(guard, text);
  ASSERT_EQ(p.result.status, ParseStatus::complete);
  // The head's length includes the blank line but not the four bytes of "BODY" after it.
  EXPECT_EQ(p.result.head_length, text.size() - 4);
  EXPECT_EQ(p.request.method, "PATCH");
  EXPECT_EQ(p.request.target, "/a/b?x=1&y=%20");
  EXPECT_EQ(p.request.minor_version, 0);
  ASSERT_EQ(p.request.num_headers, 3u);
  EXPECT_EQ(p.request.headers[0].name, "Host");
  EXPECT_EQ(p.request.headers[0].value, "example");
  EXPECT_EQ(p.request.headers[1].name, "X-Empty");
  EXPECT_EQ(p.request.headers[1].value, "");
  EXPECT_EQ(p.request.headers[2].name, "X-Pad");
  EXPECT_EQ(p.request.headers[2].value, "padded");
  EXPECT_TRUE(p.request.body.empty());  // the body is the connection's business
}

// Every proper prefix of a valid head is incomplete, never malformed, and
// the whole head is complete: the result cannot depend on how it was cut.
TEST(RequestParser, EveryCutIsIncomplete) {
  GuardedInput guard;
  const std::vector<std::string> heads = {
      "GET /path?q=1 HTTP/1.1\r\nHost: a\r\nX-Y:  v \r\n\r\n",
      "GET / HTTP/1.1\nHost: a\n\n",  // bare LF line ends (RFC 9112, section 2.2)
      "OPTIONS * HTTP/1.9\r\n\r\n",
      "GET / HTTP/1.1\r\nA: b\r\n  folded\r\n\r\n",
  };
  for (const std::string& head : heads) {
    // Starts at the empty input and stops one byte short of the whole head, which is parsed
    // separately below.
    for (std::size_t cut = 0; cut < head.size(); ++cut) {
      const Parsed p = parse(guard, std::string_view(head).substr(0, cut));
      EXPECT_EQ(p.result.status, ParseStatus::incomplete)
          << "cut " << cut << " of " << head << " gave " << status_name(p.result.status);
    }
    const Parsed p = parse(guard, head);
    EXPECT_EQ(p.result.status, ParseStatus::complete) << head;
    EXPECT_EQ(p.result.head_length, head.size()) << head;
  }
}

// The input is a std::string because some rows hold a NUL, at which a C string would end.
struct StatusCase {
  const char* label;
  std::string input;
  ParseStatus expected;
};

TEST(RequestParser, StatusTable) {
  using S = ParseStatus;
  // Built by count, since a "\0" literal converted from a pointer would give an empty string.
  const std::string nul(1, '\0');
  // The last rows separate two one-byte endings after 99 lines: "X" can only begin a hundredth
  // line and is refused at once, while "\r" may begin the blank line, so the parser has to wait.
  // With two spaces after the method, the second stands where the target should start, which makes
  // the target empty.
  const std::vector<StatusCase> cases = {
      // request line
      {"lower-case method is a token", "get / HTTP/1.1\r\n\r\n", S::complete},
      {"control byte in method", "G\x01T / HTTP/1.1\r\n\r\n", S::malformed},
      {"separator in method", "GE(T / HTTP/1.1\r\n\r\n", S::malformed},
      {"empty method", " / HTTP/1.1\r\n\r\n", S::malformed},
      {"line starts with CRLF", "\r\nGET / HTTP/1.1\r\n\r\n", S::malformed},
      {"two spaces after method", "GET  / HTTP/1.1\r\n\r\n", S::malformed},
      {"empty target", "GET  HTTP/1.1\r\n\r\n", S::malformed},
      {"NUL in target", "GET /a" + nul + "b HTTP/1.1\r\n\r\n", S::malformed},
      {"DEL in target", "GET /a\x7f HTTP/1.1\r\n\r\n", S::malformed},
      {"tab in target", "GET /a\tb HTTP/1.1\r\n\r\n", S::malformed},
      {"CR in target", "GET /a\rb HTTP/1.1\r\n\r\n", S::malformed},
      {"raw UTF-8 in target", "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", S::complete},
      {"no version", "GET /\r\n\r\n", S::malformed},
      {"space after version", "GET / HTTP/1.1 \r\n\r\n", S::malformed},
      {"bare CR after version", "GET / HTTP/1.1\rHost: a\r\n\r\n", S::malformed},
      // versions
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", S::complete},
      {"HTTP/1.9", "GET / HTTP/1.9\r\n\r\n", S::complete},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", S::malformed},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", S::malformed},
      {"two minor digits", "GET / HTTP/1.10\r\n\r\n", S::malformed},
      {"no minor digit", "GET / HTTP/1.\r\n\r\n", S::malformed},
      {"letter as minor", "GET / HTTP/1.x\r\n\r\n", S::malformed},
      {"lower-case name", "GET / http/1.1\r\n\r\n", S::malformed},
      {"major only", "GET / HTTP/1\r\n\r\n", S::malformed},
      // header lines
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", S::malformed},
      {"empty name", "GET / HTTP/1.1\r\n: a\r\n\r\n", S::malformed},
      {"quote in name", "GET / HTTP/1.1\r\nHo\"st: a\r\n\r\n", S::malformed},
      {"NUL in name", "GET / HTTP/1.1\r\nHo" + nul + "st: a\r\n\r\n", S::malformed},
      {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", S::malformed},
      {"NUL in value", "GET / HTTP/1.1\r\nA: b" + nul + "c\r\n\r\n", S::malformed},
      {"bare CR in value", "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", S::malformed},
      {"control byte in value", "GET / HTTP/1.1\r\nA: b\x01\r\n\r\n", S::malformed},
      {"DEL in value", "GET / HTTP/1.1\r\nA: b\x7f\r\n\r\n", S::malformed},
      {"bare CR ends the head", "GET / HTTP/1.1\r\nA: b\r\n\r\r\n", S::malformed},
      {"tab and obs-text in value", "GET / HTTP/1.1\r\nA: b\tc\x80\xff\r\n\r\n", S::complete},
      {"bare LF line ends", "GET / HTTP/1.1\nA: b\n\n", S::complete},
      {"mixed line ends", "GET / HTTP/1.1\r\nA: b\n\r\n", S::complete},
      // header count: 99 lines are served, the 100th refuses the request
      {"99 header lines", "GET / HTTP/1.1\r\n" + headers_text(99) + "\r\n", S::complete},
      {"100 header lines", "GET / HTTP/1.1\r\n" + headers_text(100) + "\r\n", S::too_many_headers},
      {"100th line still arriving", "GET / HTTP/1.1\r\n" + headers_text(99) + "X",
       S::too_many_headers},
      {"99 lines, end still arriving", "GET / HTTP/1.1\r\n" + headers_text(99) + "\r",
       S::incomplete},
  };
  GuardedInput guard;
  // A failed row does not stop the loop, so one run reports each row that disagrees.
  for (const StatusCase& c : cases) {
    const Parsed p = parse(guard, c.input);
    EXPECT_EQ(p.result.status, c.expected) << c.label << ": got " << status_name(p.result.status)
                                           << ", want " << status_name(c.expected);
  }
}

TEST(RequestParser, NinetyNineHeaderSlotsAreFilled) {
  GuardedInput guard;
  // The joined string is a temporary that is gone after this statement. The views read below stay
  // good because the helper parsed a copy in guarded memory.
  const Parsed p = parse(guard, "GET / HTTP/1.1\r\n" + headers_text(99) + "\r\n");
  ASSERT_EQ(p.result.status, ParseStatus::complete);
  // Ties the constant to the count in the status table: 99 lines fill the slots exactly, and index
  // 98 is the last of them.
  ASSERT_EQ(p.request.num_headers, kMaxHeaderSlots);
  EXPECT_EQ(p.request.headers[98].name, "H98");
  EXPECT_EQ(p.request.headers[98].value, "v");
}

TEST(RequestParser, ValuesAreTrimmedOfSpacesAndTabs) {
  struct Case {
    std::string line;
    std::string_view value;
  };
  // Whitespace is taken off both ends only, so "a b\tc" keeps its space and tab, and a value of
  // nothing but blanks becomes empty.
  const std::vector<Case> cases = {
      {"A:v", "v"}, {"A: v", "v"},  {"A:\t \tv \t ", "v"}, {"A:  a b\tc  ", "a b\tc"},
      {"A:", ""},   {"A: \t ", ""},
  };
  GuardedInput guard;
  for (const Case& c : cases) {
    const Parsed p = parse(guard, "GET / HTTP/1.1\r\n" + c.line + "\r\n\r\n");
    ASSERT_EQ(p.result.status, ParseStatus::complete) << c.line;
    ASSERT_EQ(p.request.num_headers, 1u) << c.line;
    EXPECT_EQ(p.request.headers[0].name, "A") << c.line;
    EXPECT_EQ(p.request.headers[0].value, c.value) << '"' << c.line << '"';
  }
}

// A line starting with SP or HTAB is handed on as a slot with an empty name
// (the connection refuses such a request).
TEST(RequestParser, ObsoleteFoldGivesSlotWithEmptyName) {
  GuardedInput guard;
  // The first header line is already a fold, with no field before it to continue, and still gets a
  // slot. Folded text is not joined to the field above it: the three lines give three slots.
  const Parsed p = parse(guard, "GET / HTTP/1.1\r\n\tfirst\r\nA: b\r\n   more  \r\n\r\n");
  ASSERT_EQ(p.result.status, ParseStatus::complete);
  ASSERT_EQ(p.request.num_headers, 3u);
  EXPECT_EQ(p.request.headers[0].name, "");
  EXPECT_EQ(p.request.headers[0].value, "first");
  EXPECT_EQ(p.request.headers[1].name, "A");
  EXPECT_EQ(p.request.headers[2].name, "");
  EXPECT_EQ(p.request.headers[2].value, "more");
}

TEST(RequestParser, RefusedResultsLeaveNoStaleHeaders) {
  GuardedInput guard;
  // One request object serves both parses, unlike in the helper, because the test is about what
  // the first call leaves behind.
  ParsedRequest request;
  ASSERT_EQ(parse_request(guard.place("GET / HTTP/1.1\r\nA: b\r\n\r\n"), request).status,
            ParseStatus::complete);
  ASSERT_EQ(request.num_headers, 1u);
  // The request line is whole but no header line has come, so the count must fall from 1 to 0 even
  // though the result is not complete.
  EXPECT_EQ(parse_request(guard.place("GET / HTTP/1.1\r\n"), request).status,
            ParseStatus::incomplete);
  EXPECT_EQ(request.num_headers, 0u);
}

// What a parse resumed as `text` arrives in pieces of `piece` bytes says at
// its end. Each time the bytes so far are given from guarded memory, at
// another address.
ParseStatus scanned(std::string_view text, std::size_t piece) {
  // Static, so the pages are mapped once for the many thousands of calls. It is separate from the
  // callers' own guard, whose contents are left alone.
  static GuardedInput guard;
  HeadCursor cursor;
  // For an empty text the loop does not run, and this value is the answer, the same as the whole
  // parse gives for no bytes.
  ParseStatus status = ParseStatus::incomplete;
  // Each step passes all bytes so far, not just the new piece: ten bytes in pieces of seven are
  // given as seven and then ten, since substr stops at the end. The piece must not be zero, or the
  // loop would not advance. As the text is aligned to its end, its start moves with each step, so
  // the cursor cannot rely on addresses.
  for (std::size_t at = 0; at < text.size(); at += piece)
    status = resume_parse(guard.place(text.substr(0, at + piece)), cursor);
  // The returned status and the one kept in the cursor must be the same, as callers may read
  // either.
  EXPECT_EQ(status, cursor.status);
  return status;
}

// Heads valid and invalid in every part, ended and unended.
std::vector<std::string> scanner_corpus() {
  const std::string nul(1, '\0');
  // The row with an explicit count of 11 contains zero bytes, and without the count it would be
  // cut at the first of them.
  return {
      "GET /path?q=1 HTTP/1.1\r\nHost: a\r\nX-Y:  v \r\n\r\nbody",
      "GET / HTTP/1.1\nHost: a\n\n",
      "OPTIONS * HTTP/1.9\r\n\r\n",
      "GET / HTTP/1.1\r\nA: b\r\n  folded\r\n\tmore\r\n\r\n",
      "GET /caf\xc3\xa9 HTTP/1.0\r\nA: b\tc\x80\xff\r\nB:\r\n\r\n",
      "get / HTTP/1.1\r\nA: b\n\r\n",
      "G\x01T / HTTP/1.1\r\n\r\n",
      " / HTTP/1.1\r\n\r\n",
      "\r\nGET / HTTP/1.1\r\n\r\n",
      "GET  / HTTP/1.1\r\n\r\n",
      "GET /a" + nul + "b HTTP/1.1\r\n\r\n",
      "GET /a\rb HTTP/1.1\r\n\r\n",
      "GET /\r\n\r\n",
      "GET / HTTP/1.1 \r\n\r\n",
      "GET / HTTP/1.1\rHost: a\r\n\r\n",
      "GET / HTTP/2.0\r\n\r\n",
      "GET / HTTP/1.10\r\n\r\n",
      "GET / http/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost : a\r\n\r\n",
      "GET / HTTP/1.1\r\n: a\r\n\r\n",
      "GET / HTTP/1.1\r\nHost\r\n\r\n",
      "GET / HTTP/1.1\r\nA: b" + nul + "c\r\n\r\n",
      "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n",
      "GET / HTTP/1.1\r\nA: b\x7f\r\n\r\n",
      "GET / HTTP/1.1\r\nA: b\r\n\r\r\n",
      "GET / HTTP/1.1\r\n" + headers_text(99) + "\r\n",
      "GET / HTTP/1.1\r\n" + headers_text(100) + "\r\n",
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
      "SSH-2.0-OpenSSH_9.2p1\r\n",
  };
}

// For every prefix of every head, taken whole, a byte at a time or in
// pieces of seven, the resumed parse says what the whole parse says of that
// prefix.
TEST(ResumedParse, AgreesWithTheWholeParseOnEveryPrefix) {
  GuardedInput guard;
  for (const std::string& text : scanner_corpus()) {
    // Goes up to and including the full length, so the finished head is compared as well as each
    // cut of it.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      const std::string_view prefix = std::string_view(text).substr(0, cut);
      const ParseStatus parser = parse(guard, prefix).result.status;
      // One more than the text's size is larger than any prefix, so that piece delivers the prefix
      // in a single call, and it is never zero.
      for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, text.size() + 1}) {
        const ParseStatus scanner = scanned(prefix, piece);
        // Stops at the first disagreement, as the longer prefixes of the same head would probably
        // repeat it.
        ASSERT_EQ(scanner, parser)
            << "cut " << cut << " in pieces of " << piece << " of \"" << text << "\": scanner "
            << status_name(scanner) << ", parser " << status_name(parser);
      }
    }
  }
}

// Random changes of valid heads, drawn from the bytes that matter to the
// grammar, cut at random: the resumed and the whole parse never disagree.
TEST(ResumedParse, AgreesWithTheWholeParseOnMutatedHeads) {
  // The count of 21 covers the literal, and the NUL is added on its own, for 22 bytes in all. The
  // letter T and the space occur twice, so they are drawn twice as often as the others.
  const std::string alphabet =
      std::string("GET /HTP1.0:aZ \t\r\n\x7f\x80\x01", 21) + std::string(1, '\0');
  const std::vector<std::string> seeds = {
      "GET /a?b=c HTTP/1.1\r\nHost: x\r\nA:  b \r\n\r\n",
      "POST / HTTP/1.0\nContent-Length: 0\n\n",
      "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n",
  };
  // A fixed seed, with plain remainders in place of library distributions, gives the same trials
  // on each run, so a reported trial number can be reproduced.
  std::mt19937 random(20240611);
  GuardedInput guard;
  for (int trial = 0; trial < 20000; ++trial) {
    std::string text = seeds[random() % seeds.size()];
    // One to three changes are made. The seeds are far longer than three bytes, so erasing cannot
    // empty the text and the remainder by its size below stays defined.
    for (int changes = 1 + static_cast<int>(random() % 3); changes > 0; --changes) {
      const std::size_t at = random() % text.size();
      const char byte = alphabet[random() % alphabet.size()];
      // Replaces, inserts or removes one byte; the last two shift what follows, so a token can
      // grow, shrink or run into the next.
      switch (random() % 3) {
        case 0: text[at] = byte; break;
        case 1: text.insert(at, 1, byte); break;
        default: text.erase(at, 1); break;
      }
    }
    // The new length lies between zero and the present size, so this only cuts and does not pad
    // with NULs.
    text.resize(random() % (text.size() + 1));
    const ParseStatus parser = parse(guard, text).result.status;
    ASSERT_EQ(scanned(text, 1), parser) << "trial " << trial << ": \"" << text << "\"";
    // A second resumed parse with pieces of one to nine bytes puts the stops in other places than
    // the byte-at-a-time run.
    ASSERT_EQ(scanned(text, 1 + random() % 9), parser)
        << "trial " << trial << ": \"" << text << "\"";
  }
}

// A decision stands: bytes after it are not read, until the cursor starts
// afresh.
TEST(ResumedParse, DecisionStandsUntilReset) {
  HeadCursor cursor;
  std::string head = "GET / HTTP/1.1\r\nHo";
  EXPECT_EQ(resume_parse(head, cursor), ParseStatus::incomplete);
  // Together with the bytes before, this makes "Host : x". The space before the colon decides the
  // matter before the line has ended.
  head += "st : x";
  EXPECT_EQ(resume_parse(head, cursor), ParseStatus::malformed);
  // These bytes would end the head, but they cannot turn a refusal back into anything else.
  head += "\r\n\r\n";
  EXPECT_EQ(resume_parse(head, cursor), ParseStatus::malformed);
  // Assigning an empty cursor is the reset. It has to come before another head is read, since the
  // old decision would otherwise be returned for it.
  cursor = {};
  EXPECT_EQ(cursor.status, ParseStatus::incomplete);
  // The head is complete at its blank line, so the bytes after it have no part in the result.
  EXPECT_EQ(resume_parse("GET / HTTP/1.1\r\n\r\nGARBAGE", cursor), ParseStatus::complete);
  // Read afresh, this text would be malformed for its space before the colon; the cursor still
  // answers with its earlier decision.
  EXPECT_EQ(resume_parse("GET / HTTP/1.1\r\nHost : x", cursor), ParseStatus::complete);
}

struct FramingCase {
  const char* label;
  std::string headers;  // header lines, each ended by CRLF
  BodyFraming kind;
  // Compared only in rows whose kind is a content length; the other rows carry 0 to fill the
  // place.
  std::size_t length;
  // The default lets most rows leave the version out; those about HTTP/1.0 name it last.
  std::string version = "HTTP/1.1";
};

TEST(RequestParser, BodyFramingTable) {
  using B = BodyFraming;
  constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();
  // The rows past size_t show why repeats are compared as text: both numbers saturate to the same
  // largest value, so comparing numbers would accept two lengths that differ in their last digit.
  // Likewise "007" and "7" are one number but two texts.
  const std::vector<FramingCase> cases = {
      {"no framing headers", "Host: a\r\n", B::none, 0},
      {"zero", "Content-Length: 0\r\n", B::content_length, 0},
      {"ten", "Content-Length: 10\r\n", B::content_length, 10},
      {"name in any case", "content-LENGTH: 3\r\n", B::content_length, 3},
      {"leading zeros", "Content-Length: 007\r\n", B::content_length, 7},
      {"surrounding spaces are not part of the value", "Content-Length:  4  \r\n",
       B::content_length, 4},
      {"repeated, same value", "Content-Length: 5\r\nContent-Length: 5\r\n", B::content_length, 5},
      {"overflow saturates", "Content-Length: 99999999999999999999999999\r\n", B::content_length,
       kHuge},
      {"repeated, different values", "Content-Length: 5\r\nContent-Length: 6\r\n", B::invalid, 0},
      // Repeats stand only as the same text (RFC 9112, section 6.3, rule 5,
      // read strictly): one number spelt two ways is refused.
      {"repeated, the same number spelt otherwise", "Content-Length: 5\r\nContent-Length: 05\r\n",
       B::invalid, 0},
      {"repeated, zeros only one of them has", "Content-Length: 007\r\nContent-Length: 7\r\n",
       B::invalid, 0},
      {"repeated, the same leading zeros", "Content-Length: 007\r\ncontent-length:  007\r\n",
       B::content_length, 7},
      {"three lines, the last spelt otherwise",
       "Content-Length: 5\r\nContent-Length: 5\r\nContent-Length: 0005\r\n", B::invalid, 0},
      {"repeated past size_t, in other digits",
       "Content-Length: 99999999999999999999999\r\nContent-Length: 99999999999999999999998\r\n",
       B::invalid, 0},
      {"repeated past size_t, the same digits",
       "Content-Length: 99999999999999999999999\r\nContent-Length: 99999999999999999999999\r\n",
       B::content_length, kHuge},
      {"list of equal values", "Content-Length: 5, 5\r\n", B::invalid, 0},
      {"list without space", "Content-Length: 5,5\r\n", B::invalid, 0},
      {"empty", "Content-Length:\r\n", B::invalid, 0},
      {"plus sign", "Content-Length: +5\r\n", B::invalid, 0},
      {"minus sign", "Content-Length: -5\r\n", B::invalid, 0},
      {"inner space", "Content-Length: 5 5\r\n", B::invalid, 0},
      {"hexadecimal", "Content-Length: 0x10\r\n", B::invalid, 0},
      {"letters", "Content-Length: abc\r\n", B::invalid, 0},
      {"chunked alone", "Transfer-Encoding: chunked\r\n", B::chunked, 0},
      {"chunked, any case and spaces", "TRANSFER-ENCODING:  Chunked \r\n", B::chunked, 0},
      {"a coding under chunked", "Transfer-Encoding: gzip, chunked\r\n", B::transfer_encoding, 0},
      {"codings on two lines", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       B::transfer_encoding, 0},
      {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", B::invalid, 0},
      {"no chunked", "Transfer-Encoding: gzip\r\n", B::invalid, 0},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", B::invalid,
       0},
      {"an empty coding", "Transfer-Encoding: gzip,,chunked\r\n", B::invalid, 0},
      {"empty transfer-encoding", "Transfer-Encoding:\r\n", B::invalid, 0},
      {"length then transfer-encoding", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
       B::invalid, 0},
      {"transfer-encoding then length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
       B::invalid, 0},
      {"transfer-encoding in HTTP/1.0", "Transfer-Encoding: chunked\r\n", B::invalid, 0,
       "HTTP/1.0"},
      {"length in HTTP/1.0", "Content-Length: 2\r\n", B::content_length, 2, "HTTP/1.0"},
  };
  GuardedInput guard;
  for (const FramingCase& c : cases) {
    const Parsed p = parse(guard, "POST /p " + c.version + "\r\n" + c.headers + "\r\n");
    // Also required of rows whose framing is invalid: the parser accepts such a head, and refusing
    // it is left to the framing step.
    ASSERT_EQ(p.result.status, ParseStatus::complete) << c.label;
    // Must come before the next row is parsed, as the request's slots point into the guarded pages
    // that the next row overwrites.
    const Framing f = body_framing(p.request);
    EXPECT_EQ(static_cast<int>(f.kind), static_cast<int>(c.kind)) << c.label;
    if (c.kind == B::content_length) {
      EXPECT_EQ(f.content_length, c.length) << c.label;
    }
  }
}

}  // namespace
}  // namespace lirn::http1

namespace lirn::http1 {
namespace {

// The rules for the fields a head is acted on by, stated plainly over the
// parsed lines: what the parser's noted fields must agree with.
struct FieldsByRule {
  // Counts each Host line, while the slot below keeps the first one, so a repeated Host can be
  // told from a single one.
  std::size_t hosts = 0;
  SlotIndex host = kNoSlot;
  SlotIndex connection = kNoSlot;
  SlotIndex upgrade = kNoSlot;
  SlotIndex content_type = kNoSlot;
  bool fold = false;
  Expectation expectation = Expectation::none;
  BodyFraming framing = BodyFraming::none;
  // Stays 0 unless the framing is a content length, and the comparison with the parser relies on
  // that.
  std::size_t content_length = 0;
};

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast through unsigned char is needed because tolower is undefined for negative values
  // other than EOF, which bytes of 0x80 and above can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  // A text of blanks only must leave here; past this point a non-blank byte exists, so the search
  // from the end finds one too.
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

// One pass notes the first slot of each field and gathers the length and coding texts. Framing is
// settled after the pass, because it depends on all those lines together and not on which came
// first.
FieldsByRule fields_by_rule(const ParsedRequest& request) {
  FieldsByRule out;
  std::vector<std::string> lengths;
  std::vector<std::string> codings;
  bool transfer_encoding = false;
  bool expect_other = false;
  bool expect_continue = false;
  for (std::size_t i = 0; i < request.num_headers; ++i) {
    const std::string name = lower(request.headers[i].name);
    const std::string_view value = request.headers[i].value;
    // Sets the slot only while it is still unset, so later lines of the same name do not move it.
    const auto first = [&](SlotIndex& at) {
      if (at == kNoSlot) at = static_cast<SlotIndex>(i);
    };
    if (name.empty()) out.fold = true;
    if (name == "host") {
      ++out.hosts;
      first(out.host);
    }
    if (name == "connection") first(out.connection);
    if (name == "upgrade") first(out.upgrade);
    if (name == "content-type") first(out.content_type);
    // HTTP/1.0 requests have their Expect lines ignored. Otherwise each line raises one of two
    // flags, and the unmet one wins below, so "100-continue" next to "something" comes out as
    // unmet.
    if (name == "expect" && request.minor_version != 0) {
      (lower(value) == "100-continue" ? expect_continue : expect_other) = true;
    }
    if (name == "content-length") lengths.emplace_back(value);
    if (name == "transfer-encoding") {
      transfer_encoding = true;
      // Splits the value at commas, and codings from several lines go into one list. ",chunked"
      // gives an empty coding and "chunked".
      std::size_t from = 0;
      for (std::size_t comma; (comma = value.find(',', from)) != std::string_view::npos;
           from = comma + 1) {
        codings.push_back(lower(trimmed(value.substr(from, comma - from))));
      }
      // The piece after the last comma is added even when empty, so a line without any value still
      // gives one coding. The list is therefore never empty once the flag is set, and the index of
      // its last element below cannot wrap.
      codings.push_back(lower(trimmed(value.substr(from))));
    }
  }
  out.expectation = expect_other      ? Expectation::unmet
                    : expect_continue ? Expectation::continue_100
                                      : Expectation::none;
  // Content-Length: digits only (a number past size_t counts as its largest
  // value); repeated, the same text, not just the same number.
  bool length_ok = true;
  // An optional, because a stated length of 0 and no length at all lead to different framings.
  std::optional<std::size_t> length;
  for (const std::string& text : lengths) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text != lengths.front()) {
      length_ok = false;
      break;
    }
    // Drops leading zeros, so "005" becomes "5". For zeros alone the search finds nothing, the
    // minimum picks the text's size and the result is empty, which is read as 0 below.
    const std::string digits = text.substr(std::min(text.find_first_not_of('0'), text.size()));
    const std::string max = std::to_string(std::numeric_limits<std::size_t>::max());
    // Overflow is judged on the digits before converting, since stoull throws for numbers out of
    // its range. More digits than the maximum means larger; with equally many, comparing the
    // strings orders them as numbers.
    const std::size_t value =
        digits.size() > max.size() || (digits.size() == max.size() && digits > max)
            ? std::numeric_limits<std::size_t>::max()
            : (digits.empty() ? 0 : std::stoull(digits));
    length = value;
  }
  const auto chunked_at = [&](std::size_t i) { return codings[i] == "chunked"; };
  bool chunked_early = false;
  // Looks at all codings but the last. Writing the bound as i + 1 keeps it right for an empty
  // list, where size() - 1 would wrap around.
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) chunked_early |= chunked_at(i);
  const bool empty_coding = std::find(codings.begin(), codings.end(), "") != codings.end();
  if (!length_ok) {
    out.framing = BodyFraming::invalid;
  } else if (transfer_encoding) {
    // A transfer coding stands only without a length, in a version above HTTP/1.0, with no empty
    // coding, and with chunked last and nowhere else.
    if (length || request.minor_version == 0 || empty_coding || !chunked_at(codings.size() - 1) ||
        chunked_early) {
      out.framing = BodyFraming::invalid;
    } else {
      // One coding must be chunked itself. "gzip, chunked" makes two, as do the same codings on
      // two lines, and gets the other kind.
      out.framing = codings.size() > 1 ? BodyFraming::transfer_encoding : BodyFraming::chunked;
    }
  } else if (length) {
    out.framing = BodyFraming::content_length;
    out.content_length = *length;
  }
  return out;
}

// Heads put together at random from lines that name the noted fields in
// every way the rules tell apart, and lines that only look like them.
TEST(HeadFields, AgreeWithTheRulesOverManyHeads) {
  // Several harmless names are as long as a noted one: Accept-Charset and Content-Length have 14
  // letters and signs, If-Modified-Since and Transfer-Encoding 17, User-Agent and Connection 10. A
  // match on length alone would show up here.
  const std::vector<std::string> lines = {
      "Host: a",
      "host:  b c ",
      "HOST:",
      "Hos: a",
      "Connection: close",
      "connection: Keep-Alive",
      "Connection: close, keep-alive",
      "Connectiox: keep-alive",
      "Upgrade: websocket",
      "content-TYPE: text/plain",
      "Content-Length: 5",
      "content-length:  5 ",
      "Content-Length: 6",
      "Content-Length: 005",
      "Content-Length: 5, 5",
      "Content-Length:",
      "Content-Length: -5",
      "Content-Length: 99999999999999999999999",
      "Content-Length: 99999999999999999999998",
      "Transfer-Encoding: chunked",
      "Transfer-Encoding: gzip, chunked",
      "transfer-encoding: chunked, gzip",
      "Transfer-Encoding: ,chunked",
      "Transfer-Encoding: CHUNKED \t",
      "Transfer-Encoding:",
      "Transfer-Encoding: gzip",
      "Expect: 100-continue",
      "expect: 100-Continue",
      "Expect: something",
      " folded",
      "\tfolded too",
      "Accept-Charset: utf-8",
      "If-Modified-Since: x",
      "User-Agent: u",
      "Cookie: c",
      "Accept: */*",
      "X: y",
  };
  std::mt19937 random(20251221);
  GuardedInput guard;
  for (int trial = 0; trial < 20000; ++trial) {
    // Every third head is HTTP/1.0, where Expect is ignored and a transfer coding is invalid.
    std::string head = trial % 3 == 0 ? "POST / HTTP/1.0\r\n" : "POST / HTTP/1.1\r\n";
    // Draws zero to six lines, with repeats possible, so duplicates and conflicting fields come
    // about by chance.
    for (std::size_t n = random() % 7; n > 0; --n) head += lines[random() % lines.size()] + "\r\n";
    head += "\r\n";
    const Parsed p = parse(guard, head);
    ASSERT_EQ(p.result.status, ParseStatus::complete) << head;
    // The expected fields come from the parsed slots, not from the text, so this compares how
    // fields are noted and trusts the slots as given.
    const FieldsByRule want = fields_by_rule(p.request);
    const HeadFields& got = p.request.fields;
    EXPECT_EQ(got.hosts, want.hosts) << head;
    EXPECT_EQ(got.host, want.host) << head;
    EXPECT_EQ(got.connection, want.connection) << head;
    EXPECT_EQ(got.upgrade, want.upgrade) << head;
    EXPECT_EQ(got.content_type, want.content_type) << head;
    EXPECT_EQ(got.fold, want.fold) << head;
    EXPECT_EQ(static_cast<int>(got.expectation), static_cast<int>(want.expectation)) << head;
    const Framing framing = body_framing(p.request);
    EXPECT_EQ(static_cast<int>(framing.kind), static_cast<int>(want.framing)) << head;
    // Compared for each kind, so the length must be 0 wherever the framing is not a content
    // length.
    EXPECT_EQ(framing.content_length, want.content_length) << head;

    // Noted again from the slots alone, the fields are the same.
    ParsedRequest again = p.request;
    // The copy brings the noted fields along; they are cleared so that the comparison cannot
    // succeed on the old values.
    again.fields = {};
    note_fields(again);
    EXPECT_EQ(again.fields.connection, got.connection) << head;
    EXPECT_EQ(static_cast<int>(body_framing(again).kind), static_cast<int>(framing.kind)) << head;
    // The checks above go on after a failure to show all differences for one head; this then ends
    // the test before thousands more trials add theirs.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace lirn::http1

namespace lirn::http1 {
namespace {

// A resumed parse goes on from where it stopped: bytes read before, but for
// the few of a version or a line end that was cut off (at most nine), are
// not read again, so a head that trickles in costs linear time. Spoilt
// after a cut, they do not change the answer.
TEST(ResumedParse, ReadsEarlierBytesOnlyOnce) {
  // The last two heads are malformed, so a parse that goes on after a cut must also reach a
  // refusal, not just completion.
  const std::vector<std::string> heads = {
      "GET /path?q=1 HTTP/1.1\r\nHost: a\r\nX-Y:  v \r\n\r\n",
      "POST /a/very/long/target/of/many/words HTTP/1.0\nContent-Length: 0\n\n",
      "GET / HTTP/1.1\r\nA: b\r\n  folded\r\n\tmore\r\n\r\n",
      "GET / HTTP/1.1\r\nA: b\r\n\r\r\n",
      "GET / HTTP/1.1\r\nHost : a\r\n\r\n",
  };
  // "HTTP/1.1" and a CR come to nine bytes.
  constexpr std::size_t kReadAgain = 9;
  GuardedInput guard;
  for (const std::string& head : heads) {
    const ParseStatus whole = parse(guard, head).result.status;
    for (std::size_t cut = 1; cut < head.size(); ++cut) {
      HeadCursor cursor;
      // A cut at which the cursor has already decided proves nothing, as the decision would be
      // returned without reading on.
      if (resume_parse(guard.place(head.substr(0, cut)), cursor) != ParseStatus::incomplete)
        continue;
      std::string spoilt = head;
      // With a cut at 20, bytes 0 to 10 are spoilt and the nine from 11 to 19 are kept; a cut of
      // nine or less spoils none. The byte used is refused in methods, targets, names and values,
      // so reading it again in a valid head would change the answer.
      for (std::size_t i = 0; i + kReadAgain < cut; ++i) spoilt[i] = '\x01';
      EXPECT_EQ(resume_parse(guard.place(spoilt), cursor), whole) << "cut " << cut << ": " << head;
    }
  }
}

}  // namespace
}  // namespace lirn::http1
