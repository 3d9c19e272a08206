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
//
// Besides the fixture's routes, GET /defer/<how> answers later through a
// Reply, completed as its first letter says: on the loop through post() or
// a timer, from a worker thread (directly, or by posting to the loop),
// inside the handler, held until nothing else can go on, or dropped (500).
// The harness is the loop: it runs the inbox's work and timers itself, and
// waits for the worker before it does, so a run replays exactly. The
// oracle's expectation for such a request is its own reading of the
// target, not the router's.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lirn/app.h"
#include "lirn/core/reply.h"
#include "lirn/http1/connection.h"
#include "lirn/io/loop_inbox.h"
#include "lirn/io/poller.h"
#include "lirn/io/timer_wheel.h"
#include "lirn/server/intake.h"
#include "lirn/server/request_storage.h"

void register_fixture_app(lirn::Lirn& app);

namespace {

constexpr std::size_t kMaxRead = 8192;
constexpr std::size_t kMaxWrite = 65536;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// One thread that runs what it is handed, in order; idle() waits until it
// has run everything handed so far.
class Worker {
 public:
  Worker() : thread_([this] { work(); }) {}
  ~Worker() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void hand(std::function<void()> job) {
    {
      const std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
  }
  void idle() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return jobs_.empty() && !busy_; });
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return done_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      lock.unlock();
      job();
      job = nullptr;  // what it held (a Reply) goes on this thread
      lock.lock();
      busy_ = false;
      wake_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  bool done_ = false;
  std::thread thread_;
};

// What the oracle expects of one answered request: nothing in particular
// (a fixture route), or a status and perhaps a body.
struct Expected {
  int status = 0;  // 0: no expectation
  bool check_body = false;
  std::string body;
};

// The oracle's reading of a deferring request: GET, an origin-form target
// "/defer/<letters and digits>" and nothing else.
Expected expected_for(std::string_view method, std::string_view target) {
  constexpr std::string_view kPrefix = "/defer/";
  if (method != "GET" || !target.starts_with(kPrefix) || target.size() == kPrefix.size()) return {};
  const std::string_view how = target.substr(kPrefix.size());
  for (const char c : how) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return {};
  }
  switch (how[0]) {
    case 'd': return {500, true, ""};   // dropped: the fixed 500, no body
    case 'x': return {500, false, ""};  // threw after deferring: a 500
    default: return {200, true, "deferred " + std::string(how)};
  }
}

struct Harness {
  lirn::Lirn app;
  lirn::RequestStorage storage{lirn::PicoevConfig{}};
  lirn::PicoevUserData user_data{&app, lirn::PicoevConfig{}, &storage};
  lirn::io::BufferPool request_blocks{kMaxRead};
  lirn::io::BufferPool answer_blocks{kMaxWrite};
  std::vector<bool> head_requests;  // per request answered: was it HEAD?
  std::vector<Expected> expected;   // per request answered
  // The loop the connection is served on: this thread runs its work.
  lirn::io::Poller poller;
  lirn::io::TimerWheel wheel{0};
  std::int64_t now_ms = 0;  // never moves: no reply deadline passes
  std::shared_ptr<lirn::io::LoopInbox> inbox = std::make_shared<lirn::io::LoopInbox>();
  Worker worker;
  std::vector<lirn::Reply> held;  // completed once nothing else can go on

  Harness() {
    std::string error;
    if (!poller.open(error)) std::abort();
    inbox->open(
        poller, wheel, now_ms, [](void*, lirn::io::Identity) {}, nullptr);
    inbox->serve_on_this_thread();
    register_fixture_app(app);
    app.get("/defer/:how", [this](lirn::Context& ctx) { return defer(ctx); });
    app.precompute_middleware_prefixes();
  }

  lirn::Response defer(lirn::Context& ctx) {
    const std::string how(ctx.params.value_or("how", ""));
    const std::string body = "deferred " + how;
    lirn::Reply reply = ctx.defer();
    lirn::Loop loop = ctx.loop();
    switch (how.empty() ? 't' : how[0]) {
      case 'p':  // on the loop, posted
        loop.post([reply, body]() mutable { reply.text(body); });
        break;
      case 'a':  // on the loop, by a timer
        loop.after(std::chrono::milliseconds(0), [reply, body]() mutable { reply.text(body); });
        break;
      case 'i':  // before the handler returns
        reply.text(body);
        break;
      case 'h':  // held: completed once nothing else can go on
        held.push_back(std::move(reply));
        break;
      case 'w':  // a worker posts the completion to the loop
        worker.hand([loop, reply, body]() mutable {
          loop.post([reply, body]() mutable { reply.text(body); });
        });
        break;
      case 'g':  // a worker asks to hear of the client's going, then completes
        worker.hand([reply, body]() mutable {
          reply.on_client_gone([] {});
          if (!reply.client_gone()) reply.text(body);
        });
        break;
      case 'd':  // a worker drops it
        worker.hand([reply = std::move(reply)]() mutable { reply = lirn::Reply(); });
        break;
      case 'x': throw std::runtime_error("thrown after deferring");
      default:  // a worker completes it
        worker.hand([reply, body]() mutable { reply.text(body); });
        break;
    }
    return lirn::Reply::later();
  }

  // Runs what the worker and the loop have to do until neither has more;
  // true when anything ran.
  bool settle() {
    bool any = false;
    for (;;) {
      worker.idle();
      std::size_t ran = inbox->run();
      ran += inbox->fire_timers();  // only 0 ms timers: due by now
      if (ran == 0) return any;
      any = true;
    }
  }
  // Completes the replies held; true when there were any.
  bool release_held() {
    if (held.empty()) return false;
    std::vector<lirn::Reply> replies = std::move(held);
    held.clear();
    for (lirn::Reply& reply : replies) {
      reply.text("deferred " + std::string(reply.context().params.value_or("how", "")));
    }
    return true;
  }
};

Harness* g_harness = nullptr;

int recording_callback(void* user_data, const lirn::http1::ParsedRequest& request,
                       lirn::http1::ResponseBuffer& response) {
  // The oracle's own rule, not the framework's: only the method text
  // "HEAD" itself asks for an answer without body bytes.
  g_harness->head_requests.push_back(request.method == std::string_view("HEAD"));
  g_harness->expected.push_back(expected_for(request.method, request.target));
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
  std::vector<Expected> expected;
};

// How bytes reach the connection: copied into its read space, or handed
// over in a buffer of the caller's.
enum class Form { read_space, completion };

Run feed(std::string_view stream, Cuts* cuts, Form form = Form::read_space) {
  g_harness->head_requests.clear();
  g_harness->expected.clear();
  lirn::http1::Connection conn(g_harness->request_blocks, g_harness->answer_blocks,
                               recording_callback, &g_harness->user_data,
                               lirn::http1::kMaxHeaderLines, &g_harness->storage.parse);
  conn.set_owner(lirn::io::Identity{}, &g_harness->inbox);
  Run run;
  std::string received;  // the completion form's buffer, which the connection may change
  // Each round takes input, drains output, or completes replies, so the
  // loop is bounded.
  for (int rounds = 0; rounds < 1'000'000; ++rounds) {
    const std::string_view pending = conn.pending_output();
    if (!pending.empty()) {
      const std::size_t n = cuts ? std::min(pending.size(), cuts->next(4096)) : pending.size();
      run.output.append(pending.substr(0, n));
      conn.written(n);
      continue;
    }
    if (g_harness->settle()) continue;
    if (!stream.empty() && !conn.closing()) {
      const std::size_t n = cuts ? std::min(stream.size(), cuts->next(64)) : stream.size();
      std::size_t taken = 0;
      if (form == Form::completion) {
        received.assign(stream.substr(0, n));
        taken = conn.received(std::span<char>(received.data(), received.size()));
      } else {
        taken = conn.feed(stream.substr(0, n));
      }
      stream.remove_prefix(taken);
      if (taken > 0) continue;
      // No room and nothing to send: a head too large is answered by now,
      // or the block is full behind a reply held.
    }
    if (g_harness->release_held()) continue;
    break;
  }
  run.head_requests = g_harness->head_requests;
  run.expected = g_harness->expected;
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
void check_framing(std::string_view output, const std::vector<bool>& head_requests,
                   const std::vector<Expected>& expected) {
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
      const Expected& want = expected[answered];
      if (want.status != 0) {
        require(code == want.status);
        if (want.check_body)
          require(output.size() >= content_length && output.substr(0, content_length) == want.body);
      }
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
  check_framing(whole.output, whole.head_requests, whole.expected);
  check_framing(pieces.output, pieces.head_requests, pieces.expected);
  check_framing(completed.output, completed.head_requests, completed.expected);
  require(without_interim(whole.output) == without_interim(pieces.output));
  require(whole.head_requests == pieces.head_requests);
  require(without_interim(whole.output) == without_interim(completed.output));
  require(whole.head_requests == completed.head_requests);
  require(whole.expected.size() == pieces.expected.size() &&
          whole.expected.size() == completed.expected.size());
  return 0;
}
