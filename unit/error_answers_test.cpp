// What the application makes of a failed request (the error handler, the
// 500 that keeps the headers set before the throw), middleware around the
// not-found answers, and what the answer observer learns of the route and
// the request id.

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lirn/app.h"
#include "lirn/http1/request_parser.h"
#include "lirn/server/answer_head.h"
#include "lirn/server/intake.h"
#include "lirn/server/request_storage.h"

namespace lirn {
namespace {

constexpr std::string_view kKeepAlive =
    "Connection: keep-alive\r\nKeep-Alive: timeout=30, max=10000\r\n";
constexpr std::string_view kFixed500 =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";

// An error type of the application's own, told apart by the error handler.
struct NotAllowed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Where the test's application throws.
enum class Where { nowhere, handler, before_next, after_next, not_found };

// The application of these tests: a middleware that sets a request id
// before `next` (as request-id and CORS middleware do), a route
// /users/:id, a not-found handler, each throwing when told to.
class Failing : public testing::Test {
 protected:
  struct Answer {
    std::string bytes;
    bool closes;
  };

  void SetUp() override {
    app.use([this](Context& ctx, Next next) {
      ctx.headers.set("X-Request-Id", "r-" + ctx.path.substr(ctx.path.rfind('/') + 1));
      if (where == Where::before_next) throw NotAllowed("before");
      Response resp = next(ctx);
      if (where == Where::after_next) throw std::runtime_error("after");
      return resp;
    });
    app.get("/users/:id", [this](Context& ctx) {
      if (where == Where::handler) throw NotAllowed("handler");
      return ctx.text("user " + std::string(ctx.params.value_or("id", "")));
    });
    app.precompute_middleware_prefixes();
  }

  void set_not_found_handler() {
    app.not_found([this](Context& ctx) {
      if (where == Where::not_found) throw 7;
      ctx.status(404);
      return ctx.text("no " + ctx.path);
    });
  }

  Answer answer(std::string_view raw) {
    http1::ParsedRequest req;
    const http1::ParseResult parsed = http1::parse_request(raw, req);
    EXPECT_EQ(parsed.status, http1::ParseStatus::complete) << raw;
    std::vector<char> region(65536);
    http1::ResponseBuffer res(region.data(), region.size());
    picoev_callback(&user_data, req, res);
    EXPECT_EQ(res.answers(), 1u);
    return {res.pending_copy(), res.close_requested()};
  }

  // The answer and what went to standard error meanwhile.
  std::pair<Answer, std::string> answer_and_err(std::string_view raw) {
    testing::internal::CaptureStderr();
    Answer a = answer(raw);
    return {a, testing::internal::GetCapturedStderr()};
  }

  Where where = Where::nowhere;
  Lirn app;
  RequestStorage storage{PicoevConfig{}};
  PicoevUserData user_data{&app, PicoevConfig{}, &storage};
};

// The error handler answers whatever threw, wherever: the headers the
// middleware set before the throw go out with its answer, its status is
// 500 unless it sets one, it tells the application's own error types
// apart, and nothing goes to standard error. The next request on the same
// storage is answered as usual.
TEST_F(Failing, TheErrorHandlerAnswersWithTheHeadersSetBeforeTheThrow) {
  set_not_found_handler();
  app.on_error([](Context& ctx, std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const NotAllowed& e) {
      ctx.status(403);
      return ctx.json(std::string("{\"denied\": \"") + e.what() + "\"}");
    } catch (const std::exception& e) {
      return ctx.json(std::string("{\"error\": \"") + e.what() + "\"}");
    } catch (...) {
      return ctx.json("{\"error\": \"unknown\"}");
    }
  });
  struct Case {
    Where where;
    const char* request;
    std::string head;  // up to the Content-Type line
    const char* body;
  };
  const Case cases[] = {
      {Where::handler, "GET /users/1 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\nX-Request-Id: r-1\r\n", "{\"denied\": \"handler\"}"},
      {Where::before_next, "GET /users/2 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\nX-Request-Id: r-2\r\n", "{\"denied\": \"before\"}"},
      {Where::after_next, "GET /users/3 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\nX-Request-Id: r-3\r\n", "{\"error\": \"after\"}"},
      // The not-found handler runs without middleware: no request id.
      {Where::not_found, "GET /elsewhere HTTP/1.1\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\n", "{\"error\": \"unknown\"}"},
  };
  for (const Case& c : cases) {
    where = c.where;
    const auto [a, err] = answer_and_err(c.request);
    EXPECT_EQ(a.bytes, c.head + "Content-Type: application/json; charset=utf-8\r\n" +
                           std::string(kKeepAlive) + "Content-Length: " +
                           std::to_string(std::string_view(c.body).size()) + "\r\n\r\n" + c.body)
        << c.request;
    EXPECT_FALSE(a.closes) << c.request;
    EXPECT_EQ(err, "") << c.request;
    where = Where::nowhere;
    EXPECT_TRUE(answer("GET /users/9 HTTP/1.1\r\n\r\n").bytes.ends_with("\r\n\r\nuser 9"))
        << "after " << c.request;
  }
}

// The error handler's answer follows the request's method and connection
// like any other: no body for HEAD, a close for a request that asked for
// one.
TEST_F(Failing, TheErrorHandlersAnswerIsFramedAsAnyOther) {
  // HEAD reaches no GET route: the not-found handler fails for it, inside
  // the middleware.
  set_not_found_handler();
  app.use_middleware_for_not_found();
  app.on_error([](Context& ctx, std::exception_ptr) { return ctx.text("failed"); });
  where = Where::not_found;
  const auto [head, head_err] = answer_and_err("HEAD /nowhere/1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(head.bytes,
            "HTTP/1.1 500 Internal Server Error\r\nX-Request-Id: r-1\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n" +
                std::string(kKeepAlive) + "Content-Length: 6\r\n\r\n");
  EXPECT_FALSE(head.closes);
  where = Where::handler;
  const auto [closing, closing_err] =
      answer_and_err("GET /users/2 HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(closing.bytes,
            "HTTP/1.1 500 Internal Server Error\r\nX-Request-Id: r-2\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
            "Content-Length: 6\r\n\r\nfailed");
  EXPECT_TRUE(closing.closes);
}

// An error handler that throws in turn: the fixed 500, one line naming
// both failures, and the next request is served.
TEST_F(Failing, AnErrorHandlerThatThrowsGivesTheFixed500) {
  set_not_found_handler();
  app.on_error([](Context& ctx, std::exception_ptr) -> Response {
    ctx.headers.set("X-Half", "1");
    if (ctx.path == "/users/1") throw std::logic_error("no template");
    throw 1;
  });
  struct Case {
    Where where;
    const char* request;
    const char* line;
  };
  const Case cases[] = {
      {Where::handler, "GET /users/1 HTTP/1.1\r\n\r\n",
       "[lirn] GET /users/1: the error handler threw: no template while answering what the route "
       "/users/:id threw: handler; answered 500\n"},
      {Where::not_found, "GET /nowhere HTTP/1.1\r\n\r\n",
       "[lirn] GET /nowhere: the error handler threw an exception that is not a std::exception "
       "while answering what the not-found handler threw an exception that is not a "
       "std::exception; answered 500\n"},
  };
  for (const Case& c : cases) {
    where = c.where;
    const auto [a, err] = answer_and_err(c.request);
    EXPECT_EQ(a.bytes, kFixed500) << c.request;
    EXPECT_FALSE(a.closes) << c.request;
    EXPECT_EQ(err, c.line);
    where = Where::nowhere;
    EXPECT_TRUE(answer("GET /users/9 HTTP/1.1\r\n\r\n").bytes.ends_with("\r\n\r\nuser 9"));
  }
}

// Without an error handler, served by listen(settings), the 500 keeps the
// headers set before the throw (only those the writer would write for any
// answer); with none set it is the fixed 500. Served as listen(":port")
// serves, it is always the fixed 500, byte for byte as before.
TEST_F(Failing, WithoutAnErrorHandlerAServicesFailureKeepsItsHeaders) {
  app.use([](Context& ctx, Next next) {
    if (ctx.path == "/users/unsafe") ctx.headers.set("X-Split", "a\r\nInjected: 1");
    if (ctx.path == "/users/bare") ctx.headers.clear();
    return next(ctx);
  });
  app.precompute_middleware_prefixes();
  where = Where::handler;
  const std::string with_id =
      "HTTP/1.1 500 Internal Server Error\r\nX-Request-Id: r-1\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n" +
      std::string(kKeepAlive) + "Content-Length: 0\r\n\r\n";
  const std::string unsafe_left_out =
      "HTTP/1.1 500 Internal Server Error\r\nX-Request-Id: r-unsafe\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n" +
      std::string(kKeepAlive) + "Content-Length: 0\r\n\r\n";
  struct Case {
    bool service;
    const char* request;
    std::string bytes;
    const char* line;  // on standard error
  };
  const Case cases[] = {
      {true, "GET /users/1 HTTP/1.1\r\n\r\n", with_id,
       "[lirn] GET /users/1: the route /users/:id threw: handler; answered 500\n"},
      {true, "GET /users/unsafe HTTP/1.1\r\n\r\n", unsafe_left_out,
       "[lirn] GET /users/unsafe: the route /users/:id threw: handler; answered 500\n"},
      {true, "GET /users/bare HTTP/1.1\r\n\r\n", std::string(kFixed500),
       "[lirn] GET /users/bare: the route /users/:id threw: handler; answered 500\n"},
      {false, "GET /users/1 HTTP/1.1\r\n\r\n", std::string(kFixed500),
       "[lirn] GET /users/1: the route /users/:id threw: handler; answered 500\n"},
  };
  for (const Case& c : cases) {
    storage.rules.service = c.service;
    const auto [a, err] = answer_and_err(c.request);
    EXPECT_EQ(a.bytes, c.bytes) << c.request << (c.service ? " (service)" : "");
    EXPECT_FALSE(a.closes) << c.request;
    EXPECT_EQ(err, c.line);
  }
}

// With middleware for not-found answers, the middleware a route at that
// path would get runs around the not-found handler and around the plain
// 404 (whose bytes are otherwise the fixed one's); without it, as before,
// no middleware runs.
TEST_F(Failing, MiddlewareRunsForNotFoundAnswersWhenAskedTo) {
  int prefix_runs = 0;
  app.use("/api", [&prefix_runs](Context& ctx, Next next) {
    ++prefix_runs;
    Response resp = next(ctx);
    ctx.headers.set("X-Seen-Status", std::to_string(ctx.status_code));
    return resp;
  });
  app.precompute_middleware_prefixes();
  const std::string fixed_404 = "Content-Type: text/plain\r\n" + std::string(kKeepAlive) +
                                "Content-Length: 9\r\n\r\nNot Found";
  struct Case {
    bool option;
    bool handler;
    const char* request;
    std::string bytes;
    int prefix_runs;
  };
  const Case cases[] = {
      {false, false, "GET /x/a HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n" + fixed_404, 0},
      {true, false, "GET /x/a HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nX-Request-Id: r-a\r\n" + fixed_404, 0},
      {true, false, "GET /api/b HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nX-Request-Id: r-b\r\nX-Seen-Status: 404\r\n" + fixed_404, 1},
      {true, false, "HEAD /api/c HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nX-Request-Id: r-c\r\nX-Seen-Status: 404\r\n"
       "Content-Type: text/plain\r\n" +
           std::string(kKeepAlive) + "Content-Length: 9\r\n\r\n",
       1},
      {false, true, "GET /api/d HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n" +
           std::string(kKeepAlive) + "Content-Length: 9\r\n\r\nno /api/d",
       0},
      {true, true, "GET /api/e HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nX-Request-Id: r-e\r\nX-Seen-Status: 404\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n" +
           std::string(kKeepAlive) + "Content-Length: 9\r\n\r\nno /api/e",
       1},
  };
  for (const Case& c : cases) {
    app.use_middleware_for_not_found(c.option);
    app.not_found_handler.reset();
    if (c.handler) set_not_found_handler();
    prefix_runs = 0;
    const Answer a = answer(c.request);
    EXPECT_EQ(a.bytes, c.bytes) << c.request << (c.option ? " (option)" : "");
    EXPECT_EQ(prefix_runs, c.prefix_runs) << c.request;
  }
}

// The option without any middleware: the plain 404 is the fixed one, byte
// for byte, and so is its HEAD answer.
TEST(NotFoundThroughMiddleware, WithoutMiddlewareTheAnswerIsTheFixed404) {
  for (const char* request : {"GET /nowhere HTTP/1.1\r\n\r\n", "HEAD /nowhere HTTP/1.1\r\n\r\n",
                              "GET /nowhere HTTP/1.1\r\nConnection: close\r\n\r\n"}) {
    std::string got[2];
    for (const bool option : {false, true}) {
      Lirn app;
      app.use_middleware_for_not_found(option);
      RequestStorage storage{PicoevConfig{}};
      PicoevUserData data{&app, PicoevConfig{}, &storage};
      http1::ParsedRequest req;
      ASSERT_EQ(http1::parse_request(request, req).status, http1::ParseStatus::complete);
      std::vector<char> region(4096);
      http1::ResponseBuffer res(region.data(), region.size());
      picoev_callback(&data, req, res);
      got[option ? 1 : 0] = res.pending_copy();
    }
    EXPECT_TRUE(got[0].starts_with("HTTP/1.1 404 Not Found\r\n")) << got[0];
    EXPECT_EQ(got[1], got[0]) << request;
  }
}

// What the not-found handler throws, run inside middleware, reaches the
// error handler with the middleware's headers.
TEST_F(Failing, ANotFoundHandlerFailingInsideMiddlewareReachesTheErrorHandler) {
  set_not_found_handler();
  app.use_middleware_for_not_found();
  app.on_error([](Context& ctx, std::exception_ptr) {
    ctx.status(503);
    return ctx.text("later");
  });
  where = Where::not_found;
  EXPECT_EQ(answer("GET /gone HTTP/1.1\r\n\r\n").bytes,
            "HTTP/1.1 503 Service Unavailable\r\nX-Request-Id: r-gone\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n" +
                std::string(kKeepAlive) + "Content-Length: 5\r\n\r\nlater");
  // Without an error handler, the fixed 500 names the not-found handler.
  app.on_error(nullptr);
  const auto [a, err] = answer_and_err("GET /gone HTTP/1.1\r\n\r\n");
  EXPECT_EQ(a.bytes, kFixed500);
  EXPECT_EQ(err,
            "[lirn] GET /gone: the not-found handler threw an exception that is not a "
            "std::exception; answered 500\n");
}

// The observer learns the matched route's pattern (empty when none
// matched) and the request id the application named, from the answer as
// written: routed, not found, failed and answered by the error handler.
TEST_F(Failing, TheObserverSeesTheRouteAndTheRequestId) {
  struct Seen {
    std::string route;
    std::string request_id;
    int status;
  };
  std::vector<Seen> seen;
  app.on_answer([&seen](const AnswerRecord& r) {
    seen.push_back({std::string(r.route), std::string(r.request_id), r.status});
  });
  app.request_id_header("x-request-id");
  app.use_middleware_for_not_found();
  app.on_error([](Context& ctx, std::exception_ptr) { return ctx.text("failed"); });
  struct Case {
    Where where;
    const char* request;
    const char* route;
    const char* request_id;
    int status;
  };
  const Case cases[] = {
      {Where::nowhere, "GET /users/7 HTTP/1.1\r\n\r\n", "/users/:id", "r-7", 200},
      {Where::nowhere, "GET /users/8?x=1 HTTP/1.1\r\n\r\n", "/users/:id", "r-8", 200},
      {Where::nowhere, "GET /missing HTTP/1.1\r\n\r\n", "", "r-missing", 404},
      {Where::handler, "GET /users/9 HTTP/1.1\r\n\r\n", "/users/:id", "r-9", 500},
  };
  for (const Case& c : cases) {
    where = c.where;
    seen.clear();
    answer(c.request);
    ASSERT_EQ(seen.size(), 1u) << c.request;
    EXPECT_EQ(seen[0].route, c.route) << c.request;
    EXPECT_EQ(seen[0].request_id, c.request_id) << c.request;
    EXPECT_EQ(seen[0].status, c.status) << c.request;
  }
}

// Without a name, or with a name that no answer carries, the request id
// stays empty; a name that is no header name is refused and the earlier
// one stays.
TEST_F(Failing, TheRequestIdHeaderNameIsCheckedAndOptional) {
  std::vector<std::string> ids;
  app.on_answer([&ids](const AnswerRecord& r) { ids.emplace_back(r.request_id); });
  answer("GET /users/1 HTTP/1.1\r\n\r\n");
  app.request_id_header("X-Trace");
  answer("GET /users/2 HTTP/1.1\r\n\r\n");
  app.request_id_header("X-Request-Id");
  testing::internal::CaptureStderr();
  app.request_id_header("X Request Id");
  app.request_id_header("");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[lirn] request_id_header(\"X Request Id\"): not a header name (letters, digits and "
            "!#$%&'*+-.^_`|~ only, not empty); give the name the id is sent under, such as "
            "\"X-Request-Id\"\n"
            "[lirn] request_id_header(\"\"): not a header name (letters, digits and "
            "!#$%&'*+-.^_`|~ only, not empty); give the name the id is sent under, such as "
            "\"X-Request-Id\"\n");
  EXPECT_EQ(app.request_id_name, "X-Request-Id");
  answer("GET /users/3 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ids, (std::vector<std::string>{"", "", "r-3"}));
}

// A moved application keeps its error handler, its not-found middleware
// choice and its request id name.
TEST(ErrorAnswers, AMovedApplicationKeepsItsErrorHandlingAndObserverChoices) {
  Lirn first;
  first.use([](Context& ctx, Next next) {
    ctx.headers.set("X-Request-Id", "id-1");
    return next(ctx);
  });
  first.get("/boom", [](Context&) -> Response { throw std::runtime_error("boom"); });
  first.on_error([](Context& ctx, std::exception_ptr) { return ctx.text("mine"); });
  first.use_middleware_for_not_found();
  first.request_id_header("X-Request-Id");
  Lirn moved(std::move(first));
  Lirn app;
  app = std::move(moved);
  app.precompute_middleware_prefixes();
  std::vector<std::string> ids;
  app.on_answer([&ids](const AnswerRecord& r) { ids.emplace_back(r.request_id); });
  RequestStorage storage{PicoevConfig{}};
  PicoevUserData data{&app, PicoevConfig{}, &storage};
  std::vector<std::string> answers;
  for (const char* request : {"GET /boom HTTP/1.1\r\n\r\n", "GET /none HTTP/1.1\r\n\r\n"}) {
    http1::ParsedRequest req;
    ASSERT_EQ(http1::parse_request(request, req).status, http1::ParseStatus::complete);
    std::vector<char> region(4096);
    http1::ResponseBuffer res(region.data(), region.size());
    picoev_callback(&data, req, res);
    answers.push_back(res.pending_copy());
  }
  EXPECT_TRUE(
      answers[0].starts_with("HTTP/1.1 500 Internal Server Error\r\nX-Request-Id: id-1\r\n"))
      << answers[0];
  EXPECT_TRUE(answers[0].ends_with("\r\n\r\nmine")) << answers[0];
  EXPECT_TRUE(answers[1].starts_with("HTTP/1.1 404 Not Found\r\nX-Request-Id: id-1\r\n"))
      << answers[1];
  EXPECT_EQ(ids, (std::vector<std::string>{"id-1", "id-1"}));
}

TEST(AnswerHead, AHeadersValueIsFoundInTheHeadOnly) {
  constexpr std::string_view kAnswer =
      "HTTP/1.1 200 OK\r\nX-Request-Id:  abc \r\nx-other: 1\r\nX-Twice: first\r\n"
      "X-Twice: second\r\nContent-Length: 20\r\n\r\nX-In-Body: not a header";
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"X-Request-Id", "abc"}, {"x-request-id", "abc"}, {"X-OTHER", "1"}, {"X-Twice", "first"},
      {"X-In-Body", ""},       {"X-Request", ""},       {"", ""},         {"HTTP/1.1 200 OK", ""},
  };
  for (const auto& [name, value] : cases) {
    EXPECT_EQ(header_in_answer(kAnswer, name), value) << name;
  }
  EXPECT_EQ(header_in_answer("HTTP/1.1 200 OK\r\nX-Cut: 1", "X-Cut"), "")
      << "a head without its end";
  EXPECT_EQ(header_in_answer("", "X"), "");
}

}  // namespace
}  // namespace lirn
