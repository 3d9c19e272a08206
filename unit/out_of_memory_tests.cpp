// A connection that runs out of memory for one request refuses that request
// with the fixed 503 and closes; nothing escapes to its owner, and the
// process serves on. A binary of its own: it replaces the global operator
// new so that allocations fail while a test says so.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "lirn/http1/body_budget.h"
#include "lirn/http1/connection.h"
#include "lirn/http1/http_errors.h"
#include "lirn/io/buffer_pool.h"

namespace {

// While set, every allocation through operator new fails.
bool allocations_fail = false;
int allocations_refused = 0;

}  // namespace

void* operator new(std::size_t size) {
  if (allocations_fail) {
    ++allocations_refused;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Its own, not the default forwarding to operator new: a sanitizer's
// runtime replaces both.
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return ::operator new(size, std::nothrow);
}
// The pair is malloc and free (see bench/allocation_counter.cpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace lirn::http1 {
namespace {

constexpr std::size_t kBlock = 4096;
constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
constexpr std::string_view kOkRequest = "GET /ok HTTP/1.1\r\nHost: t\r\n\r\n";

// Made before any allocation fails: what the handler answers with.
struct Answers {
  // Outgrows the answer block.
  std::string large =
      "HTTP/1.1 200 OK\r\nContent-Length: 12288\r\n\r\n" + std::string(3 * kBlock, 'x');
  std::string moved;  // a body moved in as a segment
};

int answer(void* user_data, const ParsedRequest& request, ResponseBuffer& response) {
  auto& answers = *static_cast<Answers*>(user_data);
  if (request.target == "/large") {
    response.raw(answers.large);
  } else if (request.target == "/moved") {
    response.raw("HTTP/1.1 200 OK\r\nContent-Length: 8192\r\n\r\n");
    response.append_owned(std::move(answers.moved));
  } else {
    response.raw(kOk);
  }
  return response.send();
}

// Feeds `bytes`, taking every answer as it comes, until the connection
// takes no more; appends what it wrote to `out`, which has room for it.
void drive(Connection& connection, std::string_view bytes, std::string& out) {
  for (;;) {
    const std::size_t n = connection.feed(bytes);
    bytes.remove_prefix(n);
    const std::size_t pending = connection.pending_output_size();
    while (!connection.pending_output().empty()) {
      const std::string_view segment = connection.pending_output();
      out += segment;
      connection.written(segment.size());
    }
    if (n == 0 && pending == 0) return;
  }
}

struct Case {
  const char* name;
  std::string request;
  bool with_budget;
};

TEST(OutOfMemory, RefusesTheRequestWith503AndServesOn) {
  const std::string body_head = "POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 20000\r\n\r\n";
  const std::string chunked =
      "POST /chunked HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
      std::string("3000\r\n") + std::string(0x3000, 'c') + "\r\n0\r\n\r\n";
  const Case cases[] = {
      {"answer outgrows its block", "GET /large HTTP/1.1\r\nHost: t\r\n\r\n", false},
      {"moved-in segment", "GET /moved HTTP/1.1\r\nHost: t\r\n\r\n", false},
      {"large body", body_head + std::string(20000, 'b'), false},
      {"large body from the budget", body_head + std::string(20000, 'b'), true},
      {"chunked body", chunked, false},
      {"chunked body from the budget", chunked, true},
  };
  const std::string refusal(canned_response(HttpError::service_unavailable));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io::BufferPool request_blocks(kBlock);
    io::BufferPool answer_blocks(kBlock);
    // Blocks taken once before, so that lending them needs no allocation.
    for (io::BufferPool* pool : {&request_blocks, &answer_blocks}) pool->give(pool->take());
    BodyBudget budget(1 << 20);
    Answers answers;
    answers.moved = std::string(2 * kBlock, 'm');
    const BodyLimits limits{.max_body = 1 << 20, .budget = c.with_budget ? &budget : nullptr};
    const std::string input = std::string(kOkRequest) + c.request + std::string(kOkRequest);
    std::string out;
    out.reserve(4 * kBlock);
    {
      Connection connection(request_blocks, answer_blocks, answer, &answers, kMaxHeaderLines,
                            nullptr, limits);
      allocations_refused = 0;
      allocations_fail = true;
      drive(connection, input, out);
      allocations_fail = false;
      EXPECT_GT(allocations_refused, 0);
      EXPECT_TRUE(connection.finished());
    }
    // The request before it is answered, it is refused, and nothing after it.
    EXPECT_EQ(out, std::string(kOk) + refusal);
    EXPECT_EQ(budget.used(), 0u);
    // With memory again, the same request is served.
    answers.moved = std::string(2 * kBlock, 'm');
    Connection again(request_blocks, answer_blocks, answer, &answers, kMaxHeaderLines, nullptr,
                     limits);
    std::string served;
    drive(again, c.request, served);
    EXPECT_TRUE(served.starts_with("HTTP/1.1 200 OK\r\n")) << served.substr(0, 80);
    EXPECT_FALSE(again.closing());
  }
}

}  // namespace
}  // namespace lirn::http1
