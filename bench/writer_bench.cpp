// Writing the answer bytes into a connection's response buffer, for the
// answers fixture_server sends most: GET /api/health through the middleware
// and the JSON 404 of the not-found handler.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "lirn/core/context.h"
#include "lirn/core/response_storage.h"
#include "lirn/http1/response_buffer.h"
#include "lirn/io/buffer_pool.h"
#include "lirn/server/response_writer.h"
#include "lirn/server/server_config.h"

namespace {

using lirn::http1::ResponseBuffer;

constexpr std::string_view kHealthAnswer =
    "HTTP/1.1 200 OK\r\nX-Middleware: applied\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n"
    "Keep-Alive: timeout=30, max=10000\r\nContent-Length: 2\r\n\r\nOK";

// The context after fixture_server's middleware ran around the /api/health handler.
lirn::Context health_context() {
  lirn::Context ctx;
  ctx.path = "/api/health";
  ctx.headers.set("X-Middleware", "applied");
  return ctx;
}

struct Connection {
  lirn::PicoevConfig config;  // keep-alive values as listen() sets them: 30 and 10000
  std::vector<char> region = std::vector<char>(static_cast<std::size_t>(config.max_write));
  ResponseBuffer res{region.data(), region.size()};
};

void BM_WriteHealthAnswer(benchmark::State& state) {
  Connection conn;
  const lirn::Context ctx = health_context();
  lirn::Context before_middleware = ctx;
  before_middleware.headers.clear();
  const lirn::Response resp = before_middleware.text("OK");
  // Measuring the wrong bytes fast would be no use.
  lirn::send_picoev_response(conn.res, ctx, resp, true, conn.config);
  if (conn.res.front() != kHealthAnswer) {
    state.SkipWithError("the answer bytes differ from fixture_server's /api/health answer");
    return;
  }
  conn.res.consume(conn.res.pending_size());
  for (auto _ : state) {
    int sent = lirn::send_picoev_response(conn.res, ctx, resp, true, conn.config);
    benchmark::DoNotOptimize(sent);
    conn.res.consume(conn.res.pending_size());  // keeps the buffer from growing
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHealthAnswer.size()));
}

// The handler's part too: building the Response with text() before writing it.
void BM_BuildAndWriteHealthAnswer(benchmark::State& state) {
  Connection conn;
  lirn::Context ctx;
  ctx.path = "/api/health";
  for (auto _ : state) {
    ctx.headers.clear();
    lirn::Response resp = ctx.text("OK");
    ctx.headers.set("X-Middleware", "applied");
    int sent = lirn::send_picoev_response(conn.res, ctx, resp, true, conn.config);
    benchmark::DoNotOptimize(sent);
    conn.res.consume(conn.res.pending_size());
  }
}

void BM_WriteNotFoundJson(benchmark::State& state) {
  Connection conn;
  lirn::Context ctx;
  ctx.path = "/nonexistent";
  ctx.status(404);
  const lirn::Response resp = ctx.json("{\"error\": \"Not Found\", \"path\": \"/nonexistent\"}");
  for (auto _ : state) {
    int sent = lirn::send_picoev_response(conn.res, ctx, resp, true, conn.config);
    benchmark::DoNotOptimize(sent);
    conn.res.consume(conn.res.pending_size());
  }
}

// An answer with a body of range(0) bytes, as a handler builds it and the
// server writes it and keeps its storage, the body copied into the block
// (range(1) 0) or moved in (1): what decides ResponseBuffer::kOwnedFrom.
// A moved body's storage cannot be kept for the next answer, which then
// allocates anew; a copied one costs the copy.
void BM_AnswerWithBody(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const bool move = state.range(1) != 0;
  lirn::io::BufferPool pool(65536);
  ResponseBuffer res(pool);
  lirn::ResponseStorage storage;
  lirn::Context ctx;
  ctx.path = "/body";
  const lirn::KeepAliveLines lines{lirn::PicoevConfig{}};
  const std::string text(size, 'b');
  for (auto _ : state) {
    lirn::Response resp;
    storage.take_body(resp.body);
    resp.body.assign(text);
    benchmark::DoNotOptimize(resp.body.data());
    if (move) {
      // As raw_moved() does from kOwnedFrom on, here for every size.
      res.status_200();
      res.content_length(size);
      res.raw("\r\n");
      res.append_owned(std::move(resp.body));
      res.send();
    } else {
      res.status_200();
      res.body(resp.body);
      res.send();
    }
    res.consume(res.pending_size());
    storage.keep(std::move(resp));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

BENCHMARK(BM_WriteHealthAnswer);
BENCHMARK(BM_BuildAndWriteHealthAnswer);
BENCHMARK(BM_WriteNotFoundJson);
BENCHMARK(BM_AnswerWithBody)->ArgsProduct({{1024, 4096, 8192, 16384, 32768}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
