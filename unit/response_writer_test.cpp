#include "lirn/server/response_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace lirn {
namespace {

struct Written {
  std::string bytes;
  bool closes;
};

Written write(const Context& ctx, const Response& resp, bool keep_alive) {
  std::vector<char> region(65536);
  http1::ResponseBuffer res(region.data(), region.size());
  const int sent = send_picoev_response(res, ctx, resp, keep_alive, PicoevConfig{});
  Written out{res.pending_copy(), res.close_requested()};
  EXPECT_EQ(sent, static_cast<int>(out.bytes.size()));
  return out;
}

constexpr const char* kKeepAlive =
    "Connection: keep-alive\r\nKeep-Alive: timeout=30, max=10000\r\n";

TEST(ResponseWriter, WritesExactBytes) {
  struct Case {
    const char* name;
    std::function<void(Context&)> setup;  // runs before and after the builder
    std::function<Response(Context&)> respond;
    bool keep_alive;
    std::string expected;
  };
  const auto text_ok = [](Context& c) { return c.text("OK"); };
  const Case cases[] = {
      {"plain text answer", [](Context&) {}, text_ok, true,
       std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n") + kKeepAlive +
           "Content-Length: 2\r\n\r\nOK"},
      {"context status wins over the Response's", [](Context& c) { c.status(201); },
       [](Context& c) {
         Response r = c.text("x");
         r.status_code = 500;
         return r;
       },
       true,
       std::string("HTTP/1.1 201 Created\r\nContent-Type: text/plain; charset=utf-8\r\n") +
           kKeepAlive + "Content-Length: 1\r\n\r\nx"},
      {"context status 0 defers to the Response", [](Context& c) { c.status(0); },
       [](Context& c) {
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
         c.headers.set("Bad Name", "x");
         c.headers.set("X-Split", "a\r\nSet-Cookie: evil=1");
         c.headers.set("X-Lf", "a\nb");
         c.headers.set("X-Nul", std::string("a\0b", 3));
         c.headers.set("X-Fine", "ok");
       },
       text_ok, true,
       std::string("HTTP/1.1 200 OK\r\nX-Fine: ok\r\nContent-Type: text/plain; charset=utf-8\r\n") +
           kKeepAlive + "Content-Length: 2\r\n\r\nOK"},
      {"repeated names are all written, in order, each by the same rules",
       [](Context& c) {
         c.headers.add("Set-Cookie", "a=1; Path=/");
         c.headers.add("X-Other", "o");
         c.headers.add("Set-Cookie", "b=2\r\nX-Injected: 1");
         c.headers.add("Set-Cookie", "c=3");
         c.headers.add("Content-Length", "1");
         c.headers.add("Content-Length", "2");
       },
       text_ok, true,
       std::string("HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Path=/\r\nX-Other: o\r\n"
                   "Set-Cookie: c=3\r\nContent-Type: text/plain; charset=utf-8\r\n") +
           kKeepAlive + "Content-Length: 2\r\n\r\nOK"},
      {"a second content type is not written",
       [](Context& c) {
         c.headers.add("Content-Type", "bad\nvalue");
         c.headers.add("Content-Type", "image/png");
         c.headers.add("content-type", "text/html");
       },
       text_ok, true,
       std::string("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n") + kKeepAlive +
           "Content-Length: 2\r\n\r\nOK"},
      {"several Connection lines: any close closes",
       [](Context& c) {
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
         c.request.method = Method::HEAD;
         c.request.method_name = "HEAX";
       },
       text_ok, true,
       std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n") + kKeepAlive +
           "Content-Length: 2\r\n\r\nOK"},
      {"a handler's Transfer-Encoding is not written beside the length",
       [](Context& c) {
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
  };
  for (const Case& c : cases) {
    Context ctx;
    c.setup(ctx);
    const Response resp = c.respond(ctx);
    const Written out = write(ctx, resp, c.keep_alive);
    EXPECT_EQ(out.bytes, c.expected) << c.name;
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
    if (c.connection != nullptr) ctx.headers.set("Connection", c.connection);
    EXPECT_EQ(write(ctx, ctx.text("x"), c.keep_alive).closes, c.closes)
        << (c.connection ? c.connection : "(none)") << " keep_alive=" << c.keep_alive;
  }
}

TEST(ResponseWriter, MiddlewareHeaderAddedAfterTheBuilderIsWritten) {
  Context ctx;
  const Response resp = ctx.text("OK");
  ctx.headers.set("X-Middleware", "applied");
  EXPECT_NE(write(ctx, resp, true).bytes.find("\r\nX-Middleware: applied\r\n"), std::string::npos);
}

TEST(ResponseWriter, AnswerLargerThanTheRegionIsWrittenWhole) {
  Context ctx;
  const std::string big(200000, 'z');
  const Written out = write(ctx, ctx.text(big), true);
  const std::string head =
      std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n") + kKeepAlive +
      "Content-Length: 200000\r\n\r\n";
  EXPECT_EQ(out.bytes, head + big);
}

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
  const char kept[] = {'\t', '\x01', '\x0b', '\x0c', '\x0e', '\x7f', '\x80', '\xff'};
  for (std::size_t length = 1; length <= 24; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const char bad : unsafe) {
        std::string value(length, 'v');
        value[at] = bad;
        Context ctx;
        ctx.headers.set("X-Bad", value);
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
        EXPECT_NE(out.bytes.find("X-Kept: " + value + "\r\n"), std::string::npos)
            << length << " " << at << " " << static_cast<int>(static_cast<unsigned char>(fine));
      }
    }
  }
}

}  // namespace
}  // namespace lirn
