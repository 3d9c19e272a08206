#pragma once
// One HTTP/1.x connection as a state machine over memory lent to it, with
// no socket: whoever owns the socket (the event loop, a test, a fuzz target)
// puts received bytes into read_space() and reports them with received(n),
// or hands over bytes it received elsewhere with received(bytes); it takes
// output_segments() (or pending_output(), one segment at a time) to the
// socket and reports what went with written().
//
// The session assembles request heads over any number of reads, reads a
// Content-Length or chunked body (decoding the chunks), calls the request
// callback once per complete request in arrival order, refuses what it
// cannot frame safely with a fixed error answer and then stops, and stops
// answering while earlier answers have not been taken, so a client that
// does not read cannot make it buffer more.
//
// Memory is held only while it is needed. Bytes are read into a request
// block lent by the owner's pool, kept only while they hold a request not
// yet answered; answers are written into a block of another pool, kept
// until they have gone to the socket. An idle connection holds neither.
//
// A head must fit a request block. A body may be larger, up to the body
// limit: a request that outgrows the block moves to memory taken for it
// (from the loop's body budget, when there is one) as its bytes arrive,
// and given back once it has been answered.
// A head is refused as soon as its bytes show it can never be served, even
// while its end has not arrived; however the stream is cut into reads, the
// answers are the same.

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <span>
#include <string_view>

#include <memory>

#include "lirn/http1/body_budget.h"
#include "lirn/http1/chunked_decoder.h"
#include "lirn/http1/http_errors.h"
#include "lirn/http1/output_budget.h"
#include "lirn/http1/parse_record.h"
#include "lirn/http1/request_parser.h"
#include "lirn/http1/response_buffer.h"
#include "lirn/io/buffer_pool.h"
#include "lirn/io/loop_inbox.h"
#include "lirn/io/session.h"

namespace lirn::http1 {

// Called once per complete request with the connection's user data. It
// appends exactly one answer to `response` and ends it with response.send();
// it may ask for the connection to be closed after that answer. The result
// is ignored.
using RequestCallback = int (*)(void* user_data, const ParsedRequest& request,
                                ResponseBuffer& response);
// Called with the same user data after the connection wrote a fixed
// refusal of its own (`answer`: its whole bytes); the peer's address too.
using RefusalCallback = void (*)(void* user_data, std::string_view answer,
                                 std::string_view peer_address);

// Called with the connection's user data once a head that announces a
// body (a Content-Length or chunked) has been read, before any byte of the
// body is awaited: the body limit of this request, given its method and
// target and the connection's own limit (which it returns for a request
// with no limit of its own).
using BodyLimitCallback = std::size_t (*)(void* user_data, std::string_view method,
                                          std::string_view target, std::size_t max_body);

// How large a request body may be, and the budget large bodies share.
struct BodyLimits {
  static constexpr std::size_t kDefaultMaxBody = std::size_t{1} << 20;  // 1 MiB
  std::size_t max_body = kDefaultMaxBody;
  BodyBudget* budget = nullptr;  // null: bodies are bounded one by one only
  // Asked for the limit of each request with a body, in place of max_body
  // (larger or smaller); null: max_body for every request, asking nothing.
  BodyLimitCallback route_limit = nullptr;
};

// An answer the request callback left to be made later (see
// Connection::defer_answer()). The connection tells it, on the loop's
// thread, when it goes before the answer came.
class PendingAnswer {
 public:
  virtual void connection_gone() = 0;
  // Bytes of the pending output went to the socket (an answer streamed
  // while it is made counts what it holds with this).
  virtual void output_taken() {}
  // The server stops (begin_drain()): an answer that goes on until told
  // may end itself now.
  virtual void server_stopping() {}

 protected:
  ~PendingAnswer() = default;
};

// The event loop drives it as an io::Session; tests, benchmarks and fuzz
// targets call it directly (final: those calls are not virtual).
class Connection final : public io::Session {
 public:
  // Blocks of `request_blocks` hold the request being received (head and
  // body, while it fits); answers are written into blocks of
  // `answer_blocks`. Both pools may be shared with other connections and
  // outlive this one. A request with `max_header_lines` header lines or
  // more is refused (at most kMaxHeaderLines applies). Requests are parsed
  // into `parse_record`, which may be shared too and must outlive this
  // connection; without it the connection keeps a record of its own.
  Connection(io::BufferPool& request_blocks, io::BufferPool& answer_blocks,
             RequestCallback on_request, void* user_data,
             std::size_t max_header_lines = kMaxHeaderLines, ParseRecord* parse_record = nullptr,
             BodyLimits body_limits = {});
  ~Connection() override;

  // --- input ---
  // Where the next received bytes go; empty while the connection takes no
  // input (answers are pending, or it is closing, or no memory was had for
  // it: then it is closing).
  std::span<char> read_space() override;
  // `n` bytes were written at the start of read_space(): assemble, frame and
  // answer what is complete. With 0 (the read found nothing), a connection
  // that holds no request gives back the memory read_space() lent it.
  void received(std::size_t n) override;
  // The completion form (see io::Session): the bytes are answered where
  // they are when the connection holds nothing, and only what it must keep
  // (an unfinished request, requests held back behind pending answers) is
  // copied into a request block.
  std::size_t received(std::span<char> bytes) override;
  // Copies as much of `bytes` as read_space() takes, then received(); returns
  // the number of bytes taken.
  std::size_t feed(std::string_view bytes);

  // --- output ---
  // The answers that still have to go to the socket, as segments in order
  // (see ResponseBuffer): as many as fit into `into` are filled in, and the
  // part filled is returned. Nearly always there is one segment: small
  // answers, pipelined or not, are bytes of one block.
  std::span<const iovec> output_segments(std::span<iovec> into) const override {
    return response_.segments(into);
  }
  // The first of those segments; empty when nothing is pending. Taking it
  // and reporting it with written() until it is empty takes them all.
  std::string_view pending_output() const { return response_.front(); }
  FileOutput output_file() const override {
    const ResponseBuffer::FileFront file = response_.file_front();
    return {file.fd, file.offset, file.length};
  }
  bool output_file_follows() const override { return response_.file_after_segments(); }
  // Bytes of every pending segment.
  std::size_t pending_output_size() const { return response_.pending_size(); }
  // `n` pending bytes went to the socket, from the first segment on, across
  // as many segments as they cover. Once all have gone, requests that were
  // held back are answered.
  void written(std::size_t n) override;

  // The address of the peer, as text, handed to every request (see
  // ParsedRequest::peer_address); up to 45 bytes are kept.
  void set_peer_address(std::string_view address);
  // Who hears of the connection's own refusals; nobody by default.
  void set_refusal_callback(RefusalCallback on_refusal) { on_refusal_ = on_refusal; }
  // The loop's budget for pending answers (see OutputBudget), or none:
  // while it is spent, complete requests wait unanswered (status() says
  // held_back) until received(0) finds room.
  void set_output_budget(OutputBudget* budget) { output_budget_ = budget; }

  // --- answers made later ---
  // Called by the request callback instead of appending an answer: the
  // answer of this request comes later, through finish_deferred(). Until
  // then no later request is answered (answers keep request order); bytes
  // go on being read until the request block is full. `pending` hears of
  // it if the connection goes first.
  void defer_answer(PendingAnswer* pending) {
    pending_ = pending;
    answers_at_defer_ = response_.answers();
  }
  bool answer_deferred() const { return pending_ != nullptr; }
  // Where the deferred answer is written, with one send(), as the callback
  // would have written it; then finish_deferred() answers the requests
  // held behind it, and the owner is asked to look at the connection again
  // (io::LoopInbox::resume()).
  ResponseBuffer& deferred_output() { return response_; }
  void finish_deferred();
  // Bytes were added to deferred_output() (ended with send_piece()) while
  // the answer is still being made: they go to the socket as it takes
  // them, and the owner is asked to look at the connection again.
  void output_added();
  // Whether the deferred answer should say "Connection: close": the server
  // drains and no other request has been read behind it.
  bool deferred_closes() const { return draining() && start_ == end_; }
  // The server has begun to stop (begin_drain(), or the flag watch_drain()
  // gave): what would outlive the drain (a WebSocket) is not begun.
  bool draining() const {
    return draining_ ||
           (drain_requested_ != nullptr && drain_requested_->load(std::memory_order_relaxed));
  }
  // The loop this connection is served on, and its name for it (see
  // io::SessionStart); null and zero when driven by hand.
  void set_owner(io::Identity identity, const std::shared_ptr<io::LoopInbox>* inbox) {
    identity_ = identity;
    inbox_ = inbox;
  }
  const std::shared_ptr<io::LoopInbox>* inbox() const { return inbox_; }
  io::Identity identity() const { return identity_; }

  // --- taking over ---
  // Called by the request callback: once the answer it writes (a 101) has
  // gone, `next` takes the connection over (see io::Session::successor()),
  // with the bytes that came after this request. No request after it is
  // read as HTTP.
  void hand_over_after_answer(std::unique_ptr<io::Session> next) {
    successor_ = std::move(next);
    closing_ = true;
  }
  io::Session* successor() override { return successor_.release(); }

  // --- draining ---
  // The server stops: the requests already received are answered, the last
  // of them told to close (ParsedRequest::close_after), and then the
  // connection closes. An idle connection can be closed by its owner at once.
  void begin_drain() override;
  // A flag that, once set, means the same as begin_drain() for every answer
  // from then on: stop() may come from another thread or a signal while the
  // owner is busy with other connections, before it gets to begin_drain().
  void watch_drain(const std::atomic<bool>* requested) { drain_requested_ = requested; }

  // --- time ---
  // True while part of a request has arrived and the rest has not: the
  // owner's whole-request deadline runs for as long as this holds.
  // (Bytes held behind an answer made later are not being received.)
  bool receiving_request() const { return !closing_ && end_ > start_ && pending_ == nullptr; }
  // The request did not arrive whole in time: it is refused with 408 and
  // the connection closes once that is written.
  void time_out() override;

  // --- state ---
  // Between requests: nothing of a request held, no answer pending, not
  // closing. Such a connection can be closed to make room for a newcomer
  // without losing anything.
  bool idle() const {
    return !closing_ && end_ == start_ && !response_.has_pending() && pending_ == nullptr;
  }
  // Requests answered so far (with an answer of the callback's or a refusal).
  std::size_t answers() const { return response_.answers(); }
  // True when the socket should be read: nothing pending, not closing.
  bool wants_read() const { return !closing_ && !response_.has_pending(); }
  // No further request will be answered (a "close" answer or a fatal error).
  bool closing() const { return closing_; }
  // Closing and every answer written: the socket can be shut down.
  bool finished() const { return closing_ && !response_.has_pending(); }
  // True while the connection holds memory of its own (a request block, an
  // answer block or a large body's buffer).
  bool holds_memory() const override { return in_ != nullptr || response_.holds_block(); }
  // Pending answer bytes counted in the output budget now.
  std::size_t shared_output_bytes() const override { return output_counted_; }
  // All of the above the loop asks after every readiness, in one call.
  io::SessionStatus status() const override {
    const bool pending = response_.has_pending();
    return io::SessionStatus{
        .wants = pending    ? io::SessionWants::write
                 : closing_ ? io::SessionWants::close
                            : io::SessionWants::read,
        .idle = idle(),
        // Final answers so far tell one request from the next; an interim
        // 100 Continue leaves the request the same one, so its deadline
        // runs on to the end of the body.
        .receiving = receiving_request() ? answers() - interim_answers_ + 1 : 0,
        .held_back = held_back_,
    };
  }

 private:
  // Answers complete requests until one is incomplete, the output is held
  // back or the connection closes.
  void dispatch();
  // One step of dispatch(); false when nothing more can be done now.
  bool dispatch_one();
  void skip_blank_lines();
  // What the bytes of a head found unfinished before decide now, read on
  // from where the last look stopped.
  ParseStatus check_unfinished_head();
  // What a head's parse status means now: false when it is complete and can
  // be served; true when it was refused, or has to wait for more bytes.
  bool stop_for(ParseStatus status);
  void fail(HttpError error);
  // The head just parsed is acceptable and its body framed: false after a
  // refusal. Sets up the body to await.
  bool accept_head(const ParsedRequest& request, std::size_t head_length);
  // Decodes what has arrived of a chunked body; true once it is complete.
  bool chunked_body_arrived();
  // Makes room for `capacity` bytes of the request being received, moving
  // it out of the region; false (after a refusal) when the budget is spent.
  bool grow_input(std::size_t capacity);
  // Back to the block once the request that outgrew it has been answered;
  // the bytes after it (at most one read) move along. Inline: it runs after
  // every request, and nearly every one was read into the block.
  void release_large_input() {
    if (in_ == region_ || borrowed_) return;
    move_back_to_block();
  }
  void move_back_to_block();
  // Gives the request block back when it holds nothing (twice a request:
  // inline).
  void release_idle_input() {
    if (in_ != region_ || in_ == nullptr) return;
    request_blocks_.give(region_);
    region_ = in_ = nullptr;
    in_capacity_ = 0;
  }
  // After answering bytes where the caller has them (received(bytes)):
  // copies what is left into a block.
  void keep_borrowed();
  // Gives large_ to the budget's kept buffers (or frees it).
  void hand_back_large();
  // Prints "Too many headers!" on standard error and refuses with 431.
  void refuse_too_many_headers();
  // Calls back for a complete request; `last` when no byte follows it.
  void answer(ParsedRequest& request, bool last);
  void reset_request_state();
  // Counts the pending answers in the output budget again, once they pass
  // the allowance or were counted before.
  void recount_output() {
    // File ranges are in the page cache, not in the loop's memory.
    const std::size_t pending = response_.pending_memory();
    const std::size_t counted = pending > output_high_water_ ? pending : 0;
    if (counted != output_counted_) {
      output_budget_->recount(output_counted_, counted);
      output_counted_ = counted;
    }
  }

  io::BufferPool& request_blocks_;
  char* region_ = nullptr;  // the request block lent, or null
  std::size_t region_capacity_;
  char* in_ = nullptr;  // region_, or large_ while a request outgrows the block
  std::size_t in_capacity_ = 0;
  bool borrowed_ = false;  // in_ is the caller's bytes, for one received(bytes)
  std::unique_ptr<char[]> large_;
  std::size_t large_capacity_ = 0;  // of large_, which may be more than in_capacity_
  std::size_t large_taken_ = 0;     // bytes of large_ taken from the budget
  BodyLimits body_limits_;
  enum class Body : unsigned char { none, length, chunked };
  Body body_ = Body::none;  // the body the request being received has
  ChunkedDecoder chunked_;
  std::size_t head_length_ = 0;  // of the request whose body is awaited
  std::size_t decoded_end_ = 0;  // chunked: end of the decoded body, after start_
  std::size_t raw_pos_ = 0;      // chunked: the next raw byte to decode, after start_
  std::size_t start_ = 0;        // first byte of the request being assembled
  std::size_t end_ = 0;          // end of the received bytes
  std::size_t awaited_ = 0;  // head and body length of a Content-Length request awaiting its body
  HeadCursor head_cursor_;   // how far the head after start_ has been read
  ResponseBuffer response_;
  std::size_t output_high_water_;
  RequestCallback on_request_;
  RefusalCallback on_refusal_ = nullptr;
  void* user_data_;
  std::size_t max_header_lines_;
  std::unique_ptr<ParseRecord> own_record_;  // only when none was handed in
  ParseRecord* parse_record_;
  std::size_t interim_answers_ = 0;  // 100 Continue sent, counted by response_ too
  OutputBudget* output_budget_ = nullptr;
  std::size_t output_counted_ = 0;  // of the pending answers, in output_budget_
  bool held_back_ = false;          // a complete request waits for the output budget
  bool closing_ = false;
  bool draining_ = false;
  const std::atomic<bool>* drain_requested_ = nullptr;
  PendingAnswer* pending_ = nullptr;        // an answer made later, awaited
  std::unique_ptr<io::Session> successor_;  // takes over after the answer (an upgrade)
  std::size_t answers_at_defer_ = 0;
  io::Identity identity_{};
  const std::shared_ptr<io::LoopInbox>* inbox_ = nullptr;
  char peer_[46] = {};
  unsigned char peer_length_ = 0;
};

}  // namespace lirn::http1
