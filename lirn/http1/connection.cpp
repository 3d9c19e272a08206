#include "lirn/http1/connection.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "lirn/base/byte_words.h"
#include "lirn/io/console.h"

namespace lirn::http1 {

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Whether `text` holds a byte up to 0x20 (a space or control byte) or DEL,
// eight bytes at a time: every request's Host value passes through here.
bool word_has_space_or_control(const char* p) {
  const std::uint64_t word = base::load_word(p);
  return (base::byte_below(word, 0x21) | base::byte_is(word, 0x7f)) != 0;
}

bool has_space_or_control(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  if (n >= 8) {
    for (; n > 8; p += 8, n -= 8) {
      if (word_has_space_or_control(p)) return true;
    }
    // The last bytes as one word that may overlap the one before.
    return word_has_space_or_control(p + n - 8);
  }
  for (; n > 0; ++p, --n) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte <= 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// An obsolete line fold (a field without a name) must be refused or
// replaced by spaces (RFC 9112, section 5.2); an HTTP/1.1 request must carry
// exactly one Host without a space or control byte in it (section 3.2), and
// HTTP/1.0 may omit it.
bool fields_acceptable(const ParsedRequest& request) {
  const HeadFields& fields = request.fields;
  if (fields.fold) return false;
  if (fields.hosts == 0) return request.minor_version == 0;
  return fields.hosts == 1 && !has_space_or_control(request.headers[fields.host].value);
}

// Room kept for reading beyond the decoded body of a chunked request.
constexpr std::size_t kChunkedReadRoom = 16 * 1024;

}  // namespace

Connection::Connection(io::BufferPool& request_blocks, io::BufferPool& answer_blocks,
                       RequestCallback on_request, void* user_data, std::size_t max_header_lines,
                       ParseRecord* parse_record, BodyLimits body_limits)
    : request_blocks_(request_blocks),
      region_capacity_(request_blocks.block_size()),
      body_limits_(body_limits),
      chunked_(body_limits.max_body),
      response_(answer_blocks),
      // Answers of one batch collect until half a block is used, so a batch
      // of ordinary answers never outgrows the block into heap memory.
      output_high_water_(std::max<std::size_t>(answer_blocks.block_size() / 2, 1)),
      on_request_(on_request),
      user_data_(user_data),
      max_header_lines_(std::min(max_header_lines, kMaxHeaderLines)),
      own_record_(parse_record == nullptr ? std::make_unique<ParseRecord>() : nullptr),
      parse_record_(parse_record != nullptr ? parse_record : own_record_.get()) {}

Connection::~Connection() {
  if (pending_ != nullptr) pending_->connection_gone();
  if (output_budget_ != nullptr) output_budget_->recount(output_counted_, 0);
  if (body_limits_.budget != nullptr) body_limits_.budget->give_back(large_taken_);
  hand_back_large();
  if (region_ != nullptr) request_blocks_.give(region_);
}

std::span<char> Connection::read_space() {
  if (!wants_read()) return {};
  if (in_ == nullptr) {
    // Nothing is held between requests: a block for this read.
    region_ = request_blocks_.take();
    if (region_ == nullptr) {
      // No memory, not even for a refusal: the connection ends.
      closing_ = true;
      return {};
    }
    in_ = region_;
    in_capacity_ = region_capacity_;
    // Nothing of a request is held while in_ is null (start_ and end_ are
    // 0, no body awaited): the whole block is room, and nothing grows.
    return {in_, in_capacity_};
  }
  if (start_ > 0) {
    // Move the unfinished request to the front so it can grow to the whole block.
    std::memmove(in_, in_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (body_ == Body::length && end_ == in_capacity_ && awaited_ > in_capacity_) {
    // The body fills the memory it has: more, twice what has arrived and a
    // block, so that the budget pays for bytes received, never for what a
    // head merely announces (a body of 16 KiB grows once, one of 1 MiB a
    // few times).
    if (!grow_input(std::min(awaited_, 2 * in_capacity_ + region_capacity_))) return {};
  }
  if (body_ == Body::chunked && end_ == in_capacity_) {
    // The decoded body fills the input: more room, up to the body limit.
    const std::size_t limit = head_length_ + chunked_.max_body() + kChunkedReadRoom;
    if (!grow_input(
            std::min(limit, std::max(2 * in_capacity_, region_capacity_ + kChunkedReadRoom)))) {
      return {};
    }
  }
  std::size_t room = in_capacity_ - end_;
  if (in_ != region_) {
    // A request that outgrew the block: a Content-Length body is read to
    // its end and no further, a chunked one a block at a time, so that
    // what follows it fits the block again.
    if (body_ == Body::length) room = std::min(room, awaited_ - end_);
    if (body_ == Body::chunked) room = std::min(room, region_capacity_);
  }
  return {in_ + end_, room};
}

bool Connection::grow_input(std::size_t capacity) {
  if (capacity <= in_capacity_) return true;
  if (borrowed_ && region_ == nullptr) {
    // The block the request comes back to once answered (a read would
    // have taken it already).
    region_ = request_blocks_.take();
    if (region_ == nullptr) {
      closing_ = true;
      return false;
    }
  }
  const std::size_t more = capacity - (in_ == large_.get() ? in_capacity_ : 0);
  if (body_limits_.budget != nullptr && !body_limits_.budget->take(more)) {
    fail(HttpError::service_unavailable);
    return false;
  }
  // Pages of a new buffer are taken only as bytes arrive; one handed back
  // by an earlier request has them already.
  std::size_t bigger_capacity = capacity;
  std::unique_ptr<char[]> bigger;
  try {
    bigger = body_limits_.budget != nullptr ? body_limits_.budget->take_buffer(bigger_capacity)
                                            : std::make_unique_for_overwrite<char[]>(capacity);
  } catch (const std::bad_alloc&) {
    // No memory for this body: the request is refused, the server goes on.
    if (body_limits_.budget != nullptr) body_limits_.budget->give_back(more);
    fail(HttpError::service_unavailable);
    return false;
  }
  large_taken_ += body_limits_.budget != nullptr ? more : 0;
  std::memcpy(bigger.get(), in_ + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
  hand_back_large();
  large_ = std::move(bigger);
  large_capacity_ = bigger_capacity;
  in_ = large_.get();
  borrowed_ = false;
  in_capacity_ = capacity;
  return true;
}

void Connection::hand_back_large() {
  if (!large_) return;
  if (body_limits_.budget != nullptr)
    body_limits_.budget->give_buffer(std::move(large_), large_capacity_);
  large_.reset();
  large_capacity_ = 0;
}

void Connection::move_back_to_block() {
  const std::size_t rest = end_ - start_;
  // At most one read of a block's size follows the request (read_space()).
  std::memcpy(region_, in_ + start_, std::min(rest, region_capacity_));
  end_ = std::min(rest, region_capacity_);
  start_ = 0;
  in_ = region_;
  in_capacity_ = region_capacity_;
  hand_back_large();
  if (body_limits_.budget != nullptr) body_limits_.budget->give_back(large_taken_);
  large_taken_ = 0;
}

void Connection::received(std::size_t n) {
  end_ += std::min(n, in_capacity_ - end_);
  dispatch();
}

std::size_t Connection::feed(std::string_view bytes) {
  const std::span<char> space = read_space();
  const std::size_t n = std::min(space.size(), bytes.size());
  if (n == 0) return 0;
  std::memcpy(space.data(), bytes.data(), n);
  received(n);
  return n;
}

std::size_t Connection::received(std::span<char> bytes) {
  // The usual case: nothing held, and no more bytes than one read into a
  // fresh block would take. They are answered where they are, with the
  // decisions a read into that block would give (its capacity counts).
  if (in_ == nullptr && wants_read() && !bytes.empty() && bytes.size() <= region_capacity_) {
    in_ = bytes.data();
    in_capacity_ = region_capacity_;
    borrowed_ = true;
    end_ = bytes.size();
    dispatch();
    keep_borrowed();
    return bytes.size();
  }
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    const std::size_t n = feed(std::string_view(bytes.data() + taken, bytes.size() - taken));
    if (n == 0) break;
    taken += n;
  }
  return taken;
}

void Connection::keep_borrowed() {
  if (!borrowed_) return;  // a large body moved the request out already
  borrowed_ = false;
  if (start_ == end_) {
    if (region_ != nullptr) request_blocks_.give(region_);  // taken by a growth that failed
    region_ = nullptr;
    start_ = end_ = 0;
    in_ = nullptr;
    in_capacity_ = 0;
    return;
  }
  // An unfinished request, or requests held back behind answers not yet
  // written: into a block, as a read would have put them. Offsets are kept
  // from start_, so moving the bytes to the front changes none.
  if (region_ == nullptr) region_ = request_blocks_.take();
  if (region_ == nullptr) {
    // No memory to keep them: the connection ends, as when a read finds none.
    closing_ = true;
    start_ = end_ = 0;
    reset_request_state();
    in_ = nullptr;
    in_capacity_ = 0;
    return;
  }
  std::memcpy(region_, in_ + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
  in_ = region_;
  in_capacity_ = region_capacity_;
}

void Connection::written(std::size_t n) {
  if (!response_.consume(n)) {
    if (pending_ != nullptr) [[unlikely]]
      pending_->output_taken();
    return;
  }
  // Moved-in bodies are freed whole once all is written: until then the
  // count stays what the answers held.
  if (output_counted_ != 0) recount_output();
  dispatch();
  if (pending_ != nullptr) [[unlikely]]
    pending_->output_taken();
}

void Connection::dispatch() {
  // Answers that the socket has not taken, or one still to be made, hold
  // back everything after them.
  if (response_.has_pending() || pending_ != nullptr) return;
  held_back_ = false;
  if (start_ == end_ && !closing_) {
    // Nothing of a request is held (the usual case once a read's answers
    // have gone): nothing to answer, and no block to keep.
    start_ = end_ = 0;
    release_idle_input();
    return;
  }
  try {
    // Nothing is pending here, so the first request is answered; answers
    // after it collect until half a block is used, and from there on count
    // in the loop's total for answers. An answer made later (pending_)
    // holds back the requests read after it: looked for last, once there
    // are any, as it is so rare.
    while (!closing_ && dispatch_one()) {
      if (response_.pending_size() >= output_high_water_) [[unlikely]] {
        if (output_budget_ != nullptr && pending_ == nullptr) recount_output();
        break;
      }
      if (start_ == end_) break;  // every request read is answered: no look for another
      if (pending_ != nullptr) [[unlikely]]
        break;
    }
  } catch (const std::bad_alloc&) {
    // An answer outgrew the memory there is (its bytes, its moved-in
    // segments): that request is refused and the connection closes; the
    // answers before it stand.
    fail(HttpError::service_unavailable);
    if (output_budget_ != nullptr) recount_output();
  }
  if (closing_) {
    // Whatever else arrived is never answered: after an upgrade, it is
    // the new protocol's, and goes to the session that takes over.
    if (successor_ != nullptr && end_ > start_) [[unlikely]]
      successor_->received(std::span<char>(in_ + start_, end_ - start_));
    start_ = end_ = 0;
    reset_request_state();
    release_large_input();
    start_ = end_ = 0;
    release_idle_input();
  } else if (start_ == end_) {
    start_ = end_ = 0;
    release_idle_input();
  }
}

void Connection::reset_request_state() {
  awaited_ = 0;
  head_cursor_ = {};
  body_ = Body::none;
  head_length_ = 0;
}

// A server should ignore empty lines before a request line (RFC 9112,
// section 2.2); some clients send CRLF after a body. A CR that is not part
// of a CRLF stays, and the parser refuses it.
void Connection::skip_blank_lines() {
  const std::size_t before = start_;
  while (start_ < end_) {
    if (in_[start_] == '\n') {
      ++start_;
    } else if (in_[start_] == '\r' && start_ + 1 < end_ && in_[start_ + 1] == '\n') {
      start_ += 2;
    } else {
      break;
    }
  }
  if (start_ != before) reset_request_state();
}

// A client that speaks another protocol (a TLS hello, an SSH greeting) or
// sends noise may never send the blank line that ends a head, and would
// otherwise hold the connection until the idle time-out without an answer.
// Only bytes not read before are looked at, so a head that arrives a byte
// at a time costs linear, not quadratic, time.
ParseStatus Connection::check_unfinished_head() {
  const std::size_t available = end_ - start_;
  // A lone CR may still become an empty line, which is skipped, not parsed.
  if (head_cursor_.fresh() && available == 1 && in_[start_] == '\r') {
    return ParseStatus::incomplete;
  }
  return resume_parse({in_ + start_, available}, head_cursor_);
}

bool Connection::dispatch_one() {
  // The parsed request is only needed while the callback runs; the shared
  // record costs no set-up, no allocation and nothing per idle connection.
  ParseLease lease(*parse_record_);
  ParsedRequest& request = lease.get();
  const auto bytes = [this] { return std::string_view(in_ + start_, end_ - start_); };
  ParseResult parsed{ParseStatus::incomplete};

  if (body_ == Body::none) {
    skip_blank_lines();
    if (start_ == end_) return false;
    // Nearly every head arrives whole, so the first look at one parses it
    // straight away. A head found unfinished is then read on as its bytes
    // arrive, from where the last look stopped, and refused at its first
    // impossible byte (whatever follows it); once complete, it is parsed
    // whole. (A lone CR is left to the watch: it may still become an empty
    // line.)
    if (head_cursor_.fresh() && !(end_ - start_ == 1 && in_[start_] == '\r')) {
      parsed = parse_request(bytes(), request);
    }
    if (parsed.status == ParseStatus::incomplete) {
      const ParseStatus status = check_unfinished_head();
      if (status != ParseStatus::complete) {
        stop_for(status);
        return false;
      }
      parsed = parse_request(bytes(), request);
    }
    if (stop_for(parsed.status)) return false;
    if (!accept_head(request, parsed.head_length)) return false;
  } else {
    // The head was accepted before; its views are made again over the
    // bytes where they are now.
    parsed = parse_request(bytes(), request);
  }

  std::size_t request_length = head_length_;
  switch (body_) {
    case Body::none: request.body = {}; break;
    case Body::length:
      if (end_ - start_ < awaited_) return false;  // the body is still arriving
      request.body = bytes().substr(head_length_, awaited_ - head_length_);
      request_length = awaited_;
      break;
    case Body::chunked:
      if (!chunked_body_arrived()) return false;
      request.body = bytes().substr(head_length_, decoded_end_ - head_length_);
      request_length = raw_pos_;
      break;
  }

  if (output_budget_ != nullptr && output_budget_->spent()) [[unlikely]] {
    // No memory for more answers: the request waits, whole, for room.
    held_back_ = true;
    return false;
  }
  answer(request, start_ + request_length == end_);
  start_ += request_length;
  reset_request_state();
  release_large_input();
  return true;
}

bool Connection::accept_head(const ParsedRequest& request, std::size_t head_length) {
  if (request.num_headers >= max_header_lines_) {
    refuse_too_many_headers();
    return false;
  }
  // Refusing a fold is the safe choice: it can continue a framing header
  // that an intermediary read differently.
  if (!fields_acceptable(request)) {
    fail(HttpError::bad_request);
    return false;
  }

  const Framing framing = body_framing(request);
  switch (framing.kind) {
    case BodyFraming::none:
    case BodyFraming::content_length:
    case BodyFraming::chunked: break;
    case BodyFraming::transfer_encoding:
      // No transfer coding but chunked is implemented (RFC 9112, section 6.1).
      fail(HttpError::not_implemented);
      return false;
    case BodyFraming::invalid:
      // The message length cannot be known: respond 400 and close (RFC 9112,
      // section 6.3), never guess where the next request starts.
      fail(HttpError::bad_request);
      return false;
  }
  // A body's limit may be its route's: asked here, before any of it is
  // awaited, and only when someone has a limit of their own to give.
  std::size_t max_body = body_limits_.max_body;
  if (framing.kind != BodyFraming::none && body_limits_.route_limit != nullptr) [[unlikely]]
    max_body = body_limits_.route_limit(user_data_, request.method, request.target, max_body);
  // Refusals come before any body is awaited: a client that expects
  // 100-continue never sends it, and one that does not is closed on.
  if (framing.kind == BodyFraming::content_length && framing.content_length > max_body) {
    fail(HttpError::payload_too_large);
    return false;
  }
  const Expectation expectation = request.fields.expectation;
  if (expectation == Expectation::unmet) {
    fail(HttpError::expectation_failed);
    return false;
  }

  head_length_ = head_length;
  if (framing.kind == BodyFraming::none) return true;
  if (framing.kind == BodyFraming::content_length) {
    body_ = Body::length;
    awaited_ = head_length + framing.content_length;
  } else {
    body_ = Body::chunked;
    chunked_ = ChunkedDecoder(max_body);
    decoded_end_ = raw_pos_ = head_length;
  }
  const bool body_arrived = body_ == Body::length && end_ - start_ >= awaited_;
  if (expectation == Expectation::continue_100 && !body_arrived) {
    response_.raw(kContinue);
    response_.send();
    ++interim_answers_;
  }
  return true;
}

bool Connection::chunked_body_arrived() {
  const std::size_t available = end_ - start_;
  switch (chunked_.decode(in_ + start_, decoded_end_, raw_pos_, available)) {
    case ChunkedDecoder::Status::done: return true;
    case ChunkedDecoder::Status::malformed: fail(HttpError::bad_request); return false;
    case ChunkedDecoder::Status::too_large: fail(HttpError::payload_too_large); return false;
    case ChunkedDecoder::Status::more: break;
  }
  // Every raw byte is decoded: what is left after the decoded body is free
  // for the next read.
  end_ = start_ + decoded_end_;
  raw_pos_ = decoded_end_;
  return false;
}

void Connection::time_out() {
  if (closing_) return;
  fail(HttpError::request_timeout);
}

void Connection::answer(ParsedRequest& request, bool last) {
  const std::size_t answers_before = response_.answers();
  // While draining, a request with others already read behind it keeps the
  // connection for them; the last one read ends it.
  if (!draining_ && drain_requested_ != nullptr &&
      drain_requested_->load(std::memory_order_relaxed)) {
    draining_ = true;
  }
  request.close_after = draining_ && last;
  request.peer_address = std::string_view(peer_, peer_length_);
  request.connection = this;
  if (on_request_ != nullptr) on_request_(user_data_, request, response_);
  // Bytes appended after the last send() belong to no answer.
  response_.discard_unsent();
  if (response_.answers() == answers_before) [[unlikely]] {
    // An answer made later is written through finish_deferred(), closing
    // or not; the callback that defers it writes nothing, so it is looked
    // for only here.
    if (pending_ != nullptr) return;
    // Every request gets exactly one answer, or the pipelined answers after
    // it would be taken for the wrong requests.
    response_.fixed_500();
    response_.send();
  }
  if (response_.close_requested() || request.close_after) closing_ = true;
}

void Connection::finish_deferred() {
  pending_ = nullptr;
  response_.discard_unsent();
  if (response_.answers() == answers_at_defer_) {
    // Nothing was written: one answer all the same, or the pipelined
    // answers after it would be taken for the wrong requests.
    response_.fixed_500();
    response_.send();
  }
  if (response_.close_requested()) closing_ = true;
  if (output_budget_ != nullptr) recount_output();
  dispatch();
  if (inbox_ != nullptr && *inbox_ != nullptr) (*inbox_)->resume(identity_);
}

void Connection::output_added() {
  if (output_budget_ != nullptr) recount_output();
  if (inbox_ != nullptr && *inbox_ != nullptr) (*inbox_)->resume(identity_);
}

void Connection::begin_drain() {
  draining_ = true;
  if (pending_ != nullptr) [[unlikely]]
    pending_->server_stopping();
}

void Connection::set_peer_address(std::string_view address) {
  peer_length_ = static_cast<unsigned char>(std::min(address.size(), sizeof peer_ - 1));
  std::memcpy(peer_, address.data(), peer_length_);
}

bool Connection::stop_for(ParseStatus status) {
  switch (status) {
    case ParseStatus::complete: return false;
    case ParseStatus::incomplete:
      // A head that fills the whole block can never be completed.
      if (end_ - start_ == in_capacity_) fail(HttpError::header_too_large);
      return true;
    case ParseStatus::malformed: fail(HttpError::bad_request); return true;
    case ParseStatus::too_many_headers: refuse_too_many_headers(); return true;
  }
  return true;
}

void Connection::refuse_too_many_headers() {
  io::console_line(io::ConsoleStream::err, "Too many headers!\n");
  fail(HttpError::header_too_large);
}

void Connection::fail(HttpError error) {
  response_.discard_unsent();
  closing_ = true;
  const std::string_view answer = canned_response(error);
  try {
    response_.raw(answer);
  } catch (const std::bad_alloc&) {
    // Not even room for the refusal (the answers before it outgrew the
    // block): the connection ends after them without it.
    response_.discard_unsent();
    return;
  }
  response_.send();
  if (on_refusal_ != nullptr)
    on_refusal_(user_data_, answer, std::string_view(peer_, peer_length_));
}

}  // namespace lirn::http1
