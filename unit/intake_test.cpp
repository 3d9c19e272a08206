/*
 * Pins down how request bytes become a routed answer: splitting the target, keep-alive, method
 * classes, header conversion, then the whole callback. The early tests call the intake functions
 * directly on hand-made requests or plain strings. The fixture tests push raw bytes through the
 * parser and picoev_callback and compare the exact answer bytes and the close flag. Those tests
 * share one application and one RequestStorage per test, so a second request in a test also shows
 * whether state from the first leaks. Routes and middleware are registered first, and
 * precompute_middleware_prefixes() is called after them wherever middleware is used.
 */
#include "lirn/server/intake.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lirn/app.h"
#include "lirn/core/ascii.h"
#include "lirn/core/cookie.h"
#include "lirn/http1/connection.h"
#include "lirn/http1/request_parser.h"
#include "lirn/server/lenient_int.h"
#include "lirn/server/request_context.h"
#include "lirn/server/request_storage.h"
#include "lirn/server/request_target.h"

namespace lirn {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Builds a parsed request by hand, with no raw bytes behind it. The names and values are stored as
// views, so the text must outlive the returned request; the callers here pass string literals. The
// minor version defaults to 1, that is HTTP/1.1.
http1::ParsedRequest request_with(
    std::vector<std::pair<std::string_view, std::string_view>> headers, int minor_version = 1) {
  http1::ParsedRequest req;
  req.method = "GET";
  req.target = "/";
  req.minor_version = minor_version;
  // The index is stepped as it is used, so num_headers ends as the count of stored headers, with
  // the order and any duplicates kept.
  for (const auto& [name, value] : headers) req.headers[req.num_headers++] = {name, value};
  // Must follow the loop, because it works on the headers already stored; run earlier, it would
  // see none of them.
  http1::note_fields(req);
  return req;
}

// The cut is at the last '?', so "/a?x=1?y=2" has the path "/a?x=1" and the query "y=2". A pair
// splits at its first '=', so "a=b=c" gives "b=c". Pairs with an empty name and empty pieces
// between '&' are dropped, and a name without '=' gets an empty value. Nothing is percent-decoded,
// and '+' stays '+'.
TEST(TargetSplit, PathAndQuery) {
  struct Case {
    std::string_view target;
    std::string_view path;
    Pairs query;
  };
  // A repeated name keeps its first place but takes its last value: "b=1&a=2&b=3" yields b=3 and
  // then a=2.
  const Case cases[] = {
      {"", "", {}},
      {"/p", "/p", {}},
      {"/p?", "/p", {}},
      {"/api/search?q=hello&limit=10&page=1",
       "/api/search",
       {{"q", "hello"}, {"limit", "10"}, {"page", "1"}}},
      {"/p?a=1&a=2", "/p", {{"a", "2"}}},
      {"/p?b=1&a=2&b=3", "/p", {{"b", "3"}, {"a", "2"}}},
      {"/p?flag", "/p", {{"flag", ""}}},
      {"/p?=x&b=", "/p", {{"b", ""}}},
      {"/p?a=b=c", "/p", {{"a", "b=c"}}},
      {"/p?a=1&&b=2&", "/p", {{"a", "1"}, {"b", "2"}}},
      {"/p?q=%20a+b&Name=X", "/p", {{"q", "%20a+b"}, {"Name", "X"}}},
      {"/a?x=1?y=2", "/a?x=1", {{"y", "2"}}},
      {"?x=1", "", {{"x", "1"}}},
  };
  for (const Case& c : cases) {
    const PathAndQuery split = parse_path_and_query(c.target);
    EXPECT_EQ(split.path, c.path) << "target: " << c.target;
    // Copied into a vector of pairs so that the comparison covers the order of the entries as well
    // as their values.
    EXPECT_EQ(Pairs(split.query.begin(), split.query.end()), c.query) << "target: " << c.target;
  }
}

// A request's target by its form (RFC 9112, section 3.2): the absolute form
// of http(s) is routed by its path and query, "*" is told apart, and an
// absolute form of another scheme or without an authority is invalid.
TEST(TargetSplit, EachFormOfARequestTarget) {
  // The expected split for one target. An invalid or asterisk target has an empty path and query
  // and no query flag.
  struct Case {
    std::string_view target;
    TargetForm form;
    std::string_view path;
    std::string_view query;
    bool has_query;
  };
  using F = TargetForm;
  const Case cases[] = {
      {"/api/health?x=1", F::origin, "/api/health", "x=1", true},
      {"http://host/api/health", F::absolute, "/api/health", "", false},
      {"HTTP://host/api/health?x=1", F::absolute, "/api/health", "x=1", true},
      {"hTTpS://host:8443/a/b?c?d=1", F::absolute, "/a/b?c", "d=1", true},
      {"http://host", F::absolute, "/", "", false},
      {"http://host?q=1", F::absolute, "/", "q=1", true},
      {"http://host?a?b=1", F::absolute, "/", "a?b=1", true},
      {"http://host/", F::absolute, "/", "", false},
      {"http://127.0.0.1:9999/p", F::absolute, "/p", "", false},
      {"http://[::1]:9999/p", F::absolute, "/p", "", false},
      {"http://host:/p", F::absolute, "/p", "", false},
      {"http://a.b-c_d~e%41!$&'()*+,;=/p", F::absolute, "/p", "", false},
      {"http://host//p", F::absolute, "//p", "", false},
      {"*", F::asterisk, "", "", false},
      {"ftp://host/p", F::invalid, "", "", false},
      {"httpx://host/p", F::invalid, "", "", false},
      {"mailto:a@b", F::invalid, "", "", false},
      {"host:443", F::invalid, "", "", false},
      {"http:/p", F::invalid, "", "", false},
      {"http:p", F::invalid, "", "", false},
      {"http:", F::invalid, "", "", false},
      {"http://", F::invalid, "", "", false},
      {"http:///p", F::invalid, "", "", false},
      {"http://?q", F::invalid, "", "", false},
      {"http://user@host/p", F::invalid, "", "", false},
      {"http://host:80x/p", F::invalid, "", "", false},
      {"http://ho\"st/p", F::invalid, "", "", false},
      {"http://[::1/p", F::invalid, "", "", false},
      {"http://[::1]x/p", F::invalid, "", "", false},
      {"http://h]/p", F::invalid, "", "", false},
      {"http://:80/p", F::invalid, "", "", false},
      // No scheme: routed as it stands, as ever.
      {"api/health", F::origin, "api/health", "", false},
      {"*x", F::origin, "*x", "", false},
      {"1http://host/p", F::origin, "1http://host/p", "", false},
      {"?x=1", F::origin, "", "x=1", true},
  };
  for (const Case& c : cases) {
    const TargetParts parts = split_request_target(c.target);
    // Compared as int so that a mismatch prints the two numbers.
    EXPECT_EQ(static_cast<int>(parts.form), static_cast<int>(c.form)) << c.target;
    EXPECT_EQ(parts.path, c.path) << c.target;
    EXPECT_EQ(parts.query, c.query) << c.target;
    // Checked apart from the text, since an empty query view alone does not tell whether the
    // target has a query.
    EXPECT_EQ(parts.has_query, c.has_query) << c.target;
  }
}

// This cut differs from parse_path_and_query, which takes the last '?'. For "/a?x=1?y=2" the path
// here is "/a", while the other function gives "/a?x=1". Changing one to match the other changes
// what handlers see or what is routed.
TEST(TargetSplit, ContextPathCutsAtTheFirstQuestionMark) {
  EXPECT_EQ(extract_path_only("/a?x=1?y=2"), "/a");
  EXPECT_EQ(extract_path_only("/a"), "/a");
  EXPECT_EQ(extract_path_only("?"), "");
}

// With no Connection header the version decides: 1.1 stays open and 1.0 closes. With one, the
// first such header settles it alone, and the connection is kept only if its value contains
// "keep-alive" in either case. A lone "upgrade" therefore closes even on HTTP/1.1.
TEST(KeepAlive, FirstConnectionHeaderDecides) {
  struct Case {
    const char* name;
    http1::ParsedRequest req;
    bool keep_alive;
  };
  const Case cases[] = {
      {"HTTP/1.1 without Connection", request_with({{"Host", "x"}}), true},
      {"close", request_with({{"Connection", "close"}}), false},
      {"Keep-Alive in capitals", request_with({{"connection", "KEEP-ALIVE"}}), true},
      {"keep-alive in a list", request_with({{"Connection", "keep-alive, Upgrade"}}), true},
      {"upgrade", request_with({{"Connection", "upgrade"}}), false},
      {"first one wins", request_with({{"Connection", "close"}, {"Connection", "keep-alive"}}),
       false},
      {"HTTP/1.0 without Connection closes", request_with({{"Host", "x"}}, 0), false},
      {"HTTP/1.0 asking for keep-alive", request_with({{"Connection", "Keep-Alive"}}, 0), true},
  };
  for (const Case& c : cases) EXPECT_EQ(check_keepalive_request(c.req), c.keep_alive) << c.name;
}

// The version reaches the Context: an answer streamed to an HTTP/1.0
// client cannot be chunked.
TEST(ConvertRequest, KeepsTheHttpVersion) {
  EXPECT_EQ(convert_picoev_request(request_with({}, 0)).version, Version::HTTP_1_0);
  EXPECT_EQ(convert_picoev_request(request_with({}, 1)).version, Version::HTTP_1_1);
}

// The classifier does not compare whole words. "PURGE" has the first letter and length of "PATCH"
// and lands in its class, and "DXXXXX" lands in DELETE. What fits no class, including lower case,
// the empty string and "TRACE", falls back to GET. The class alone therefore cannot tell a real
// GET from an unknown method.
TEST(MethodClassification, FirstByteAndLength) {
  const std::pair<std::string_view, Method> cases[] = {
      {"GET", Method::GET},         {"POST", Method::POST},   {"PUT", Method::PUT},
      {"DELETE", Method::DELETE},   {"PATCH", Method::PATCH}, {"HEAD", Method::HEAD},
      {"OPTIONS", Method::OPTIONS}, {"PUSH", Method::GET},    {"PURGE", Method::PATCH},
      {"DXXXXX", Method::DELETE},   {"post", Method::GET},    {"", Method::GET},
      {"P", Method::GET},           {"TRACE", Method::GET},
  };
  for (const auto& [text, method] : cases) {
    EXPECT_EQ(parse_http_method_fast(text), method) << "method: " << text;
  }
}

// '[' and '{' differ by the single bit 0x20, just as 'A' and 'a' do, so folding by that bit
// without a range check would make them equal. The same holds for the second bytes 0x89 and 0xa9
// of the UTF-8 pair, which must also stay distinct. An empty needle is found in any text.
TEST(AsciiCase, OnlyAsciiLettersFold) {
  EXPECT_TRUE(eq_ignore_case("Content-Type", "content-TYPE"));
  EXPECT_TRUE(eq_ignore_case("", ""));
  EXPECT_FALSE(eq_ignore_case("abc", "abcd"));
  EXPECT_FALSE(eq_ignore_case("[", "{")) << "only A-Z are folded";
  EXPECT_FALSE(eq_ignore_case("\xc3\x89", "\xc3\xa9"));
  EXPECT_TRUE(contains_ignore_case("Foo, Keep-Alive", "keep-alive"));
  EXPECT_TRUE(contains_ignore_case("x", ""));
  EXPECT_FALSE(contains_ignore_case("keep", "keep-alive"));
}

// One optional sign is read, then digits up to the first other character: "12ab" gives 12. No
// digits give 0, leading blanks are not skipped, and a value out of range is clamped to the
// nearest 32-bit limit.
TEST(LenientInt, SignThenLeadingDigits) {
  // The lowest value is written as -2147483647 - 1 because the literal 2147483648 does not fit a
  // 32-bit int, even with a minus sign before it.
  const std::pair<std::string_view, int> cases[] = {
      {"9999", 9999},
      {"-1", -1},
      {"+7", 7},
      {"12ab", 12},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {" 5", 0},
      {"99999999999", 2147483647},
      {"-99999999999", -2147483647 - 1},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(lenient_to_int32(text), value) << text;
}

// A header with an empty name, or with a space in its name, is left out, and the ones around it
// keep their order. Four headers go in here, and Host and X-A come out.
TEST(ConvertRequest, KeepsValidHeadersInOrderAndDropsTheRest) {
  http1::ParsedRequest req =
      request_with({{"Host", "h"}, {"", "folded"}, {"Bad Name", "x"}, {"X-A", "1"}});
  req.method = "PUT";
  req.target = "/t?a=1";
  req.body = "payload";
  const Request out = convert_picoev_request(req);
  EXPECT_EQ(Pairs(out.header.begin(), out.header.end()), (Pairs{{"Host", "h"}, {"X-A", "1"}}));
  EXPECT_EQ(out.method, Method::PUT);
  EXPECT_EQ(out.target, "/t?a=1");
  EXPECT_EQ(out.body, "payload");
  EXPECT_EQ(out.version, Version::HTTP_1_1);

  OrderedMap params;
  params.set("id", "7");
  // The context gets its parameters and query from the caller, while its path is cut from the raw
  // target. Its own headers start empty because they are those of the answer; the request's
  // headers are in the converted request.
  const Context ctx = create_picoev_context(req, params, parse_path_and_query(req.target).query);
  EXPECT_EQ(ctx.raw_path, "/t?a=1");
  EXPECT_EQ(ctx.path, "/t");
  EXPECT_EQ(ctx.params.get("id"), "7");
  EXPECT_EQ(ctx.query.get("a"), "1");
  EXPECT_EQ(ctx.status_code, 200);
  EXPECT_TRUE(ctx.headers.empty());
  EXPECT_EQ(ctx.body, "payload");
}

// The callback driven in-process: request bytes in, exact answer bytes out.
class Callback : public ::testing::Test {
 protected:
  // One answer as a caller would see it. The bytes are held in a string of their own, so they
  // outlive the buffer they were written to.
  struct Answer {
    std::string bytes;
    bool closes;
  };

  // `drain`: the connection closes after this request, as while the server drains.
  Answer answer(std::string_view raw, bool drain = false) {
    // Parses the bytes, runs the callback once and copies out what it wrote. It goes through
    // user_data, so a test can serve another application by changing that member first.
    http1::ParsedRequest req;
    const http1::ParseResult parsed = http1::parse_request(raw, req);
    EXPECT_EQ(parsed.status, http1::ParseStatus::complete) << raw;
    // Whatever follows the head becomes the body, without a look at Content-Length. The raw text
    // must therefore hold exactly one request; a second one behind it would be taken as body.
    req.body = raw.substr(parsed.head_length);
    req.close_after = drain;
    // Backs the response buffer, so it has to be declared before it and stay alive until the copy
    // is taken. It is local, so a handler that calls answer() again writes to a region of its own.
    std::vector<char> region(65536);
    http1::ResponseBuffer res(region.data(), region.size());
    picoev_callback(&user_data, req, res);
    // One request must count as one answer, also when a handler threw or the target was refused.
    EXPECT_EQ(res.answers(), 1u);
    return {res.pending_copy(), res.close_requested()};
  }

  Lirn app;
  // Served as listen() serves: every answer after the first reuses the
  // storage of the one before.
  RequestStorage storage{PicoevConfig{}};
  // Holds the addresses of app and storage rather than copies, so routes a test adds to app later
  // are served.
  PicoevUserData user_data{&app, PicoevConfig{}, &storage};
};

// The lines the server adds when the connection stays open, with the timeout and request limit
// that a default PicoevConfig gives. The close variant has only "Connection: close".
constexpr const char* kKeepAliveLines =
    "Connection: keep-alive\r\nKeep-Alive: timeout=30, max=10000\r\n";

// With no route and no not-found handler the server answers by itself. Its Content-Type has no
// charset, unlike the one ctx.text() produces, which tells the two kinds of answer apart.
TEST_F(Callback, FixedNotFoundAnswer) {
  Answer a = answer("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(a.bytes, std::string("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n") +
                         kKeepAliveLines + "Content-Length: 9\r\n\r\nNot Found");
  EXPECT_FALSE(a.closes);
  a = answer("GET /nothing HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(a.bytes,
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nConnection: close\r\n"
            "Content-Length: 9\r\n\r\nNot Found");
  EXPECT_TRUE(a.closes);
}

TEST_F(Callback, RoutedAnswerRunsMiddlewareNotFoundDoesNot) {
  // The header is set after next() returns and is still sent, because the head is written only
  // once the whole chain is done.
  app.use([](Context& ctx, Next next) {
    Response resp = next(ctx);
    ctx.headers.set("X-Middleware", "applied");
    return resp;
  });
  app.get("/api/users/:id", [](Context& ctx) {
    return ctx.json("{\"id\": \"" + std::string(ctx.params.value_or("id", "")) + "\"}");
  });
  app.not_found([](Context& ctx) { return ctx.text("nf " + ctx.path); });
  // Called once the middleware and routes are in place, before the first request is answered.
  app.precompute_middleware_prefixes();

  // Headers from the context come first, then Content-Type, the connection lines and the length.
  // The length 12 is that of {"id": "42"} with its space.
  EXPECT_EQ(answer("GET /api/users/42 HTTP/1.1\r\n\r\n").bytes,
            std::string("HTTP/1.1 200 OK\r\nX-Middleware: applied\r\n"
                        "Content-Type: application/json; charset=utf-8\r\n") +
                kKeepAliveLines + "Content-Length: 12\r\n\r\n{\"id\": \"42\"}");
  EXPECT_EQ(answer("GET /x?q=1 HTTP/1.1\r\n\r\n").bytes,
            std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n") +
                kKeepAliveLines + "Content-Length: 5\r\n\r\nnf /x")
      << "not-found handler: default status 200, no middleware header";
}

TEST_F(Callback, MethodsAreExactAndHeadIsNotRoutedToGet) {
  app.get("/r", [](Context& ctx) { return ctx.text("get"); });
  app.put("/r", [](Context& ctx) { return ctx.text("put"); });
  app.delete_("/r", [](Context& ctx) { return ctx.text("delete"); });
  app.patch("/r", [](Context& ctx) { return ctx.text("patch"); });
  // Each tail begins with the blank line, so the body is matched whole and not just its end.
  // Lower-case "get" finds no route, although the classifier puts unknown methods in the GET
  // class. The HEAD row expects the blank line to be the last thing sent.
  const std::pair<const char*, const char*> cases[] = {
      {"GET", "\r\n\r\nget"},        {"PUT", "\r\n\r\nput"},       {"DELETE", "\r\n\r\ndelete"},
      {"PATCH", "\r\n\r\npatch"},    {"get", "\r\n\r\nNot Found"}, {"HEAD", "\r\n\r\n"},
      {"POST", "\r\n\r\nNot Found"},
  };
  for (const auto& [method, tail] : cases) {
    const std::string bytes = answer(std::string(method) + " /r HTTP/1.1\r\n\r\n").bytes;
    EXPECT_TRUE(bytes.ends_with(tail)) << method << " got: " << bytes;
  }
}

TEST_F(Callback, LoginThatSetsTwoCookiesSendsTwoSetCookieLines) {
  app.post("/login", [](Context& ctx) {
    // Attributes left unset do not appear in the line: the second cookie has neither HttpOnly nor
    // Secure, only its path and age.
    const Cookie cookies[] = {
        {.name = "session",
         .value = "s3cr3t",
         .path = "/",
         .http_only = true,
         .secure = true,
         .same_site = SameSite::lax},
        {.name = "theme", .value = "dark", .path = "/", .max_age = 86400},
    };
    // Uses add() and not set(), because both lines carry the same header name and the first must
    // survive the second.
    for (const Cookie& cookie : cookies)
      ctx.headers.add("Set-Cookie", set_cookie_value(cookie).value());
    return ctx.json("{\"ok\": true}");
  });
  for (int round = 0; round < 2; ++round) {  // the second answer reuses the first's storage
    // If headers stayed in the storage after round 0, round 1 would send four Set-Cookie lines.
    SCOPED_TRACE(round);
    EXPECT_EQ(answer("POST /login HTTP/1.1\r\nContent-Length: 0\r\n\r\n").bytes,
              std::string("HTTP/1.1 200 OK\r\n"
                          "Set-Cookie: session=s3cr3t; Path=/; HttpOnly; Secure; SameSite=Lax\r\n"
                          "Set-Cookie: theme=dark; Path=/; Max-Age=86400\r\n"
                          "Content-Type: application/json; charset=utf-8\r\n") +
                  kKeepAliveLines + "Content-Length: 12\r\n\r\n{\"ok\": true}");
  }
}

TEST_F(Callback, WildcardTextReachesTheHandlerAndNoOtherRoute) {
  // Prints the wildcard text in brackets and the id, or "-" without one, so text left over from an
  // earlier request would show in the body.
  const auto show = [](Context& ctx) {
    return ctx.text("[" + ctx.wildcard + "] " + std::string(ctx.params.value_or("id", "-")));
  };
  app.get("/files/**", show);
  app.get("/users/:id", show);
  app.get("/health", show);
  app.not_found(show);
  // The order matters: targets without wildcard text follow ones that had some, so a stale value
  // would surface. The query is not part of the wildcard, so "/files/a/b.txt?x=1" gives "a/b.txt".
  // As show is also the not-found handler, the "/files/" row fixes the empty text, not which route
  // ran.
  const std::pair<const char*, const char*> cases[] = {
      {"/files/a/b.txt?x=1", "[a/b.txt] -"},
      {"/users/42", "[] 42"},  // after a wildcard answer, with the same storage
      {"/files/", "[] -"},
      {"/files/x", "[x] -"},
      {"/health", "[] -"},
      {"/files/y", "[y] -"},
      {"/nothing", "[] -"},
  };
  for (const auto& [target, body] : cases) {
    const std::string bytes = answer(std::string("GET ") + target + " HTTP/1.1\r\n\r\n").bytes;
    EXPECT_TRUE(bytes.ends_with(std::string("\r\n\r\n") + body)) << target << " got: " << bytes;
  }
}

// The status set by no_content() is already in the context when next() returns, so the middleware
// can report 204. The answer keeps its Content-Type and connection lines, but it ends at the blank
// line with no Content-Length.
TEST_F(Callback, NoContentAnswersWith204AndNoLengthOrBody) {
  app.delete_("/items/:id", [](Context& ctx) { return ctx.no_content(); });
  app.use([](Context& ctx, Next next) {
    Response resp = next(ctx);
    ctx.headers.set("X-Status-Seen", std::to_string(ctx.status_code));
    return resp;
  });
  app.precompute_middleware_prefixes();
  EXPECT_EQ(answer("DELETE /items/7 HTTP/1.1\r\n\r\n").bytes,
            std::string("HTTP/1.1 204 No Content\r\nX-Status-Seen: 204\r\n"
                        "Content-Type: text/plain; charset=utf-8\r\n") +
                kKeepAliveLines + "\r\n");
}

TEST(MethodName, EveryClassHasItsName) {
  const std::pair<Method, std::string_view> cases[] = {
      {Method::GET, "GET"},         {Method::HEAD, "HEAD"},     {Method::POST, "POST"},
      {Method::PUT, "PUT"},         {Method::DELETE, "DELETE"}, {Method::PATCH, "PATCH"},
      {Method::OPTIONS, "OPTIONS"},
  };
  // Checks both directions, so for these seven names to_string and the classifier are inverses of
  // each other.
  for (const auto& [method, name] : cases) {
    EXPECT_EQ(to_string(method), name);
    EXPECT_EQ(parse_http_method_fast(name), method) << name << ": the name classes back";
  }
  // Fails at compile time if to_string stops being usable in constant expressions.
  static_assert(to_string(Method::PATCH) == "PATCH");
}

// The handler sees the body twice, in the context and in the request inside it: "abc", the bar and
// "abc" make the 7 bytes of the length.
TEST_F(Callback, RequestBodyReachesTheHandler) {
  app.post("/echo", [](Context& ctx) { return ctx.text(ctx.body + "|" + ctx.request.body); });
  EXPECT_TRUE(answer("POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc")
                  .bytes.ends_with("Content-Length: 7\r\n\r\nabc|abc"));
}

TEST_F(Callback, NoApplicationGetsTheFixed500) {
  http1::ParsedRequest req = request_with({});
  std::vector<char> region(1024);
  http1::ResponseBuffer res(region.data(), region.size());
  // Hides the fixture's member of the same name. The application pointer is null and no storage is
  // given, so the callback has to answer without either.
  PicoevUserData user_data{nullptr, PicoevConfig{}};
  picoev_callback(&user_data, req, res);
  EXPECT_EQ(res.pending_copy(), "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
}

// Three requests go through the same storage. The first handler changes nearly every part of its
// context, the second request shows that a plain route starts from defaults, and the third returns
// to the first route to show that its parameters and query are fresh.
TEST_F(Callback, NothingCarriesOverFromOneRequestToTheNext) {
  // Each entry is a copy taken before its handler changes anything. If a copy shared text with the
  // live context, the later appends would show up in the checks below.
  std::vector<Context> seen;
  app.use([](Context& ctx, Next next) {
    Response resp = next(ctx);
    ctx.headers.set("X-Middleware", "applied");
    return resp;
  });
  app.get("/a/:id", [&seen](Context& ctx) {
    seen.push_back(ctx);  // a copy a handler keeps must stay as it was
    ctx.status(201);
    // Too long for a string's inline buffer, so the value takes heap memory and a buffer reused
    // between requests would be noticed.
    ctx.headers.set("X-Only-A", "a value longer than the small-string buffer");
    ctx.params.set("extra", "1");
    ctx.query.set("extra", "1");
    ctx.body.append("changed");
    ctx.request.target.append("changed");
    return ctx.text("a");
  });
  app.get("/b", [&seen](Context& ctx) {
    seen.push_back(ctx);
    return ctx.text("b");
  });
  app.precompute_middleware_prefixes();

  answer(
      "GET /a/first?q=1 HTTP/1.1\r\nHost: x\r\nX-Long: a request header value of some length\r\n\r\n");
  const Answer b = answer("GET /b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(b.bytes, std::string("HTTP/1.1 200 OK\r\nX-Middleware: applied\r\n"
                                 "Content-Type: text/plain; charset=utf-8\r\n") +
                         kKeepAliveLines + "Content-Length: 1\r\n\r\nb");
  answer("GET /a/second HTTP/1.1\r\n\r\n");

  // Stops the test if a handler did not run, since the entries are indexed right after. No more
  // requests follow, so references into the vector stay valid.
  ASSERT_EQ(seen.size(), 3u);
  const Context& first = seen[0];
  EXPECT_EQ(first.path, "/a/first");
  EXPECT_EQ(first.raw_path, "/a/first?q=1");
  EXPECT_EQ(first.request.target, "/a/first?q=1");
  EXPECT_EQ(Pairs(first.params.begin(), first.params.end()), (Pairs{{"id", "first"}}));
  EXPECT_EQ(Pairs(first.query.begin(), first.query.end()), (Pairs{{"q", "1"}}));
  EXPECT_EQ(Pairs(first.request.header.begin(), first.request.header.end()),
            (Pairs{{"Host", "x"}, {"X-Long", "a request header value of some length"}}));

  const Context& plain = seen[1];
  EXPECT_EQ(plain.path, "/b");
  EXPECT_EQ(plain.raw_path, "/b");
  EXPECT_EQ(plain.request.target, "/b");
  EXPECT_EQ(plain.status_code, 200);
  EXPECT_TRUE(plain.headers.empty());
  EXPECT_TRUE(plain.params.empty());
  EXPECT_TRUE(plain.query.empty());
  EXPECT_TRUE(plain.body.empty());
  EXPECT_TRUE(plain.request.header.empty());
  EXPECT_TRUE(plain.request.body.empty());

  const Context& second = seen[2];
  EXPECT_EQ(Pairs(second.params.begin(), second.params.end()), (Pairs{{"id", "second"}}));
  EXPECT_TRUE(second.query.empty());
  EXPECT_EQ(second.status_code, 200);
  // Empty although the middleware sets a header, because the copy was made in the handler, before
  // next() returned to the middleware.
  EXPECT_TRUE(second.headers.empty());
  EXPECT_EQ(second.request.target, "/a/second");
}

// The inner request uses the same user_data and storage while the outer context is still in use.
// If both took the one stored context, the outer path would turn into "/inner" and X-Outer would
// be lost.
TEST_F(Callback, AHandlerThatAnswersAnotherRequestInsideGetsItsOwnContext) {
  app.get("/outer", [this](Context& ctx) {
    ctx.headers.set("X-Outer", "1");
    const Answer inner = answer("GET /inner?x=1 HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(inner.bytes.ends_with("\r\n\r\ninner /inner"));
    EXPECT_EQ(ctx.path, "/outer") << "the inner request left this one's context alone";
    EXPECT_EQ(ctx.headers.get("X-Outer"), "1");
    return ctx.text("outer " + ctx.path);
  });
  app.get("/inner", [](Context& ctx) { return ctx.text("inner " + ctx.path); });
  const Answer outer = answer("GET /outer HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(outer.bytes.starts_with("HTTP/1.1 200 OK\r\nX-Outer: 1\r\n"));
  EXPECT_TRUE(outer.bytes.ends_with("\r\n\r\nouter /outer"));
}

// Whatever a handler, a middleware (before or after next) or the not-found
// handler throws, that request gets the fixed 500 and one line on standard
// error naming it; the next request is answered as if nothing happened.
TEST_F(Callback, AThrowingHandlerOrMiddlewareGetsTheFixed500) {
  // Where the exception is raised and what kind it is. The two are separate because the logged
  // line names the route or the not-found handler, and has other wording for something that is not
  // a std::exception.
  enum class Where { handler, before_next, after_next, not_found };
  enum class What { standard, other, no_memory };
  const auto raise = [](What what) {
    switch (what) {
      case What::standard: throw std::invalid_argument("stoi");
      case What::other: throw 42;
      // The expected line contains "std::bad_alloc", which is what what() returns in libstdc++ and
      // libc++.
      case What::no_memory: throw std::bad_alloc();
    }
  };
  struct Case {
    Where where;
    What what;
    const char* request;
    const char* line;  // on standard error
  };
  // The line quotes the target as received, with its query, but names the route by its pattern:
  // "/users/1?q" is reported against /users/:id. A throwing middleware is also reported under the
  // route it wraps.
  const Case cases[] = {
      {Where::handler, What::standard, "GET /users/abc HTTP/1.1\r\n\r\n",
       "[lirn] GET /users/abc: the route /users/:id threw: stoi; answered 500\n"},
      {Where::handler, What::other, "GET /users/abc HTTP/1.1\r\n\r\n",
       "[lirn] GET /users/abc: the route /users/:id threw an exception that is not a "
       "std::exception; answered 500\n"},
      {Where::handler, What::no_memory, "GET /users/abc HTTP/1.1\r\n\r\n",
       "[lirn] GET /users/abc: the route /users/:id threw: std::bad_alloc; answered 500\n"},
      {Where::before_next, What::standard, "GET /users/1?q HTTP/1.1\r\n\r\n",
       "[lirn] GET /users/1?q: the route /users/:id threw: stoi; answered 500\n"},
      {Where::after_next, What::other, "GET /users/1 HTTP/1.1\r\n\r\n",
       "[lirn] GET /users/1: the route /users/:id threw an exception that is not a "
       "std::exception; answered 500\n"},
      {Where::not_found, What::standard, "GET /nowhere HTTP/1.1\r\n\r\n",
       "[lirn] GET /nowhere: the not-found handler threw: stoi; answered 500\n"},
  };
  constexpr std::string_view kFixed500 =
      "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
  for (const Case& c : cases) {
    // A new application and storage for each case, because the handlers capture the loop's case by
    // reference and must not be used after it.
    Lirn served;
    served.get("/users/:id", [&](Context& ctx) {
      // The throw depends on the id, so the follow-up request for /users/7 passes through the same
      // handler unharmed. The middleware conditions below are tied to their own targets for the
      // same reason.
      if (c.where == Where::handler && ctx.params.value_or("id", "") == "abc") raise(c.what);
      ctx.headers.set("X-Half-Done", "1");  // written for nobody when a middleware throws after
      return ctx.text("user " + std::string(ctx.params.value_or("id", "")));
    });
    served.use([&](Context& ctx, Next next) {
      if (c.where == Where::before_next && ctx.raw_path.ends_with("?q")) raise(c.what);
      Response resp = next(ctx);
      if (c.where == Where::after_next && ctx.path == "/users/1") raise(c.what);
      return resp;
    });
    served.not_found([&](Context& ctx) {
      if (c.where == Where::not_found) raise(c.what);
      return ctx.text("nf");
    });
    served.precompute_middleware_prefixes();
    RequestStorage kept{PicoevConfig{}};
    PicoevUserData data{&served, PicoevConfig{}, &kept};
    // Points answer() at this iteration's application and storage. Both end with the iteration, so
    // this must be set again before the next request.
    user_data = data;

    // Captured around the failing request alone, so the comparison below requires exactly one
    // line.
    testing::internal::CaptureStderr();
    const Answer failed = answer(c.request);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed.bytes, kFixed500) << c.line;
    EXPECT_FALSE(failed.closes) << c.line;
    EXPECT_EQ(err, c.line);
    // The same storage serves the next request as if nothing had happened.
    const Answer next = answer("GET /users/7 HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(next.bytes.starts_with("HTTP/1.1 200 OK\r\nX-Half-Done: 1\r\n")) << next.bytes;
    EXPECT_TRUE(next.bytes.ends_with("\r\n\r\nuser 7")) << next.bytes;
  }
}

// A code that is not of three digits, set by a handler, a middleware or
// the not-found handler, is the application's error: the fixed 500 goes
// instead, and a line names the request and the route it came from.
TEST_F(Callback, AStatusOutsideThreeDigitsGetsTheFixed500) {
  // Each source sets its bad code in a different way: this handler before it builds the response,
  // the middleware after next() has returned a good one, and the not-found handler after building
  // it.
  app.get("/x", [](Context& ctx) {
    ctx.status(1234);
    return ctx.text("x");
  });
  app.get("/later", [](Context& ctx) { return ctx.text("later"); });
  app.use([](Context& ctx, Next next) {
    Response resp = next(ctx);
    if (ctx.path == "/later") ctx.status(-7);
    return resp;
  });
  app.not_found([](Context& ctx) {
    Response resp = ctx.text("nf");
    ctx.status(0);
    // The code is cleared in the context and in the response, so the status is 0 whichever of the
    // two is read.
    resp.status_code = 0;
    return resp;
  });
  app.precompute_middleware_prefixes();
  const std::pair<const char*, const char*> cases[] = {
      {"GET /x HTTP/1.1\r\n\r\n",
       "[lirn] GET /x: the route /x answered status 1234, outside 100-999; answered 500\n"},
      {"GET /later?q=1 HTTP/1.1\r\n\r\n",
       "[lirn] GET /later?q=1: the route /later answered status -7, outside 100-999; answered "
       "500\n"},
      {"GET /nowhere HTTP/1.1\r\n\r\n",
       "[lirn] GET /nowhere: the not-found handler answered status 0, outside 100-999; answered "
       "500\n"},
  };
  for (const auto& [request, line] : cases) {
    testing::internal::CaptureStderr();
    const Answer a = answer(request);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.bytes, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n")
        << request;
    EXPECT_FALSE(a.closes) << request;
    EXPECT_EQ(err, line);
  }
}

// A handler's "Connection: keep-alive" stands only where the connection is
// kept: an answer after which the server closes says "close" instead.
TEST_F(Callback, AHandlersKeepAliveNeverContradictsAClose) {
  app.get("/ka", [](Context& ctx) {
    ctx.headers.set("Connection", "keep-alive");
    return ctx.text("ka");
  });
  // One request with the expected connection lines and close flag; drain stands for a server that
  // is shutting down.
  struct Case {
    const char* request;
    bool drain;
    const char* lines;  // between the status line and the Content-Length line
    bool closes;
  };
  // The place of the line shows who wrote it: the handler's stands before Content-Type, the
  // server's after it. Where the handler's is kept, the server adds no connection line and no
  // Keep-Alive line of its own.
  const Case cases[] = {
      {"GET /ka HTTP/1.1\r\nConnection: close\r\n\r\n", false,
       "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n", true},
      {"GET /ka HTTP/1.0\r\n\r\n", false,
       "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n", true},
      {"GET /ka HTTP/1.1\r\n\r\n", true,
       "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n", true},
      {"GET /ka HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false,
       "Connection: keep-alive\r\nContent-Type: text/plain; charset=utf-8\r\n", false},
      {"GET /ka HTTP/1.1\r\n\r\n", false,
       "Connection: keep-alive\r\nContent-Type: text/plain; charset=utf-8\r\n", false},
  };
  for (const Case& c : cases) {
    const Answer a = answer(c.request, c.drain);
    EXPECT_EQ(a.bytes, std::string("HTTP/1.1 200 OK\r\n") + c.lines + "Content-Length: 2\r\n\r\nka")
        << c.request << (c.drain ? " (drain)" : "");
    EXPECT_EQ(a.closes, c.closes) << c.request << (c.drain ? " (drain)" : "");
  }
}

// An absolute-form target is routed by its path and query (RFC 9112,
// section 3.2.2): the context's path and raw path are those of the
// origin-form, the request's target stays as received.
TEST_F(Callback, AnAbsoluteFormTargetIsRoutedByItsPath) {
  const auto show = [](Context& ctx) {
    return ctx.text(ctx.path + "|" + ctx.raw_path + "|" + ctx.request.target + "|" +
                    std::string(ctx.query.value_or("q", "-")) + "|" +
                    std::string(ctx.params.value_or("id", "-")));
  };
  app.get("/api/health", show);
  app.get("/", show);
  app.get("/users/:id", show);
  app.not_found(show);
  const std::pair<const char*, const char*> cases[] = {
      {"http://host/api/health", "/api/health|/api/health|http://host/api/health|-|-"},
      {"HTTPS://host:8443/api/health?q=1",
       "/api/health|/api/health?q=1|HTTPS://host:8443/api/health?q=1|1|-"},
      {"http://host", "/|/|http://host|-|-"},
      {"http://host?q=2", "/|/?q=2|http://host?q=2|2|-"},
      {"http://[::1]/users/7?q=3", "/users/7|/users/7?q=3|http://[::1]/users/7?q=3|3|7"},
      {"http://host/nowhere?q=4", "/nowhere|/nowhere?q=4|http://host/nowhere?q=4|4|-"},
      {"/api/health?q=5", "/api/health|/api/health?q=5|/api/health?q=5|5|-"},
  };
  for (const auto& [target, body] : cases) {
    // The Host header differs from the host in the target, and routing takes no notice of either.
    const Answer a = answer(std::string("GET ") + target + " HTTP/1.1\r\nHost: other\r\n\r\n");
    EXPECT_TRUE(a.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << target << " got: " << a.bytes;
    EXPECT_TRUE(a.bytes.ends_with(std::string("\r\n\r\n") + body)) << target << " got: " << a.bytes;
    EXPECT_FALSE(a.closes) << target;
  }
}

// "OPTIONS *" asks about the server itself (RFC 9112, section 3.2.4): 200
// without a body, no route, middleware or not-found handler running. "*"
// with another method, and a malformed absolute form, are refused with 400.
TEST_F(Callback, TargetsNoRouteIsLookedUpFor) {
  // Counts each run of the middleware, the route and the not-found handler, so a single number
  // proves that none was reached.
  int ran = 0;
  app.use([&ran](Context& ctx, Next next) {
    ++ran;
    return next(ctx);
  });
  app.get("/", [&ran](Context& ctx) {
    ++ran;
    return ctx.text("root");
  });
  app.not_found([&ran](Context& ctx) {
    ++ran;
    return ctx.text("nf");
  });
  app.precompute_middleware_prefixes();
  // A refusal closes the connection. Its 12 bytes are "Bad Request" and the newline.
  constexpr std::string_view kBadRequest =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nConnection: close\r\n"
      "Content-Length: 12\r\n\r\nBad Request\n";
  struct Case {
    const char* request;
    std::string bytes;
    bool closes;
  };
  // Keep-alive rules still hold for "OPTIONS *": an HTTP/1.0 request without a Connection header
  // is closed. The method is matched with its case, so "options *" is refused. The HEAD row cuts
  // the refusal after its blank line, the 4 being the length of that separator, and still
  // announces a length of 12.
  const Case cases[] = {
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
       std::string("HTTP/1.1 200 OK\r\n") + kKeepAliveLines + "Content-Length: 0\r\n\r\n", false},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", true},
      {"OPTIONS * HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", true},
      {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", std::string(kBadRequest), true},
      // An answer to HEAD has no body: the refusal's head alone.
      {"HEAD * HTTP/1.1\r\nHost: x\r\n\r\n",
       std::string(kBadRequest.substr(0, kBadRequest.find("\r\n\r\n") + 4)), true},
      {"options * HTTP/1.1\r\nHost: x\r\n\r\n", std::string(kBadRequest), true},
      {"GET ftp://x/ HTTP/1.1\r\nHost: x\r\n\r\n", std::string(kBadRequest), true},
      {"OPTIONS http:/x HTTP/1.1\r\nHost: x\r\n\r\n", std::string(kBadRequest), true},
      {"GET http:// HTTP/1.1\r\nHost: x\r\n\r\n", std::string(kBadRequest), true},
  };
  for (const Case& c : cases) {
    const Answer a = answer(c.request);
    EXPECT_EQ(a.bytes, c.bytes) << c.request;
    EXPECT_EQ(a.closes, c.closes) << c.request;
  }
  // Must come before the next request, which does reach the not-found handler and raises the
  // count.
  EXPECT_EQ(ran, 0) << "a route, the middleware or the not-found handler ran";
  EXPECT_TRUE(answer("OPTIONS / HTTP/1.1\r\n\r\n").bytes.ends_with("\r\n\r\nnf"))
      << "OPTIONS of a path is routed as before";
}

TEST_F(Callback, AFailedRequestThatAskedForCloseIsClosed) {
  // The return type is spelled out because the body only throws, and it would otherwise be deduced
  // as void.
  app.get("/boom", [](Context&) -> Response { throw std::runtime_error("boom"); });
  testing::internal::CaptureStderr();
  const Answer a = answer("GET /boom HTTP/1.1\r\nConnection: close\r\n\r\n");
  testing::internal::GetCapturedStderr();
  // The fixed 500 has no Connection line even here; the close is carried only by the flag.
  EXPECT_EQ(a.bytes, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(a.closes);
}

// On a connection, the failed request's 500 is followed by the answer to
// the request pipelined behind it, and another connection is untouched.
TEST_F(Callback, AThrowingHandlerLeavesItsConnectionAndOthersServing) {
  app.get("/boom", [](Context&) -> Response { throw std::runtime_error("boom"); });
  app.get("/ok", [](Context& ctx) { return ctx.text("ok"); });
  // Declared before the connections that use them, so the pools are destroyed after them.
  io::BufferPool request_blocks(8192), answer_blocks(65536);
  // Captures nothing: the user data arrives through the void pointer that each connection was
  // given, and must be cast back to the type that was passed in.
  const auto dispatch = [](void* data, const http1::ParsedRequest& request,
                           http1::ResponseBuffer& response) {
    return picoev_callback(static_cast<PicoevUserData*>(data), request, response);
  };
  // Both connections share the pools, the user data and the parse storage, so damage done by the
  // failing request could reach the second one.
  http1::Connection first(request_blocks, answer_blocks, dispatch, &user_data,
                          http1::kMaxHeaderLines, &storage.parse);
  http1::Connection second(request_blocks, answer_blocks, dispatch, &user_data,
                           http1::kMaxHeaderLines, &storage.parse);
  testing::internal::CaptureStderr();
  // Both requests arrive in one feed, so the second is already waiting when the first one throws.
  first.feed("GET /boom HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  testing::internal::GetCapturedStderr();
  const std::string ok =
      std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n") +
      kKeepAliveLines + "Content-Length: 2\r\n\r\nok";
  // The answers stand in the order of the requests, and the failed one neither drops nor delays
  // the one behind it.
  EXPECT_EQ(first.pending_output(),
            "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n" + ok);
  EXPECT_FALSE(first.closing());
  second.feed("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(second.pending_output(), ok);
}

TEST(TargetSplit, LongTargetsCutAtTheLastQuestionMark) {
  // Around the eight-byte words the search reads, from the end.
  for (std::size_t before = 0; before < 20; ++before) {
    // The text after '?' is empty or 3 to 21 bytes long, which puts the mark at each offset within
    // an eight-byte word.
    for (std::size_t after = 0; after < 20; ++after) {
      const std::string path = "/" + std::string(before, 'p');
      // With before 2 and after 3 the target is "/pp?k=vvv". With after 0 it ends in a bare '?',
      // which is cut from the path and gives no pair.
      const std::string target = path + "?" + (after > 0 ? "k=" + std::string(after, 'v') : "");
      const PathAndQuery split = parse_path_and_query(target);
      EXPECT_EQ(split.path, path) << target;
      EXPECT_EQ(split.query.size(), after > 0 ? 1u : 0u) << target;
      // Without a '?' the search runs off the start of the text, and the whole target is the path.
      EXPECT_EQ(parse_path_and_query(path).path, path);
      EXPECT_TRUE(parse_path_and_query(path).query.empty());
    }
  }
  // The two marks are two bytes apart and more than a word from the end, so a search that meets
  // both in one word must still choose the later.
  EXPECT_EQ(parse_path_and_query("/a?b?cccccccccccccccc=1").path, "/a?b");
}

}  // namespace
}  // namespace lirn
