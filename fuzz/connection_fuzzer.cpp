// A whole connection: a byte stream fed through the connection session the
// event loop uses, into picoev_callback with the fixture application.
//
// The stream is fed three times: in one piece; cut at arbitrary points with
// the answers taken off in arbitrary portions; and cut the same way but
// handed over as bytes received elsewhere (the completion form, as a
// completion backend hands over its buffers). All runs must give the same
// answers (interim 100 Continue answers aside, which depend on timing), every
// answer must be well framed and match its request, and nothing may follow
// an answer that says "Connection: close".

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/app.h"
#include "lirn/http1/connection.h"
#include "lirn/server/intake.h"
#include "lirn/server/request_storage.h"

void register_fixture_app(lirn::Lirn& app);

namespace {

constexpr std::size_t kMaxRead = 8192;
constexpr std::size_t kMaxWrite = 65536;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

struct Harness {
  lirn::Lirn app;
  lirn::RequestStorage storage{lirn::PicoevConfig{}};
  lirn::PicoevUserData user_data{&app, lirn::PicoevConfig{}, &storage};
  lirn::io::BufferPool request_blocks{kMaxRead};
  lirn::io::BufferPool answer_blocks{kMaxWrite};
  std::vector<bool> head_requests;  // per request answered: was it HEAD?

  Harness() {
    register_fixture_app(app);
    app.precompute_middleware_prefixes();
  }
};

Harness* g_harness = nullptr;

int recording_callback(void* user_data, const lirn::http1::ParsedRequest& request,
                       lirn::http1::ResponseBuffer& response) {
  // The oracle's own rule, not the framework's: only the method text
  // "HEAD" itself asks for an answer without body bytes.
  g_harness->head_requests.push_back(request.method == std::string_view("HEAD"));
  return lirn::picoev_callback(static_cast<lirn::PicoevUserData*>(user_data), request, response);
}

// A small deterministic generator for the cut points.
struct Cuts {
  std::uint32_t state;
  std::size_t next(std::size_t limit) {
    state = state * 1664525u + 1013904223u;
    return 1 + (state >> 8) % limit;
  }
};

struct Run {
  std::string output;
  std::vector<bool> head_requests;
};

// How bytes reach the connection: copied into its read space, or handed
// over in a buffer of the caller's.
enum class Form { read_space, completion };

Run feed(std::string_view stream, Cuts* cuts, Form form = Form::read_space) {
  g_harness->head_requests.clear();
  lirn::http1::Connection conn(g_harness->request_blocks, g_harness->answer_blocks,
                               recording_callback, &g_harness->user_data,
                               lirn::http1::kMaxHeaderLines, &g_harness->storage.parse);
  Run run;
  std::string received;  // the completion form's buffer, which the connection may change
  // Each round either takes input or drains output, so the loop is bounded.
  for (int rounds = 0; rounds < 1'000'000; ++rounds) {
    const std::string_view pending = conn.pending_output();
    if (!pending.empty()) {
      const std::size_t n = cuts ? std::min(pending.size(), cuts->next(4096)) : pending.size();
      run.output.append(pending.substr(0, n));
      conn.written(n);
      continue;
    }
    if (stream.empty() || conn.closing()) break;
    const std::size_t n = cuts ? std::min(stream.size(), cuts->next(64)) : stream.size();
    std::size_t taken = 0;
    if (form == Form::completion) {
      received.assign(stream.substr(0, n));
      taken = conn.received(std::span<char>(received.data(), received.size()));
    } else {
      taken = conn.feed(stream.substr(0, n));
    }
    if (taken == 0) break;  // no room and nothing to send: a head too large is answered by now
    stream.remove_prefix(taken);
  }
  run.head_requests = g_harness->head_requests;
  return run;
}

std::string without_interim(std::string_view output) {
  std::string out;
  while (!output.empty()) {
    if (output.starts_with(kContinue)) {
      output.remove_prefix(kContinue.size());
      continue;
    }
    // Interim answers only ever stand between whole answers; copy up to the next one.
    const std::size_t next = output.find(kContinue);
    out.append(output.substr(0, next));
    if (next == std::string_view::npos) break;
    output.remove_prefix(next);
  }
  return out;
}

void require(bool condition) {
  if (!condition) std::abort();
}

// Walks the answers: a status line, header lines, one Content-Length that
// matches the body bytes, answers to requests in order, and at most one
// fixed error answer, last.
void check_framing(std::string_view output, const std::vector<bool>& head_requests) {
  std::size_t answered = 0;
  bool closed = false;
  while (!output.empty()) {
    require(!closed);  // nothing after a "close" answer
    require(output.starts_with("HTTP/1.1 ") && output.size() >= 13);
    const int code = (output[9] - '0') * 100 + (output[10] - '0') * 10 + (output[11] - '0');
    require(output[12] == ' ');
    const std::size_t head_end = output.find("\r\n\r\n");
    require(head_end != std::string_view::npos);
    const std::string_view head = output.substr(0, head_end + 2);
    std::size_t content_length = 0;
    int length_lines = 0;
    std::size_t line = head.find("\r\n") + 2;
    while (line < head.size()) {
      const std::size_t end = head.find("\r\n", line);
      const std::string_view field = head.substr(line, end - line);
      const std::size_t colon = field.find(": ");
      require(colon != std::string_view::npos && colon > 0);
      if (field.substr(0, colon) == "Content-Length") {
        ++length_lines;
        content_length = std::stoul(std::string(field.substr(colon + 2)));
      }
      if (field == "Connection: close") closed = true;
      line = end + 2;
    }
    output.remove_prefix(head_end + 4);
    if (code == 100) {
      require(length_lines == 0);
      continue;
    }
    // A 204 announces no length (RFC 9110, section 8.6); every other answer
    // announces exactly one.
    require(length_lines == (code == 204 ? 0 : 1));
    const bool from_callback = answered < head_requests.size();
    const bool bodiless = (from_callback && head_requests[answered]) || code == 204 || code == 304;
    if (from_callback) {
      ++answered;
    } else {
      // The connection's own refusal, always closing: 400, 408, 413, 417,
      // 431, 501 or 503.
      require(code == 400 || code == 408 || code == 413 || code == 417 || code == 431 ||
              code == 501 || code == 503);
      require(closed);
    }
    if (!bodiless) {
      require(output.size() >= content_length);
      output.remove_prefix(content_length);
    }
  }
  require(answered == head_requests.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  g_harness = &harness;
  if (size < 4) return 0;
  Cuts cuts{static_cast<std::uint32_t>(data[0] | data[1] << 8 | data[2] << 16 | data[3] << 24)};
  const std::string_view stream(reinterpret_cast<const char*>(data) + 4, size - 4);

  const Run whole = feed(stream, nullptr);
  const Cuts same_cuts = cuts;
  const Run pieces = feed(stream, &cuts);
  Cuts completion_cuts = same_cuts;
  const Run completed = feed(stream, &completion_cuts, Form::completion);
  check_framing(whole.output, whole.head_requests);
  check_framing(pieces.output, pieces.head_requests);
  check_framing(completed.output, completed.head_requests);
  require(without_interim(whole.output) == without_interim(pieces.output));
  require(whole.head_requests == pieces.head_requests);
  require(without_interim(whole.output) == without_interim(completed.output));
  require(whole.head_requests == completed.head_requests);
  return 0;
}
