#include "lirn/platform/connection.h"

#include <algorithm>
#include <cstring>

#include "lirn/platform/console.h"


namespace lirn::platform {

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool has_obsolete_fold(const ParsedRequest& request) {
  for (std::size_t i = 0; i < request.num_headers; ++i) {
    if (request.headers[i].name.empty()) return true;
  }
  return false;
}

// RFC 9110, section 10.1.1: a client that sent "Expect: 100-continue" may
// wait for an interim answer before it sends the body.
bool expects_continue(const ParsedRequest& request) {
  if (request.minor_version == 0) return false;  // HTTP/1.0 has no 1xx answers
  for (std::size_t i = 0; i < request.num_headers; ++i) {
    const HeaderSlot& h = request.headers[i];
    if (field_name_is(h.name, "expect") && field_name_is(h.value, "100-continue")) return true;
  }
  return false;
}

}  // namespace

Connection::Connection(std::span<char> request_region, std::span<char> response_region,
                       RequestCallback on_request, void* user_data, std::size_t max_header_lines,
                       ParseRecord* parse_record)
    : in_(request_region.data()),
      in_capacity_(request_region.size()),
      response_(response_region.data(), response_region.size()),
      // Answers of one batch collect until half the region is used, so a
      // batch of ordinary answers never outgrows the region into heap memory.
      output_high_water_(std::max<std::size_t>(response_region.size() / 2, 1)),
      on_request_(on_request),
      user_data_(user_data),
      max_header_lines_(std::min(max_header_lines, kMaxHeaderLines)),
      own_record_(parse_record == nullptr ? std::make_unique<ParseRecord>() : nullptr),
      parse_record_(parse_record != nullptr ? parse_record : own_record_.get()) {}

std::span<char> Connection::read_space() {
  if (!wants_read()) return {};
  if (start_ > 0) {
    // Move the unfinished request to the front so it can grow to the whole region.
    std::memmove(in_, in_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  return {in_ + end_, in_capacity_ - end_};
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

void Connection::written(std::size_t n) {
  response_.consume(std::min(n, response_.pending().size()));
  if (response_.pending().empty()) dispatch();
}

void Connection::dispatch() {
  // Answers that the socket has not taken hold back everything after them.
  if (!response_.pending().empty()) return;
  while (!closing_ && response_.pending().size() < output_high_water_ && dispatch_one()) {
  }
  if (closing_) {
    // Whatever else arrived is never answered.
    start_ = end_ = 0;
    reset_request_state();
  } else if (start_ == end_) {
    start_ = end_ = 0;
  }
}

void Connection::reset_request_state() {
  scanned_ = 0;
  awaited_ = 0;
  checked_ = 0;
  head_scanner_.reset();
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

// True once the bytes after start_ hold an LF followed by an empty line, or
// a CR after an LF that is not a line end, so that parsing them gives a
// final answer. Only bytes not looked at before are scanned, so a head that
// arrives a byte at a time costs linear, not quadratic, time.
bool Connection::head_end_arrived() {
  const char* const base = in_ + start_;
  const std::size_t available = end_ - start_;
  std::size_t from = scanned_;
  while (from < available) {
    const void* found = std::memchr(base + from, '\n', available - from);
    if (found == nullptr) {
      scanned_ = available;
      return false;
    }
    const auto lf = static_cast<std::size_t>(static_cast<const char*>(found) - base);
    if (lf + 1 == available) {
      scanned_ = lf;  // look at this LF again when more has arrived
      return false;
    }
    if (base[lf + 1] == '\n') return true;
    if (base[lf + 1] == '\r') {
      if (lf + 2 == available) {
        scanned_ = lf;
        return false;
      }
      return true;  // a blank line, or a bare CR: either way the parser decides
    }
    from = lf + 1;
  }
  scanned_ = available;
  return false;
}

// A client that speaks another protocol (a TLS hello, an SSH greeting) or
// sends noise may never send the blank line that ends a head, and would
// otherwise hold the connection until the idle time-out without an answer.
// Only bytes not scanned before are looked at, so this stays linear too.
ParseStatus Connection::check_unfinished_head() {
  const std::size_t available = end_ - start_;
  // A lone CR may still become an empty line, which is skipped, not parsed.
  if (checked_ == 0 && available == 1 && in_[start_] == '\r') return ParseStatus::incomplete;
  const ParseStatus status = head_scanner_.scan({in_ + start_ + checked_, available - checked_});
  checked_ = available;
  return status;
}

bool Connection::dispatch_one() {
  // The parsed request is only needed while the callback runs; the shared
  // record costs no set-up, no allocation and nothing per idle connection.
  ParseLease lease(*parse_record_);
  ParsedRequest& request = lease.get();
  const auto bytes = [this] { return std::string_view(in_ + start_, end_ - start_); };
  ParseResult parsed{ParseStatus::incomplete};
  bool parsed_already = false;

  if (awaited_ == 0) {
    skip_blank_lines();
    if (start_ == end_) return false;
    // Nearly every head arrives whole, so the first look at one parses it
    // straight away; only a head found unfinished is then watched for its
    // end, new bytes only, so that a head trickling in costs linear time.
    // (A lone CR is left to the watch: it may still become an empty line.)
    if (scanned_ == 0 && checked_ == 0 && !(end_ - start_ == 1 && in_[start_] == '\r')) {
      parsed = parse_request(bytes(), request);
      parsed_already = parsed.status != ParseStatus::incomplete;
    }
    if (!parsed_already && !head_end_arrived()) {
      // Refuse now what the whole head would be refused for: the parser
      // stops at the first impossible byte, whatever follows it. (The
      // scanner never calls a head complete before its end has arrived.)
      const ParseStatus status = check_unfinished_head();
      stop_for(status == ParseStatus::complete ? ParseStatus::incomplete : status);
      return false;
    }
  } else if (end_ - start_ < awaited_) {
    return false;  // the body is still arriving
  }

  if (!parsed_already) parsed = parse_request(bytes(), request);
  // (Incomplete is not expected once a head end has arrived: then it waits,
  // and a full region ends it as too large.)
  if (stop_for(parsed.status)) return false;
  if (request.num_headers >= max_header_lines_) {
    refuse_too_many_headers();
    return false;
  }
  // An obsolete line fold must be refused or replaced by spaces (RFC 9112,
  // section 5.2). Refusing is the safe choice: a fold can continue a framing
  // header that an intermediary read differently.
  if (has_obsolete_fold(request)) {
    fail(HttpError::bad_request);
    return false;
  }

  const std::size_t head_length = parsed.head_length;
  std::size_t body_length = 0;
  const Framing framing = body_framing(request);
  switch (framing.kind) {
    case BodyFraming::none:
      break;
    case BodyFraming::content_length:
      body_length = framing.content_length;
      break;
    case BodyFraming::transfer_encoding:
      // No transfer coding is implemented (RFC 9112, section 6.1).
      fail(HttpError::not_implemented);
      return false;
    case BodyFraming::invalid:
      // The message length cannot be known: respond 400 and close (RFC 9112,
      // section 6.3), never guess where the next request starts.
      fail(HttpError::bad_request);
      return false;
  }
  if (body_length > in_capacity_ - head_length) {
    fail(HttpError::payload_too_large);
    return false;
  }

  const std::size_t request_length = head_length + body_length;
  if (end_ - start_ < request_length) {
    if (awaited_ == 0 && expects_continue(request)) {
      response_.raw(kContinue);
      response_.send();
    }
    awaited_ = request_length;
    return false;
  }

  request.body = bytes().substr(head_length, body_length);
  answer(request);
  start_ += request_length;
  reset_request_state();
  return true;
}

void Connection::answer(ParsedRequest& request) {
  const std::size_t answers_before = response_.answers();
  if (on_request_ != nullptr) on_request_(user_data_, request, response_);
  // Bytes appended after the last send() belong to no answer.
  response_.discard_unsent();
  if (response_.answers() == answers_before) {
    // Every request gets exactly one answer, or the pipelined answers after
    // it would be taken for the wrong requests.
    response_.fixed_500();
    response_.send();
  }
  if (response_.close_requested()) closing_ = true;
}

bool Connection::stop_for(ParseStatus status) {
  switch (status) {
    case ParseStatus::complete:
      return false;
    case ParseStatus::incomplete:
      // A head that fills the whole region can never be completed.
      if (end_ - start_ == in_capacity_) fail(HttpError::header_too_large);
      return true;
    case ParseStatus::malformed:
      fail(HttpError::bad_request);
      return true;
    case ParseStatus::too_many_headers:
      refuse_too_many_headers();
      return true;
  }
  return true;
}

void Connection::refuse_too_many_headers() {
  console_line(ConsoleStream::err, "Too many headers!\n");
  fail(HttpError::header_too_large);
}

void Connection::fail(HttpError error) {
  response_.discard_unsent();
  response_.raw(canned_response(error));
  response_.send();
  closing_ = true;
}

}  // namespace lirn::platform
