#include "lirn/server/response_writer.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "lirn/base/byte_words.h"
#include "lirn/core/ascii.h"
#include "lirn/core/header.h"
#include "lirn/core/text_copy.h"
#include "lirn/io/console.h"
#include "lirn/server/checked_lines.h"
#include "lirn/server/compression.h"
#include "lirn/server/status_phrases.h"

namespace lirn {
namespace {

// A value holding CR, LF or NUL would let handler text end the header line
// and inject lines of its own (response splitting), so such entries are not
// written. This runs for every header value, so eight bytes at a time.
constexpr std::array<bool, 256> make_unsafe_value_bytes() {
  std::array<bool, 256> table{};
  table['\r'] = true;
  table['\n'] = true;
  table['\0'] = true;
  return table;
}
constexpr std::array<bool, 256> kUnsafeValueByte = make_unsafe_value_bytes();

// Whether one of the eight bytes of `word` is CR, LF or NUL. Out of line:
// it runs only for the rare word that unsafe_byte_in() cannot settle, and
// its constants would otherwise take registers from every call.
[[gnu::noinline]] bool has_cr_lf_or_nul(std::uint64_t word) {
  return (base::byte_is(word, '\0') | base::byte_is(word, '\r') | base::byte_is(word, '\n')) != 0;
}

// has_cr_lf_or_nul(), settled at once for a word without any byte below
// 0x0e (nearly every word): CR, LF and NUL all are.
inline bool unsafe_byte_in(std::uint64_t word) {
  if (base::byte_below(word, 0x0e) == 0) return false;
  return has_cr_lf_or_nul(word);
}

bool is_safe_header_value(std::string_view value) {
  const char* p = value.data();
  const std::size_t n = value.size();
  if (n >= 8) {
    // Whole words, then the last eight bytes, overlapping what was looked at.
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (unsafe_byte_in(base::load_word(p + i))) return false;
    }
    return !unsafe_byte_in(base::load_word(p + n - 8));
  }
  if (n >= 4) {
    // The first four and the last four bytes, which may overlap, as one word.
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    return !unsafe_byte_in(first | (static_cast<std::uint64_t>(last) << 32));
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (kUnsafeValueByte[static_cast<unsigned char>(p[i])]) return false;
  }
  return true;
}

// The writer's checks of a header line of the Context (a token name, a safe
// value), or only the comparison with the line that passed them last at
// `slot` of `checked` (null: no memory of them, every line is checked).
[[gnu::always_inline]] inline bool line_passes(CheckedLines* checked, std::size_t slot,
                                               std::string_view name, std::string_view value) {
  if (checked != nullptr && checked->passed_before(slot, name, value)) return true;
  if (!is_token(name) || !is_safe_header_value(value)) return false;
  if (checked != nullptr) checked->passed(slot, name, value);
  return true;
}

// The check of the Response's Content-Type value, as line_passes() does it.
[[gnu::always_inline]] inline bool content_type_passes(CheckedLines* checked,
                                                       std::string_view value) {
  constexpr std::size_t kSlot = CheckedLines::kContentTypeSlot;
  if (checked != nullptr && checked->passed_before(kSlot, {}, value)) return true;
  if (!is_safe_header_value(value)) return false;
  if (checked != nullptr) checked->passed(kSlot, {}, value);
  return true;
}

bool is_interim(std::int32_t code) { return code >= 100 && code < 200; }

// RFC 9110, section 6.4.1 and 15.4.5: these answers never carry body bytes.
bool status_forbids_body(std::int32_t code) {
  return is_interim(code) || code == 204 || code == 304;
}

// RFC 9110, section 8.6: a server must not send Content-Length in a 1xx or
// 204 answer (a 304 may announce the length a 200 would have).
bool status_forbids_length(std::int32_t code) { return is_interim(code) || code == 204; }

// Whether a Connection value holds the option `name` (the value is a
// comma-separated, case-insensitive list of tokens).
bool has_option(std::string_view value, std::string_view name) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view option = value.substr(0, comma);
    while (!option.empty() && (option.front() == ' ' || option.front() == '\t'))
      option.remove_prefix(1);
    while (!option.empty() && (option.back() == ' ' || option.back() == '\t'))
      option.remove_suffix(1);
    if (eq_ignore_case(option, name)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

char* put(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

char* put_int(char* p, std::int64_t value) {
  return std::to_chars(p, p + 24, value).ptr;  // 24 bytes always hold a 64-bit integer
}

// "<size in hex>\r\n" of a chunk (RFC 9112, section 7.1).
void write_chunk_size(http1::ResponseBuffer& res, std::size_t size) {
  char line[40];  // 16 hex digits and CRLF at most; more room than that keeps -Warray-bounds quiet
  char* p = std::to_chars(line, line + 16, size, 16).ptr;
  p = put(p, "\r\n");
  res.raw(std::string_view(line, static_cast<std::size_t>(p - line)));
}

enum class HeaderKind { other, content_length, content_type, connection, transfer_encoding, date };

// Lengths first: most names are ruled out without looking at a byte.
// Inlined into each head writer, where the length test settles most names.
[[gnu::always_inline]] inline HeaderKind header_kind(std::string_view name) {
  switch (name.size()) {
    case 14:
      if (eq_ignore_case(name, "content-length")) return HeaderKind::content_length;
      break;
    case 12:
      if (eq_ignore_case(name, "content-type")) return HeaderKind::content_type;
      break;
    case 10:
      if (eq_ignore_case(name, "connection")) return HeaderKind::connection;
      break;
    case 17:
      if (eq_ignore_case(name, "transfer-encoding")) return HeaderKind::transfer_encoding;
      break;
    case 4:
      if (eq_ignore_case(name, "date")) return HeaderKind::date;
      break;
    default: break;
  }
  return HeaderKind::other;
}

// The Response's Content-Type. The builders put it first, spelt so, which
// one comparison settles; any other header is searched by name.
std::optional<std::string_view> content_type_of(const Header& header) {
  constexpr std::string_view kName = "Content-Type";
  if (!header.empty() && same_text(header[0].first, kName)) return header[0].second;
  return header.get(kName);
}

// What a compressing loop's head says of the content coding (see
// plan_coding()): the Vary line, and whether the body goes gzip-coded.
struct CodedHead {
  bool vary = false;
  bool gzip = false;
  // The handler's strong ETag goes weak: the body is coded, or a 304
  // stands for a 200 that would have been.
  bool weak_etag = false;
};

// An entity tag that is not weak: "W/" does not begin it (RFC 9110, section 8.8.3).
bool is_strong_etag(std::string_view value) { return !value.starts_with("W/"); }

// The head of an answer without its framing lines (see write_head()); inline,
// as the answer writer's own part. kCoded: a compressing loop's answer, with
// the lines of `coded` (the other answers are written without a look at it).
template <bool kCoded = false>
[[gnu::always_inline]] inline bool write_head_fields(http1::ResponseBuffer& res, const Context& ctx,
                                                     std::int32_t code,
                                                     const Header& response_header, bool keep_alive,
                                                     AnswerFraming framing,
                                                     const KeepAliveLines& lines,
                                                     CodedHead coded = {}) {
  if (code == 200) {
    res.status_200();
  } else {
    char line[64];  // 9 + 11 + 1 + 31 + 2 bytes at most
    char* p = put(line, "HTTP/1.1 ");
    if (code >= 100 && code <= 999) {
      // Every code an answer goes out with: three digits, written as such.
      *p++ = static_cast<char>('0' + code / 100);
      *p++ = static_cast<char>('0' + code / 10 % 10);
      *p++ = static_cast<char>('0' + code % 10);
    } else {
      p = put_int(p, code);
    }
    *p++ = ' ';
    p = put(p, lines.service() ? registered_status_text(code) : get_status_text(code));
    p = put(p, "\r\n");
    res.raw(std::string_view(line, static_cast<std::size_t>(p - line)));
  }
  write_date_line(res, lines);

  // A request that asked for "close" gets it whatever the handler wrote
  // (RFC 9112, section 9.6), and an answer that says "close" is followed by
  // it; so is a body that only the end of the connection delimits.
  const bool closing = !keep_alive || framing == AnswerFraming::close_delimited;

  // Extra headers come from the context, not the Response, so middleware can
  // add them after the handler built its answer. Every entry is written, in
  // order, repeated names (Set-Cookie) included.
  bool wrote_content_type = false;
  bool wrote_connection = false;
  bool announced_close = false;
  CheckedLines* const checked = lines.checked();
  std::size_t line = 0;
  for (const auto& [name, value] : ctx.headers) {
    const std::size_t slot = line++;
    const HeaderKind kind = header_kind(name);
    // The writer frames the body itself, with the only Content-Length or
    // Transfer-Encoding: a second framing would make the answer's length
    // ambiguous.
    if (kind == HeaderKind::content_length || kind == HeaderKind::transfer_encoding) continue;
    if (!line_passes(checked, slot, name, value)) continue;
    // Date is a single field (RFC 9110, section 6.6.1): when the loop wrote
    // its own, the handler's would make two.
    if (kind == HeaderKind::date && lines.date() != nullptr) continue;
    if (kind == HeaderKind::content_type) {
      // An answer has one media type: a second Content-Type is not written.
      if (wrote_content_type) continue;
      wrote_content_type = true;
    }
    if (kind == HeaderKind::connection) {
      // A connection that closes after this answer is not kept alive,
      // whatever the handler says: its keep-alive line is left out, and
      // the server's "close" goes instead (unless another line of the
      // handler's stands).
      if (closing && has_option(value, "keep-alive")) continue;
      wrote_connection = true;
      announced_close = announced_close || has_option(value, "close");
    }
    if constexpr (kCoded) {
      // A strong tag promises these very bytes (RFC 9110, section 8.8.3),
      // which the gzip-coded body is not: as nginx does, it goes weak, so
      // conditional GETs still match while no range is taken of it.
      if ((coded.gzip || coded.weak_etag) && kind == HeaderKind::other && name.size() == 4 &&
          eq_ignore_case(name, "etag") && is_strong_etag(value)) {
        res.raw(name);
        res.raw(": W/");
        res.raw(value);
        res.raw("\r\n");
        continue;
      }
    }
    res.header(name, value);
  }
  if constexpr (kCoded) {
    if (coded.vary) res.raw("Vary: Accept-Encoding\r\n");
    if (coded.gzip) res.raw("Content-Encoding: gzip\r\n");
  }

  if (!wrote_content_type) {
    std::optional<std::string_view> content_type = content_type_of(response_header);
    if (content_type && !content_type_passes(checked, *content_type)) content_type.reset();
    // A 204 has no content and a 304 stands for content it does not carry
    // (RFC 9110, sections 8.3, 15.3.5 and 15.4.5): a type made up for them
    // would say nothing, or replace the type a cache holds for the content.
    // listen(":port") keeps its fixed bytes.
    if (content_type || !lines.service() || (code != 204 && code != 304))
      res.header("Content-Type", content_type.value_or("text/plain; charset=utf-8"));
  }

  const bool close_after = closing || announced_close;
  if (!wrote_connection) write_connection_lines(res, !closing, lines);
  return close_after;
}

}  // namespace

std::string_view get_status_text(std::int32_t code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

void write_fixed_500(http1::ResponseBuffer& res, const KeepAliveLines& lines) {
  if (lines.date() == nullptr) {
    res.fixed_500();
    return;
  }
  res.raw("HTTP/1.1 500 Internal Server Error\r\n");
  write_date_line(res, lines);
  res.raw("Content-Length: 0\r\n\r\n");
}

KeepAliveLines::KeepAliveLines(const HttpRules& rules, DateLine* date, AnswerCompressor* compressor)
    : service_(rules.service), date_(date), compressor_(compressor) {
  char* p = put(text_, "Connection: keep-alive\r\nKeep-Alive: timeout=");
  p = put_int(p, rules.idle_timeout_secs);
  p = put(p, "\r\n");
  size_ = static_cast<std::size_t>(p - text_);
}

KeepAliveLines::KeepAliveLines(const PicoevConfig& config) {
  char* p = put(text_, "Connection: keep-alive\r\nKeep-Alive: timeout=");
  p = put_int(p, config.keepalive_timeout);
  p = put(p, ", max=");
  p = put_int(p, config.keepalive_max);
  p = put(p, "\r\n");
  size_ = static_cast<std::size_t>(p - text_);
}

void write_connection_lines(http1::ResponseBuffer& res, bool keep_alive,
                            const PicoevConfig& config) {
  write_connection_lines(res, keep_alive, KeepAliveLines(config));
}

int send_picoev_response(http1::ResponseBuffer& res, const Context& ctx, const Response& resp,
                         bool keep_alive, const PicoevConfig& config) {
  return send_picoev_response(res, ctx, resp, keep_alive, KeepAliveLines(config));
}

bool is_head_method(std::string_view method) { return method == "HEAD"; }

int send_fixed_not_found(http1::ResponseBuffer& res, bool keep_alive, bool head_request,
                         const KeepAliveLines& lines) {
  constexpr std::string_view kBody = "Not Found";
  res.raw("HTTP/1.1 404 Not Found\r\n");
  write_date_line(res, lines);
  res.header("Content-Type", "text/plain");
  write_connection_lines(res, keep_alive, lines);
  if (head_request) {
    // A HEAD answer carries no body bytes.
    write_framing_lines(res, Framing{AnswerFraming::none, kBody.size()});
  } else {
    res.body(kBody);
  }
  const int sent = res.send();
  if (!keep_alive) res.close_after_send();
  return sent;
}

int send_server_options(http1::ResponseBuffer& res, bool keep_alive, const KeepAliveLines& lines) {
  res.status_200();
  write_date_line(res, lines);
  write_connection_lines(res, keep_alive, lines);
  res.body_length_only(0);
  const int sent = res.send();
  if (!keep_alive) res.close_after_send();
  return sent;
}

void write_framing_lines(http1::ResponseBuffer& res, const Framing& framing) {
  switch (framing.kind) {
    case AnswerFraming::length: res.body_length_only(framing.length); return;
    case AnswerFraming::none:
      if (framing.announce_length) {
        res.body_length_only(framing.length);
      } else {
        res.raw("\r\n");
      }
      return;
    case AnswerFraming::chunked: res.raw("Transfer-Encoding: chunked\r\n\r\n"); return;
    case AnswerFraming::close_delimited: res.raw("\r\n"); return;
  }
}

bool write_head(http1::ResponseBuffer& res, const Context& ctx, std::int32_t code,
                const Header& response_header, bool keep_alive, const KeepAliveLines& lines,
                const Framing& framing) {
  const bool close_after =
      write_head_fields(res, ctx, code, response_header, keep_alive, framing.kind, lines);
  write_framing_lines(res, framing);
  return close_after;
}

bool write_coded_head(http1::ResponseBuffer& res, const Context& ctx, std::int32_t code,
                      const Header& response_header, bool keep_alive, const KeepAliveLines& lines,
                      const Framing& framing, bool vary, bool gzip) {
  const bool close_after =
      write_head_fields<true>(res, ctx, code, response_header, keep_alive, framing.kind, lines,
                              CodedHead{vary, gzip, gzip});
  write_framing_lines(res, framing);
  return close_after;
}

void write_chunk(http1::ResponseBuffer& res, std::string_view data) {
  if (data.empty()) return;
  write_chunk_size(res, data.size());
  res.raw(data);
  res.raw("\r\n");
}

void write_chunk(http1::ResponseBuffer& res, std::string&& data) {
  if (data.empty()) return;
  write_chunk_size(res, data.size());
  res.raw_moved(std::move(data));
  res.raw("\r\n");
}

void write_last_chunk(http1::ResponseBuffer& res) { res.raw("0\r\n\r\n"); }

namespace {

// A HEAD answer and 204/304 carry no body bytes, or a client keeping the
// connection would misread the next answer; a 204 does not announce a
// length either. Only the method text "HEAD" itself is HEAD. `body_size`:
// the bytes of resp.body, or of resp.file when it has one.
[[gnu::always_inline]] inline Framing framing_for(std::int32_t code, std::string_view method,
                                                  const Response& resp, std::size_t body_size) {
  if (status_forbids_length(code)) return Framing{AnswerFraming::none, 0, false};
  if (is_head_method(method) || status_forbids_body(code)) {
    const std::size_t announced =
        resp.announced_length >= 0 ? static_cast<std::size_t>(resp.announced_length) : body_size;
    return Framing{AnswerFraming::none, announced};
  }
  return Framing{AnswerFraming::length, body_size};
}

// A body that is a file range: the Content-Length line, then the range
// as a segment of the queue with a descriptor of its own, which the queue
// closes once the range is written or the connection goes. Out of line:
// few answers are files.
// A body of parts puts each part's bytes and then its range, each range
// a segment of its own. False when no descriptor was left: the caller
// discards what was written of the answer.
[[gnu::noinline]] bool write_file_body(http1::ResponseBuffer& res, const Framing& framing,
                                       const FileBody& file) {
  if (file.parts().empty()) {
    const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
    write_framing_lines(res, framing);
    res.append_file(fd, file.offset(), file.length());
    return true;
  }
  write_framing_lines(res, framing);
  for (const FileBody::Part& part : file.parts()) {
    res.raw(part.before);
    const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
    res.append_file(fd, part.offset, part.length);
  }
  res.raw(file.after());
  return true;
}

// A code that cannot be a final answer: the fixed 500 goes instead, with a
// line saying why. Out of line: handlers nearly never choose such a code.
[[gnu::noinline]] int refuse_status(http1::ResponseBuffer& res, const Context& ctx,
                                    std::int32_t code, bool keep_alive, const KeepAliveLines& lines,
                                    const AnswerSource& source) {
  const auto len = [](std::string_view text) { return static_cast<int>(text.size()); };
  if (is_interim(code)) {
    // An interim status is not an answer: the client would wait for the
    // final one, and take the next answer on the connection for it.
    io::console_linef(io::ConsoleStream::err,
                      "[lirn] Interim status %d is not a final answer (%.*s %.*s): "
                      "answered 500\n",
                      static_cast<int>(code), len(ctx.request.method_name),
                      ctx.request.method_name.data(), len(ctx.path), ctx.path.data());
  } else {
    // A status line carries three digits (RFC 9112, section 4; RFC 9110,
    // section 15): a code of any other length makes a line no client reads.
    const std::string_view method = source.method.empty() ? ctx.request.method_name : source.method;
    const std::string_view target = source.method.empty() ? ctx.request.target : source.target;
    const char* who = source.not_found       ? "not-found handler"
                      : source.route.empty() ? "handler"
                                             : "route ";
    io::console_linef(io::ConsoleStream::err,
                      "[lirn] %.*s %.*s: the %s%.*s answered status %d, outside 100-999; "
                      "answered 500\n",
                      len(method), method.data(), len(target), target.data(), who,
                      len(source.route), source.route.data(), static_cast<int>(code));
  }
  write_fixed_500(res, lines);
  const int sent = res.send();
  if (!keep_alive) res.close_after_send();
  return sent;
}

}  // namespace

std::string_view answer_content_type(const Context& ctx, const Header& response_header) {
  for (const auto& [name, value] : ctx.headers) {
    if (header_kind(name) == HeaderKind::content_type && is_token(name) &&
        is_safe_header_value(value)) {
      return value;
    }
  }
  const std::optional<std::string_view> content_type = content_type_of(response_header);
  if (content_type && is_safe_header_value(*content_type)) return *content_type;
  return "text/plain; charset=utf-8";
}

namespace {

// The answer of a loop that compresses (see plan_coding()): with its Vary
// line when it could have been compressed, and gzip-coded when the client
// accepts that and it comes out shorter. Out of line, so that the loops
// that do not compress pay one test for it.
[[gnu::noinline]] int write_coded_answer(http1::ResponseBuffer& res, const Context& ctx,
                                         const Response& resp, std::string* movable_body,
                                         bool keep_alive, const KeepAliveLines& lines,
                                         AnswerCompressor& compressor, std::int32_t code) {
  Framing framing = framing_for(code, ctx.request.method_name, resp, resp.body.size());
  const bool head = is_head_method(ctx.request.method_name);
  // HEAD is planned by the length its GET would have (RFC 9110, section
  // 9.3.2): the body the handler made, or the length it announced.
  const bool announced_only = head && resp.body.empty() && resp.announced_length > 0;
  const std::size_t content_size =
      announced_only ? static_cast<std::size_t>(resp.announced_length) : resp.body.size();
  CodingPlan plan = plan_coding(ctx, code, answer_content_type(ctx, resp.header), content_size,
                                compressor.rules());
  std::optional<std::string_view> coded;
  bool gzip = false;
  // Planned for coding: weak whether or not gzip then comes out shorter.
  bool weak_etag = resp.etag_weak_when_codable && plan.compress;
  if (code == 304 && !resp.not_modified_type.empty()) {
    // A 304 carries the Vary and the ETag its 200 would (RFC 9110, section
    // 15.4.5), planned as that 200 with its type; no Content-Encoding (no
    // content here), and no length when the 200's would be the coded one,
    // which is not known without coding the file.
    const std::size_t represented =
        resp.announced_length > 0 ? static_cast<std::size_t>(resp.announced_length) : 0;
    plan = plan_coding(ctx, 200, resp.not_modified_type, represented, compressor.rules());
    weak_etag = plan.compress;
    if (weak_etag) framing.announce_length = false;
    plan.compress = false;
  }
  if (plan.compress && (framing.kind == AnswerFraming::length || head)) {
    if (announced_only) {
      // No bytes to code, so no coded length: the head says gzip and, as
      // nginx's does, announces no Content-Length (RFC 9110, section 9.3.2
      // lets a HEAD leave out what only making the content would tell).
      gzip = true;
      framing.announce_length = false;
    } else {
      coded = compressor.compress(resp.body);
      gzip = coded.has_value();
      // A HEAD announces the length its GET's coded body has.
      if (coded && head) framing.length = coded->size();
    }
  }
  const bool close_after =
      write_head_fields<true>(res, ctx, code, resp.header, keep_alive, framing.kind, lines,
                              CodedHead{plan.vary, gzip, weak_etag});
  if (coded && framing.kind == AnswerFraming::length) {
    res.body(*coded);
  } else if (framing.kind != AnswerFraming::length) {
    write_framing_lines(res, framing);
  } else if (movable_body != nullptr && movable_body->size() >= http1::ResponseBuffer::kOwnedFrom) {
    write_framing_lines(res, framing);
    res.append_owned(std::move(*movable_body));
  } else {
    res.body(resp.body);
  }
  const int sent = res.send();
  if (close_after) res.close_after_send();
  return sent;
}

// An answer written as it is, its body bytes or a file range (kMayBeFile:
// the caller has not ruled a file out).
template <bool kMayBeFile>
[[gnu::always_inline]] inline int write_uncoded_answer(http1::ResponseBuffer& res,
                                                       const Context& ctx, const Response& resp,
                                                       std::string* movable_body, bool keep_alive,
                                                       const KeepAliveLines& lines,
                                                       std::int32_t code) {
  const Framing framing =
      framing_for(code, ctx.request.method_name, resp,
                  kMayBeFile && resp.file != nullptr ? resp.file->length() : resp.body.size());
  const bool close_after =
      write_head_fields(res, ctx, code, resp.header, keep_alive, framing.kind, lines);
  if (kMayBeFile && resp.file != nullptr && framing.kind == AnswerFraming::length) {
    if (!write_file_body(res, framing, *resp.file)) {
      // No descriptor left for the answer: the head goes unwritten.
      res.discard_unsent();
      io::console_linef(io::ConsoleStream::err,
                        "[lirn] %.*s %.*s: no file descriptor for the answer's file (%s): "
                        "answered 500; raise the limit of open files (ulimit -n)\n",
                        static_cast<int>(ctx.request.method_name.size()),
                        ctx.request.method_name.data(), static_cast<int>(ctx.path.size()),
                        ctx.path.data(), std::strerror(errno));
      write_fixed_500(res, lines);
    }
  } else if (framing.kind != AnswerFraming::length) {
    write_framing_lines(res, framing);
  } else if (movable_body != nullptr && movable_body->size() >= http1::ResponseBuffer::kOwnedFrom) {
    write_framing_lines(res, framing);
    res.append_owned(std::move(*movable_body));
  } else {
    // The Content-Length line and the copied body bytes in one step: one
    // room check for both, as nearly every answer is written.
    res.body(resp.body);
  }
  const int sent = res.send();
  if (close_after) res.close_after_send();
  return sent;
}

// The answer of a loop that compresses, or one whose body is a file. A
// body below the threshold is neither compressed nor varies: it goes as
// every other answer does; so does a file, sent as it is stored.
[[gnu::noinline]] int write_rare_answer(http1::ResponseBuffer& res, const Context& ctx,
                                        const Response& resp, std::string* movable_body,
                                        bool keep_alive, const KeepAliveLines& lines,
                                        std::int32_t code) {
  // A HEAD that announces a length and made no body (Response::announced_length)
  // is planned by that length.
  if (AnswerCompressor* compressor = lines.compressor();
      compressor != nullptr && resp.file == nullptr &&
      (resp.body.size() >= compressor->rules().min_bytes ||
       (resp.announced_length > 0 &&
        static_cast<std::size_t>(resp.announced_length) >= compressor->rules().min_bytes)))
    return write_coded_answer(res, ctx, resp, movable_body, keep_alive, lines, *compressor, code);
  return write_uncoded_answer<true>(res, ctx, resp, movable_body, keep_alive, lines, code);
}

// The answer to a request; `movable_body` is resp.body when it may be taken.
int write_answer(http1::ResponseBuffer& res, const Context& ctx, const Response& resp,
                 std::string* movable_body, bool keep_alive, const KeepAliveLines& lines,
                 const AnswerSource& source) {
  // The context's code wins; the Response's own code only when the context's is 0.
  const std::int32_t code = ctx.status_code != 0 ? ctx.status_code : resp.status_code;
  // One comparison for every final code of three digits (200-999).
  if (static_cast<std::uint32_t>(code) - 200u >= 800u) [[unlikely]]
    return refuse_status(res, ctx, code, keep_alive, lines, source);
  // Compressing loops and file bodies are rare: one test keeps both off
  // the way of every other answer.
  if (lines.compressor() != nullptr || resp.file != nullptr) [[unlikely]]
    return write_rare_answer(res, ctx, resp, movable_body, keep_alive, lines, code);
  return write_uncoded_answer<false>(res, ctx, resp, movable_body, keep_alive, lines, code);
}

}  // namespace

int send_picoev_response(http1::ResponseBuffer& res, const Context& ctx, const Response& resp,
                         bool keep_alive, const KeepAliveLines& lines, const AnswerSource& source) {
  return write_answer(res, ctx, resp, nullptr, keep_alive, lines, source);
}

int send_picoev_response(http1::ResponseBuffer& res, const Context& ctx, Response&& resp,
                         bool keep_alive, const KeepAliveLines& lines, const AnswerSource& source) {
  return write_answer(res, ctx, resp, &resp.body, keep_alive, lines, source);
}

}  // namespace lirn
