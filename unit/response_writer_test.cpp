/*
 * Runs hand-built contexts and responses through the answer writer and compares the bytes, and
 * whether the connection is to close, with fixed expectations. Many checks are tables: a loop
 * builds a Context, lets the case alter it, writes into a ResponseBuffer over a local region and
 * reads the queue back with pending_copy(). Whole answers go through send_picoev_response(); heads
 * and chunks are also written step by step with write_head(), write_chunk() and
 * write_last_chunk(), after which the test itself calls send() to end the answer. Expected texts
 * are spelled out in full, so a change in header order, letter case or spacing fails here.
 */
#include "lirn/server/response_writer.h"

#include "lirn/server/checked_lines.h"

#include <gtest/gtest.h>

#include <sys/uio.h>

#include <array>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace lirn {
namespace {

// Holds copies, so a result stays valid after the buffer and region local to write() are gone.
struct Written {
  std::string bytes;
  bool closes;
};

// Writes one answer with a default PicoevConfig and also checks the returned count against the
// bytes queued, so each test that uses this helper covers the return value too. The Response is
// taken by const reference, so its body cannot be moved out here; the moving path has its own test
// further down.
Written write(const Context& ctx, const Response& resp, bool keep_alive) {
  std::vector<char> region(65536);
  http1::ResponseBuffer res(region.data(), region.size());
  const int sent = send_picoev_response(res, ctx, resp, keep_alive, PicoevConfig{});
  Written out{res.pending_copy(), res.close_requested()};
  EXPECT_EQ(sent, static_cast<int>(out.bytes.size()));
  return out;
}

// The two lines a kept connection gets under a default PicoevConfig. A change of the default
// timeout or request limit shows up here first. It is a plain pointer, so an expectation has to
// start from a std::string before this can be joined with +.
constexpr const char* kKeepAlive =
    "Connection: keep-alive\r\nKeep-Alive: timeout=30, max=10000\r\n";

// Each case compares the complete answer, which also fixes the order: status line, the context's
// headers, Content-Type, the connection lines, the framing line, a blank line and the body.
TEST(ResponseWriter, WritesExactBytes) {
  struct Case {
    const char* name;
    std::function<void(Context&)> setup;  // runs before and after the builder
    // Builds the Response from the same context that setup has altered, so a case can set the
    // context's status and the Response's own status_code apart from each other.
    std::function<Response(Context&)> respond;
    bool keep_alive;
    std::string expected;
  };
  // The common builder: its two-byte body is why so many expectations say "Content-Length: 2".
  // Cases that use it differ through setup and keep_alive alone.
  const auto text_ok = [](Context& c) { return c.text("OK"); };
  // Two kinds of refusal appear below. An unsuitable header costs just that line, and the rest of
  // the answer is written as usual. An interim status, 101 or 199, replaces the whole answer with
  // a bare 500 that has no Content-Type, no connection lines and no body.
  const Case cases[] = {
      {"plain text answer", [](Context&) {}, text_ok, true,
       std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n") + kKeepAlive +
           "Content-Length: 2\r\n\r\nOK"},
      {"context status wins over the Response's", [](Context& c) { c.status(201); },
       [](Context& c) {
         // Both statuses are set and differ: the context says 201 and the Response 500, and 201 is
         // written. The Response's code counts when the context's is 0, as the next case shows.
         Response r = c.text("x");
         r.status_code = 500;
         return r;
       },
       true,
       std::string("HTTP/1.1 201 Created\r\nContent-Type: text/plain; charset=utf-8\r\n") +
           kKeepAlive + "Content-Length: 1\r\n\r\nx"},
      {"context status 0 defers to the Response", [](Context& c) { c.status(0); },
       [](Context& c) {
         // The empty body still gets "Content-Length: 0"; without a length the client could not
         // tell where the answer ends on a connection that is kept.
         Response r = c.text("");
         r.status_code = 404;
         return r;
       },
       true,
       std::string("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n") +
           kKeepAlive + "Content-Length: 0\r\n\r\n"},
      {"unknown code", [](Context& c) { c.status(418); }, text_ok, true,
       std::string("HTTP/1.1 418 Unknown\r\nContent-Type: text/plain; charset=utf-8\r\n") +
           kKeepAlive + "Content-Length: 2\r\n\r\nOK"},
      {"content-length from the context is never written",
       [](Context& c) { c.headers.set("CoNtEnT-LeNgTh", "999"); }, text_ok, true,
       std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n") + kKeepAlive +
           "Content-Length: 2\r\n\r\nOK"},
      {"context content type replaces the Response's",
       [](Context& c) { c.headers.set("CONTENT-TYPE", "image/png"); }, text_ok, true,
       std::string("HTTP/1.1 200 OK\r\nCONTENT-TYPE: image/png\r\n") + kKeepAlive +
           "Content-Length: 2\r\n\r\nOK"},
      {"context connection header suppresses both lines",
       [](Context& c) { c.headers.set("connection", "upgrade"); }, text_ok, false,
       "HTTP/1.1 200 OK\r\nconnection: upgrade\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 2\r\n\r\nOK"},
      {"handler Keep-Alive plus the writer's",
       [](Context& c) { c.headers.set("Keep-Alive", "timeout=5"); }, text_ok, true,
       std::string("HTTP/1.1 200 OK\r\nKeep-Alive: timeout=5\r\nContent-Type: text/plain; "
                   "charset=utf-8\r\n") +
           kKeepAlive + "Content-Length: 2\r\n\r\nOK"},
      {"close", [](Context&) {}, text_ok, false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
       "Content-Length: 2\r\n\r\nOK"},
      {"headers in first-set order with later values",
       [](Context& c) {
         // Setting B a second time replaces its value but keeps its place, so "B: 3" comes before
         // "A: 2" although A was set earlier than the value 3.
         c.headers.set("B", "1");
         c.headers.set("A", "2");
         c.headers.set("B", "3");
       },
       text_ok, true,
       std::string(
           "HTTP/1.1 200 OK\r\nB: 3\r\nA: 2\r\nContent-Type: text/plain; charset=utf-8\r\n") +
           kKeepAlive + "Content-Length: 2\r\n\r\nOK"},
      {"lower-case content type in the Response", [](Context&) {},
       [](Context&) {
         // Built without the context's text(), so the only content type is the one in the
         // Response's header. It is found under its lower-case name and written as "Content-Type",
         // whereas a name set on the context keeps the spelling the handler gave it.
         Response r;
         r.header.add_custom("content-type", "application/xml");
         r.body = "<a/>";
         return r;
       },
       true,
       std::string("HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\n") + kKeepAlive +
           "Content-Length: 4\r\n\r\n<a/>"},
      {"no content type at all gets the default", [](Context&) {},
       [](Context&) { return Response{}; }, true,
       std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n") + kKeepAlive +
           "Content-Length: 0\r\n\r\n"},
      {"header names that are not tokens and values with CR, LF or NUL are not written",
       [](Context& c) {
         // A space is not allowed in a header name, so the entry is left out whole rather than
         // repaired.
         c.headers.set("Bad Name", "x");
         // Written as it stands, this value would end its own line and start a Set-Cookie line of
         // its own in the head.
         c.headers.set("X-Split", "a\r\nSet-Cookie: evil=1");
         c.headers.set("X-Lf", "a\nb");
         // The length 3 is needed: built from the literal alone, the string would stop at the NUL
         // and hold just "a", which is a value that may be written.
         c.headers.set("X-Nul", std::string("a\0b", 3));
         // Comes after the refused entries to show that leaving them out does not stop the walk
         // through the headers.
         c.headers.set("X-Fine", "ok");
       },
       text_ok, true,
       std::string("HTTP/1.1 200 OK\r\nX-Fine: ok\r\nContent-Type: text/plain; charset=utf-8\r\n") +
           kKeepAlive + "Content-Length: 2\r\n\r\nOK"},
      {"repeated names are all written, in order, each by the same rules",
       [](Context& c) {
         // add() keeps earlier entries of the same name, where set() replaces them. Three cookies
         // are added and two come out, with X-Other still between them, so the lines are neither
         // grouped by name nor merged.
         c.headers.add("Set-Cookie", "a=1; Path=/");
         c.headers.add("X-Other", "o");
         // Dropped for its line break. The check is per entry, so the cookies before and after it
         // under the same name are still written.
         c.headers.add("Set-Cookie", "b=2\r\nX-Injected: 1");
         c.headers.add("Set-Cookie", "c=3");
         // Neither value is written: the length line comes from the body, which is "OK", so it
         // says 2 because that is the size and not because the handler's second value happens to
         // match.
         c.headers.add("Content-Length", "1");
         c.headers.add("Content-Length", "2");
       },
       text_ok, true,
       std::string("HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Path=/\r\nX-Other: o\r\n"
                   "Set-Cookie: c=3\r\nContent-Type: text/plain; charset=utf-8\r\n") +
           kKeepAlive + "Content-Length: 2\r\n\r\nOK"},
      {"a second content type is not written",
       [](Context& c) {
         // An entry refused for its value does not count as the content type. The next one,
         // image/png, is therefore the first that can be written and wins, and text/html after it
         // is the surplus one.
         c.headers.add("Content-Type", "bad\nvalue");
         c.headers.add("Content-Type", "image/png");
         c.headers.add("content-type", "text/html");
       },
       text_ok, true,
       std::string("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n") + kKeepAlive +
           "Content-Length: 2\r\n\r\nOK"},
      {"several Connection lines: any close closes",
       [](Context& c) {
         // Both of the handler's lines are written and the writer adds none of its own, neither
         // "Connection" nor "Keep-Alive", although the request asked to keep the connection.
         c.headers.add("Connection", "upgrade");
         c.headers.add("Connection", "close");
       },
       text_ok, true,
       "HTTP/1.1 200 OK\r\nConnection: upgrade\r\nConnection: close\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nOK"},
      {"204 sends neither a length nor a body", [](Context& c) { c.status(204); }, text_ok, true,
       std::string("HTTP/1.1 204 No Content\r\nContent-Type: text/plain; charset=utf-8\r\n") +
           kKeepAlive + "\r\n"},
      {"304 sends no body", [](Context& c) { c.status(304); }, text_ok, true,
       std::string("HTTP/1.1 304 Not Modified\r\nContent-Type: text/plain; charset=utf-8\r\n") +
           kKeepAlive + "Content-Length: 2\r\n\r\n"},
      {"HEAD sends no body",
       [](Context& c) {
         // The length line still says 2, the size of the body that is held back: an answer to HEAD
         // describes what GET would have sent.
         c.request.method = Method::HEAD;
         c.request.method_name = "HEAD";
       },
       text_ok, true,
       std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n") + kKeepAlive +
           "Content-Length: 2\r\n\r\n"},
      // Every four-byte method beginning with "H" is classed as HEAD; only
      // HEAD itself goes without a body, or the client reads the next
      // answer's first bytes as this one's body.
      {"a method classed as HEAD but named otherwise sends its body",
       [](Context& c) {
         // The enum value is the same as in the HEAD case and only the name differs, so this pins
         // that the writer decides by method_name.
         c.request.method = Method::HEAD;
         c.request.method_name = "HEAX";
       },
       text_ok, true,
       std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n") + kKeepAlive +
           "Content-Length: 2\r\n\r\nOK"},
      {"a handler's Transfer-Encoding is not written beside the length",
       [](Context& c) {
         // A Transfer-Encoding beside a Content-Length would give the client two contradictory
         // ways to find the end of the body, so the handler's line is left out in either spelling.
         c.headers.set("Transfer-Encoding", "chunked");
         c.headers.set("transfer-encoding", "gzip");
       },
       text_ok, true,
       std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n") + kKeepAlive +
           "Content-Length: 2\r\n\r\nOK"},
      {"an interim status is answered 500", [](Context& c) { c.status(101); }, text_ok, true,
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"},
      {"199 is interim too", [](Context& c) { c.status(199); }, text_ok, true,
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"},
      {"999 is the last code of three digits", [](Context& c) { c.status(999); }, text_ok, true,
       std::string("HTTP/1.1 999 Unknown\r\nContent-Type: text/plain; charset=utf-8\r\n") +
           kKeepAlive + "Content-Length: 2\r\n\r\nOK"},
  };
  for (const Case& c : cases) {
    Context ctx;
    // Must come before respond(), since the builder works on the same context. The writer then
    // reads status, headers and request from that context as well as from the Response.
    c.setup(ctx);
    const Response resp = c.respond(ctx);
    const Written out = write(ctx, resp, c.keep_alive);
    EXPECT_EQ(out.bytes, c.expected) << c.name;
  }
}

// A status line carries a code of three digits (RFC 9110, section 15): any
// other code a handler chose is its error, answered with the fixed 500 and
// a line naming the request and whoever chose the code; the connection
// stays as the request asked.
TEST(ResponseWriter, StatusOutsideThreeDigitsIsAnsweredTheFixed500) {
  // One answer with an unacceptable status, together with the exact line expected on stderr.
  struct Case {
    std::int32_t context_code;
    std::int32_t response_code;  // written when the context's is 0
    // In order: method, request target, route pattern, and whether the not-found handler answered.
    // With the last one true the line names that handler and the pattern stays empty. The target
    // is printed with its query, as in "/x?a=1", next to the bare route "/x".
    AnswerSource source;
    bool keep_alive;
    const char* line;
  };
  // 99 and 1000 lie just outside the accepted range on either side. Where the context's code is 0
  // the Response's code is judged instead, so 0 with 0 is reported as status 0. The last case is
  // the smallest 32-bit value, written as a subtraction because 2147483648 does not fit an int
  // before the minus sign is applied; it checks that the number is printed whole.
  const Case cases[] = {
      {1234,
       200,
       {"GET", "/x?a=1", "/x", false},
       true,
       "[lirn] GET /x?a=1: the route /x answered status 1234, outside 100-999; answered 500\n"},
      {-7,
       200,
       {"POST", "/users/7", "/users/:id", false},
       false,
       "[lirn] POST /users/7: the route /users/:id answered status -7, outside 100-999; "
       "answered 500\n"},
      {0,
       0,
       {"GET", "/nowhere", {}, true},
       true,
       "[lirn] GET /nowhere: the not-found handler answered status 0, outside 100-999; "
       "answered 500\n"},
      {1000,
       200,
       {"GET", "/y", "/y", false},
       true,
       "[lirn] GET /y: the route /y answered status 1000, outside 100-999; answered 500\n"},
      {99,
       200,
       {"GET", "/y", "/y", false},
       false,
       "[lirn] GET /y: the route /y answered status 99, outside 100-999; answered 500\n"},
      {0,
       -2147483647 - 1,
       {"GET", "/y", "/y", false},
       true,
       "[lirn] GET /y: the route /y answered status -2147483648, outside 100-999; answered "
       "500\n"},
  };
  for (const Case& c : cases) {
    Context ctx;
    ctx.status(c.context_code);
    Response resp = ctx.text("body");
    // Set after the builder so that it stands whatever text() put there. It matters in the cases
    // whose context code is 0.
    resp.status_code = c.response_code;
    std::vector<char> region(4096);
    http1::ResponseBuffer res(region.data(), region.size());
    const KeepAliveLines lines{PicoevConfig{}};
    // Capturing has to start before the call and be read straight after it, so that the text holds
    // what this one answer reported and nothing from the other cases.
    testing::internal::CaptureStderr();
    send_picoev_response(res, ctx, std::move(resp), c.keep_alive, lines, c.source);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(res.pending_copy(), "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n")
        << c.line;
    // The fixed 500 carries no Connection line in either case, so the flag on the buffer is the
    // one place where the request's wish to close can be seen.
    EXPECT_EQ(res.close_requested(), !c.keep_alive) << c.line;
    EXPECT_EQ(err, c.line);
  }
}

// An answer that says "close" is followed by a close, whoever wrote it;
// a request that asked for one gets it, whatever the handler wrote.
TEST(ResponseWriter, ClosesWhenTheAnswerOrTheRequestSaysSo) {
  struct Case {
    const char* connection;  // the handler's Connection value; null: none
    bool keep_alive;         // what the request asked for
    bool closes;
  };
  // The value is read as a comma-separated list of options, ignoring letter case and surrounding
  // blanks. "keep-alive, close" and " close " therefore close, while "closed" does not, because an
  // option has to match as a whole. With keep_alive false the result is a close even when the
  // handler wrote "keep-alive".
  const Case cases[] = {
      {nullptr, true, false},
      {nullptr, false, true},
      {"close", true, true},
      {"Close", true, true},
      {"keep-alive, close", true, true},
      {" close ", true, true},
      {"keep-alive", true, false},
      {"keep-alive", false, true},
      {"closed", true, false},
      {"upgrade", true, false},
  };
  for (const Case& c : cases) {
    Context ctx;
    // A null value leaves the header unset, which is different from setting it to an empty text:
    // here the writer's own connection lines are the ones used.
    if (c.connection != nullptr) ctx.headers.set("Connection", c.connection);
    EXPECT_EQ(write(ctx, ctx.text("x"), c.keep_alive).closes, c.closes)
        << (c.connection ? c.connection : "(none)") << " keep_alive=" << c.keep_alive;
  }
}

// What the answer says about the connection is what the server does: on a
// connection that closes after the answer (the request asked for it, HTTP/1.0
// without keep-alive, a drain, a body the close delimits), a handler's
// Connection line that holds "keep-alive" is left out and the server's
// "Connection: close" goes; other options stay as the handler wrote them.
TEST(ResponseWriter, AClosingAnswerNeverSaysKeepAlive) {
  // The expected head is put together from handler_lines and server_lines, which stand on either
  // side of the Content-Type line, so a case shows who wrote each Connection line and not just
  // that one is there.
  struct Case {
    std::vector<const char*> connection;  // the handler's Connection values, in order
    bool keep_alive;                      // what the request asked for
    AnswerFraming framing;
    const char* handler_lines;  // of the handler's lines, those written
    const char* server_lines;   // the server's own, after the Content-Type
    bool closes;
  };
  // Used in both columns: the bytes are the same whether the handler or the server wrote the line,
  // and only its place in the head tells them apart.
  constexpr const char* kClose = "Connection: close\r\n";
  // A line is kept or dropped whole: " keep-alive , Upgrade" goes entirely, its Upgrade included.
  // The server adds its own line only if no handler line is left. With "upgrade" and "keep-alive"
  // on a closing connection, the first is written, the second dropped and no "close" added, yet
  // the connection closes. With "keep-alive" and "close", the handler's "close" remains and serves
  // for both. "keep-alives" is a different option and stays.
  const Case cases[] = {
      {{"keep-alive"}, false, AnswerFraming::length, "", kClose, true},
      {{"Keep-Alive"}, false, AnswerFraming::length, "", kClose, true},
      {{" keep-alive , Upgrade"}, false, AnswerFraming::length, "", kClose, true},
      {{"close, keep-alive"}, false, AnswerFraming::length, "", kClose, true},
      {{"keep-alive"}, true, AnswerFraming::close_delimited, "", kClose, true},
      {{"keep-alive", "keep-alive"}, false, AnswerFraming::length, "", kClose, true},
      {{"upgrade", "keep-alive"},
       false,
       AnswerFraming::length,
       "Connection: upgrade\r\n",
       "",
       true},
      {{"keep-alive", "close"}, false, AnswerFraming::length, kClose, "", true},
      {{"close"}, false, AnswerFraming::length, kClose, "", true},
      {{"keep-alives"}, false, AnswerFraming::length, "Connection: keep-alives\r\n", "", true},
      // A connection that stays open: the handler's lines, as before.
      {{"keep-alive"}, true, AnswerFraming::length, "Connection: keep-alive\r\n", "", false},
      {{"close"}, true, AnswerFraming::length, kClose, "", true},
      {{"keep-alive", "close"},
       true,
       AnswerFraming::length,
       "Connection: keep-alive\r\nConnection: close\r\n",
       "",
       true},
  };
  const KeepAliveLines lines{PicoevConfig{}};
  for (const Case& c : cases) {
    std::string label;
    // Values are bracketed so that two separate lines and one line holding a comma look different
    // in a failure message.
    for (const char* value : c.connection) label += std::string("[") + value + "]";
    label += c.keep_alive ? " kept" : " closing";
    Context ctx;
    // An ordinary header ahead of the Connection entries; it has to come through unchanged
    // whatever happens to them.
    ctx.headers.set("X-A", "1");
    for (const char* value : c.connection) ctx.headers.add("Connection", value);
    std::vector<char> region(4096);
    http1::ResponseBuffer res(region.data(), region.size());
    // write_head() is called directly because the framing is part of the case. The code and the
    // empty Header are passed by hand, so the Content-Type in the expectation is the writer's
    // default. The result says whether the connection must close after this answer.
    const bool closes =
        write_head(res, ctx, 200, Header{}, c.keep_alive, lines, Framing{c.framing, 2});
    res.send();
    // A close-delimited body has no framing line, so just the blank line that ends the head is
    // left. The 2 in the Framing is announced only with length framing.
    const std::string framing =
        c.framing == AnswerFraming::length ? "Content-Length: 2\r\n\r\n" : "\r\n";
    EXPECT_EQ(res.pending_copy(), std::string("HTTP/1.1 200 OK\r\nX-A: 1\r\n") + c.handler_lines +
                                      "Content-Type: text/plain; charset=utf-8\r\n" +
                                      c.server_lines + framing)
        << label;
    EXPECT_EQ(closes, c.closes) << label;
  }
}

// The writer takes headers from the context at the time of writing, not from a copy made when the
// Response was built. Middleware that runs after the handler relies on this. The line breaks on
// both sides of the searched text make sure that it is a whole line.
TEST(ResponseWriter, MiddlewareHeaderAddedAfterTheBuilderIsWritten) {
  Context ctx;
  const Response resp = ctx.text("OK");
  ctx.headers.set("X-Middleware", "applied");
  EXPECT_NE(write(ctx, resp, true).bytes.find("\r\nX-Middleware: applied\r\n"), std::string::npos);
}

// The body of 200000 bytes cannot fit the region of 65536 that write() provides, and the Response
// is const there, so the buffer has to find further room without cutting or reordering anything.
TEST(ResponseWriter, AnswerLargerThanTheRegionIsWrittenWhole) {
  Context ctx;
  const std::string big(200000, 'z');
  const Written out = write(ctx, ctx.text(big), true);
  const std::string head =
      std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n") + kKeepAlive +
      "Content-Length: 200000\r\n\r\n";
  EXPECT_EQ(out.bytes, head + big);
}

// Codes without an entry give "Unknown" instead of an empty text. That covers nonsense such as 0
// and -1 but also 202, which the table does not hold; adding a code to the table means changing
// its row here.
TEST(StatusText, Table) {
  const std::pair<int, const char*> cases[] = {
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {418, "Unknown"},
      {0, "Unknown"},
      {-1, "Unknown"},
      {202, "Unknown"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(get_status_text(code), text) << code;
}

// Values are checked eight bytes at a time: a CR, LF or NUL anywhere, in a
// whole word or in the bytes after the last one, keeps the entry out; any
// other byte, the other control bytes below CR among them, does not.
TEST(ResponseWriter, UnsafeByteAnywhereInALongValueKeepsTheEntryOut) {
  const char unsafe[] = {'\r', '\n', '\0'};
  // Chosen around the refused bytes and at the ends of the range: 0x0b and 0x0c lie between LF
  // (0x0a) and CR (0x0d), 0x0e follows CR, 0x01 follows NUL, and 0x80 and 0xff have the top bit
  // set, which is easily mishandled when eight bytes are tested with arithmetic at once.
  const char kept[] = {'\t', '\x01', '\x0b', '\x0c', '\x0e', '\x7f', '\x80', '\xff'};
  // Covers values shorter than a word, of one, two and three whole words, and with each possible
  // remainder. For example, with length 11 the places 0 to 7 are in the whole word and 8 to 10 in
  // the bytes after it; with length 8 there is no remainder at all.
  for (std::size_t length = 1; length <= 24; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const char bad : unsafe) {
        std::string value(length, 'v');
        value[at] = bad;
        Context ctx;
        ctx.headers.set("X-Bad", value);
        // Same length as the bad value but clean, so a check that refused values by their length
        // would fail here.
        ctx.headers.set("X-Good", std::string(length, 'g'));
        const Written out = write(ctx, ctx.text("x"), true);
        EXPECT_EQ(out.bytes.find("X-Bad"), std::string::npos) << length << " " << at;
        EXPECT_NE(out.bytes.find("X-Good: " + std::string(length, 'g') + "\r\n"),
                  std::string::npos);
      }
      for (const char fine : kept) {
        std::string value(length, 'v');
        value[at] = fine;
        Context ctx;
        ctx.headers.set("X-Kept", value);
        const Written out = write(ctx, ctx.text("x"), true);
        // Goes through unsigned char so that a failure prints 0x80 as 128 and not as a negative
        // number where char is signed.
        EXPECT_NE(out.bytes.find("X-Kept: " + value + "\r\n"), std::string::npos)
            << length << " " << at << " " << static_cast<int>(static_cast<unsigned char>(fine));
      }
    }
  }
}

// A loop remembers the lines its answers passed the checks with
// (CheckedLines), and compares a line with the one passed last at its place
// instead of checking it again: over a run of answers whose lines repeat,
// change by a byte, turn unsafe at a place that held a safe line, outgrow a
// slot's room or come past the places remembered, every answer is
// byte for byte the one written without that memory.
TEST(ResponseWriter, RememberedChecksWriteWhatCheckingWrites) {
  // What one answer puts on the lines that are checked; status and body are the same for all of
  // them.
  struct Answer {
    std::vector<std::pair<std::string, std::string>> headers;  // the Context's, in order
    std::string content_type;  // the Response's own Content-Type line, when not empty
  };
  // The value alone is as long as a slot's room, so together with its name the line is longer than
  // that.
  const std::string long_value(CheckedLines::kSlotBytes, 'l');
  // The order matters, since each answer meets what the ones before it left behind. An unsafe line
  // follows a safe one that it nearly equals: "applie\n" has the length of "applied" and differs
  // in its last byte, and "X Middleware" differs from the good name in one byte. The good line
  // then returns, to show that a refusal does not spoil later answers. The six-header rows fill
  // several places at once, and the row beginning with B puts lines at places that held others.
  const std::vector<Answer> answers = {
      {{{"X-Middleware", "applied"}}, ""},
      {{{"X-Middleware", "applied"}}, ""},
      {{{"X-Middleware", "applied\r\nX-Evil: 1"}}, ""},
      {{{"X-Middleware", "applied"}}, ""},
      {{{"X-Middleware", "applie\n"}}, ""},
      {{{"X-Middleware", "applied"}}, ""},
      {{{"X Middleware", "applied"}}, ""},
      {{{"X-Middleware", "applied"}}, "text/x"},
      {{{"X-Middleware", "applied"}}, "text/x\r\nX-Evil: 1"},
      {{{"X-Middleware", "applied"}}, "text/x"},
      {{{"X-Middleware", "applied"}}, "text/y\0"},
      {{{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}, {"E", "5"}, {"F", "6"}}, ""},
      {{{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}, {"E", "5\r"}, {"F", "6\n"}}, ""},
      {{{"B", "2"}, {"A", "1"}, {"C:", "3"}, {"D", "4"}, {"E", "5"}, {"F", "6"}}, ""},
      {{{"X-Long", long_value}}, ""},
      {{{"X-Long", long_value}}, ""},
      {{{"X-Long", long_value + "\r"}}, ""},
      {{{"X-Empty", ""}}, ""},
      {{{"X-Empty", ""}}, ""},
      {{{"", "no name"}}, ""},
      {{{"Set-Cookie", "a=1"}, {"Set-Cookie", "a=1"}}, ""},
      {{{"Set-Cookie", "a=1"}, {"Set-Cookie", "a=\0"}}, ""},
  };
  // Lives outside the loop and is shared by all answers written through `remembering`. Creating it
  // anew for each answer would leave nothing to compare with and the test would prove nothing.
  CheckedLines checked;
  KeepAliveLines remembering(PicoevConfig{});
  remembering.remember_checks_in(&checked);
  // The reference: it is given no CheckedLines, so its lines are checked afresh each time.
  const KeepAliveLines checking(PicoevConfig{});
  const auto write_with = [](const Answer& answer, const KeepAliveLines& lines) {
    Context ctx;
    Response resp = ctx.text("x");
    // The Response is started over because text() has already put a Content-Type into it; after
    // this the answer's own line is the only one there.
    if (!answer.content_type.empty()) {
      resp = Response{};
      resp.header.add_custom("Content-Type", answer.content_type);
      resp.body = "x";
    }
    // add() and not set(), so that the rows with two Set-Cookie entries really write two lines.
    for (const auto& [name, value] : answer.headers) ctx.headers.add(name, value);
    std::vector<char> region(65536);
    http1::ResponseBuffer res(region.data(), region.size());
    send_picoev_response(res, ctx, resp, true, lines);
    return res.pending_copy();
  };
  // In the second round the first answer meets the lines left by the last one, and the whole
  // sequence runs against a memory that is already filled.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < answers.size(); ++i) {
      const std::string expected = write_with(answers[i], checking);
      EXPECT_EQ(write_with(answers[i], remembering), expected) << "round " << round << ", " << i;
      // Looks at the reference output. Together with the equality above it, this also rules out
      // the injected line in the remembered output, and it guards against both writers being wrong
      // in the same way.
      EXPECT_EQ(expected.find("X-Evil"), std::string::npos) << i;
    }
  }
}

// The head ends with the framing lines of its body: each framing, and what
// it says about the connection. (Only length and none are answered with
// today; chunked and close-delimited bodies are written here by hand.)
TEST(ResponseWriter, HeadEndsWithTheFramingLines) {
  // The tail holds both the connection lines and the framing line, as the first depends on the
  // second: close-delimited framing turns a kept connection into a closing one.
  struct Case {
    const char* name;
    std::int32_t code;
    Framing framing;
    bool keep_alive;
    std::string tail;  // what follows the Content-Type line
    bool closes;
  };
  // The number in a Framing is the length to announce. With `none` no body follows, but the length
  // is still written, as HEAD and 304 need; the third field set to false leaves it out for 204.
  // Chunked framing lets the connection stay open because the body marks its own end.
  const Case cases[] = {
      {"length",
       200,
       {AnswerFraming::length, 12},
       true,
       std::string(kKeepAlive) + "Content-Length: 12\r\n\r\n",
       false},
      {"length, closing",
       200,
       {AnswerFraming::length, 0},
       false,
       "Connection: close\r\nContent-Length: 0\r\n\r\n",
       true},
      {"chunked",
       200,
       {AnswerFraming::chunked},
       true,
       std::string(kKeepAlive) + "Transfer-Encoding: chunked\r\n\r\n",
       false},
      {"chunked, closing",
       200,
       {AnswerFraming::chunked},
       false,
       "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n",
       true},
      {"close-delimited closes a kept connection",
       200,
       {AnswerFraming::close_delimited},
       true,
       "Connection: close\r\n\r\n",
       true},
      {"close-delimited",
       200,
       {AnswerFraming::close_delimited},
       false,
       "Connection: close\r\n\r\n",
       true},
      {"none, length announced (HEAD)",
       200,
       {AnswerFraming::none, 9},
       true,
       std::string(kKeepAlive) + "Content-Length: 9\r\n\r\n",
       false},
      {"none, length announced (304)",
       304,
       {AnswerFraming::none, 9},
       true,
       std::string(kKeepAlive) + "Content-Length: 9\r\n\r\n",
       false},
      {"none, no length (204)",
       204,
       {AnswerFraming::none, 0, false},
       true,
       std::string(kKeepAlive) + "\r\n",
       false},
  };
  const KeepAliveLines lines{PicoevConfig{}};
  for (const Case& c : cases) {
    Context ctx;
    ctx.headers.set("X-A", "1");
    ctx.headers.set("Transfer-Encoding", "gzip");  // the writer frames the body itself
    std::vector<char> region(4096);
    http1::ResponseBuffer res(region.data(), region.size());
    const bool closes = write_head(res, ctx, c.code, Header{}, c.keep_alive, lines, c.framing);
    // write_head() leaves the answer open so that a body can follow; send() ends it here with the
    // head alone.
    res.send();
    const std::string status = c.code == 200   ? "200 OK"
                               : c.code == 204 ? "204 No Content"
                                               : "304 Not Modified";
    EXPECT_EQ(
        res.pending_copy(),
        "HTTP/1.1 " + status + "\r\nX-A: 1\r\nContent-Type: text/plain; charset=utf-8\r\n" + c.tail)
        << c.name;
    EXPECT_EQ(closes, c.closes) << c.name;
  }
}

TEST(ResponseWriter, ChunksCarryTheirSizeInHex) {
  struct Case {
    std::size_t size;
    const char* line;
  };
  // Sizes on both sides of each step to a new digit: 9 to 10 brings the first letter, 15 to 16 the
  // second digit. Letters are lower-case and there are no leading zeros. The last one is 65536 + 8
  // * 4096 + 6 * 256 + 10 * 16 = 100000, so 186a0. The larger ones do not fit the region of 4096
  // bytes.
  const Case cases[] = {{1, "1\r\n"},       {9, "9\r\n"},        {10, "a\r\n"},
                        {15, "f\r\n"},      {16, "10\r\n"},      {255, "ff\r\n"},
                        {4096, "1000\r\n"}, {65535, "ffff\r\n"}, {100000, "186a0\r\n"}};
  for (const Case& c : cases) {
    std::vector<char> region(4096);
    http1::ResponseBuffer res(region.data(), region.size());
    const std::string data(c.size, 'd');
    write_chunk(res, data);
    res.send();
    EXPECT_EQ(res.pending_copy(), std::string(c.line) + data + "\r\n") << c.size;
  }
}

// Writes a chunked answer from head to end by hand. The order is fixed: head, chunks, last chunk,
// and then a single send() for the whole.
TEST(ResponseWriter, ChunkedBodyEndsWithTheLastChunk) {
  std::vector<char> region(4096);
  http1::ResponseBuffer res(region.data(), region.size());
  Context ctx;
  write_head(res, ctx, 200, Header{}, true, KeepAliveLines{PicoevConfig{}},
             Framing{AnswerFraming::chunked});
  write_chunk(res, std::string_view("hello"));
  write_chunk(res, std::string_view());  // nothing: a chunk of size 0 would end the body
  std::string large(0x5000, 'z');
  // Taken before the move, as afterwards `large` no longer gives the address; it is compared with
  // the segment below.
  const char* const large_data = large.data();
  write_chunk(res, std::move(large));
  // Small enough to be copied, so it shares a segment with the line break that ends the large
  // chunk and with the last chunk.
  write_chunk(res, std::string(" world"));
  write_last_chunk(res);
  res.send();
  EXPECT_EQ(res.pending_copy(),
            std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n") +
                kKeepAlive + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n5000\r\n" +
                std::string(0x5000, 'z') + "\r\n6\r\n world\r\n0\r\n\r\n");
  // The large chunk's data went in as it was, between its size line and CRLF.
  std::array<iovec, 8> room{};
  const std::span<const iovec> segments = res.segments(room);
  // The head, the first chunk and the size line "5000" form the first segment, the moved data the
  // second, and what follows it the third. A fourth would mean that a small piece was listed
  // separately.
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[1].iov_base, large_data);
}

// The request allows keep-alive, but nothing in the head says where the body ends, so the result
// must be true: the client knows the body is complete only when the connection closes. The pieces
// are queued with raw(), without size lines or separators.
TEST(ResponseWriter, CloseDelimitedBodyIsTheBytesThemselves) {
  std::vector<char> region(4096);
  http1::ResponseBuffer res(region.data(), region.size());
  Context ctx;
  const bool closes = write_head(res, ctx, 200, Header{}, true, KeepAliveLines{PicoevConfig{}},
                                 Framing{AnswerFraming::close_delimited});
  res.raw("streamed ");
  res.raw("bytes");
  res.send();
  EXPECT_TRUE(closes);
  EXPECT_EQ(res.pending_copy(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
            "close\r\n\r\nstreamed bytes");
}

// A large body handed over with the Response goes out from its own memory;
// a short one is copied into the block, and the answer stays one segment.
// Either way the bytes are those of a copied body.
TEST(ResponseWriter, LargeBodyIsMovedNotCopied) {
  struct Case {
    std::size_t size;
    bool head_request;
    std::size_t segments;
    bool body_taken;
  };
  // The threshold comes from the buffer itself, so the two cases around it keep testing the
  // boundary if the value changes.
  const std::size_t at = http1::ResponseBuffer::kOwnedFrom;
  const Case cases[] = {
      {at - 1, false, 1, false},
      {at, false, 2, true},
      {200000, false, 2, true},
      {200000, true, 1, false},  // a HEAD answer carries no body bytes: nothing to take
  };
  const KeepAliveLines lines{PicoevConfig{}};
  for (const Case& c : cases) {
    Context ctx;
    // Setting the name is enough, as the writer goes by method_name when it decides whether to
    // send the body.
    if (c.head_request) ctx.request.method_name = "HEAD";
    Response resp = ctx.text(std::string(c.size, 'b'));
    // A copy to compare with after the call: resp may have lost its body by then. The address is
    // noted for the same reason, to prove that the very same memory is sent.
    const std::string body = resp.body;
    const char* const body_data = resp.body.data();

    std::vector<char> copy_region(65536);
    http1::ResponseBuffer copied(copy_region.data(), copy_region.size());
    // The cast to const picks the overload that may not take the body. It has to run before the
    // moving call, while resp still has its body, and its output is the reference for the bytes.
    send_picoev_response(copied, ctx, static_cast<const Response&>(resp), true, lines);

    std::vector<char> region(65536);
    http1::ResponseBuffer res(region.data(), region.size());
    // The same context and Response, now given up by the caller. The overload may take the body
    // but does not have to, which is what body_taken records.
    const int sent = send_picoev_response(res, ctx, std::move(resp), true, lines);
    EXPECT_EQ(res.pending_copy(), copied.pending_copy()) << c.size;
    EXPECT_EQ(sent, static_cast<int>(res.pending_size())) << c.size;
    std::array<iovec, 4> room{};
    const std::span<const iovec> segments = res.segments(room);
    ASSERT_EQ(segments.size(), c.segments) << c.size;
    if (c.body_taken) {
      EXPECT_EQ(segments[1].iov_base, body_data) << c.size;
      // Reading resp after the move is intended: the writer receives it by reference and leaves it
      // in a known state, with the body empty if it was taken.
      EXPECT_TRUE(resp.body.empty()) << c.size;
    } else {
      // A short body was copied and a HEAD answer needs no body, so in both cases the Response
      // still holds its text unchanged.
      EXPECT_EQ(resp.body, body) << c.size;
    }
    // Only the body is taken: the header stays, for its storage to be kept.
    EXPECT_EQ(resp.header.get("Content-Type"), "text/plain; charset=utf-8") << c.size;
  }
}

}  // namespace
}  // namespace lirn
