#pragma once
// Turns a finished Context and the handler's Response into the exact bytes
// of one HTTP/1.1 answer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lirn/core/context.h"
#include "lirn/http1/response_buffer.h"
#include "lirn/server/date_line.h"
#include "lirn/server/http_rules.h"
#include "lirn/server/server_config.h"

namespace lirn {

class AnswerCompressor;
class CheckedLines;

// What a loop's answers carry besides their own lines: the Connection and
// Keep-Alive lines of an answer that keeps the connection, made once and
// copied as one piece into every answer, and what the loop's HTTP rules
// add (see HttpRules): the registry's reason phrases, a Date line, gzip.
class KeepAliveLines {
 public:
  // listen(":port"): "Keep-Alive: timeout=<keepalive_timeout>,
  // max=<keepalive_max>", the fixed phrases and no Date.
  explicit KeepAliveLines(const PicoevConfig& config);
  // listen(ServerSettings): "Keep-Alive: timeout=<idle_timeout_secs>", the
  // time-out the loop enforces, and no max. RFC 9112 defines no Keep-Alive
  // field; it only informs a client how long an idle connection is kept,
  // and a max would promise a limit on requests that no setting enforces
  // (idle_timeout_secs and max_connections bound what a connection costs).
  // With `date` (null when the rules say no Date), every answer carries
  // its line; with `compressor` (null when the rules compress nothing),
  // answers are gzip-coded where it says so. Both must outlive these lines.
  KeepAliveLines(const HttpRules& rules, DateLine* date, AnswerCompressor* compressor = nullptr);
  std::string_view text() const { return {text_, size_}; }
  // The answers follow listen(ServerSettings)' rules.
  bool service() const { return service_; }
  // The loop's Date line, or null: no Date.
  DateLine* date() const { return date_; }
  // The loop's compressor, or null: every body goes as it is.
  AnswerCompressor* compressor() const { return compressor_; }
  // Where the loop remembers the header lines its answers passed the
  // writer's checks with, or null: every line is checked. Set by the loop's
  // storage, which owns it; only that loop writes answers with these lines.
  CheckedLines* checked() const { return checked_; }
  void remember_checks_in(CheckedLines* checked) { checked_ = checked; }

 private:
  std::size_t size_ = 0;
  bool service_ = false;
  DateLine* date_ = nullptr;
  AnswerCompressor* compressor_ = nullptr;
  CheckedLines* checked_ = nullptr;
  char text_[96] = {};  // 24 + 20 + 11 + 6 + 11 + 2 bytes at most
};

// Whose answer is being written, for the line that reports one refused:
// the request's method and target as received, and the route whose handler
// (or middleware) answered, or the not-found handler. Left empty, the
// method and target are the context's and the answer is the "handler"'s.
struct AnswerSource {
  std::string_view method;
  std::string_view target;
  std::string_view route;  // the pattern of the route being served, once known
  bool not_found = false;  // the not-found handler is running
};

// Writes the answer into `res` and sends it; asks for the connection to be
// closed after it when the request did not keep the connection or the
// answer says "Connection: close". An interim (1xx) status is no final
// answer, and a code that is not of three digits (outside 100-999) no
// status at all: the fixed 500 goes instead, with a line on standard error.
// Returns the send result.
int send_picoev_response(http1::ResponseBuffer& res, const Context& ctx, const Response& resp,
                         bool keep_alive, const PicoevConfig& config);
// The same, with the keep-alive lines made beforehand.
int send_picoev_response(http1::ResponseBuffer& res, const Context& ctx, const Response& resp,
                         bool keep_alive, const KeepAliveLines& lines,
                         const AnswerSource& source = {});
// The same, and a large body is moved into `res` instead of copied (see
// ResponseBuffer::raw_moved): only resp.body is taken, the rest of `resp`
// stays as it was, for its storage to be kept.
int send_picoev_response(http1::ResponseBuffer& res, const Context& ctx, Response&& resp,
                         bool keep_alive, const KeepAliveLines& lines,
                         const AnswerSource& source = {});

// How the body of an answer is delimited (RFC 9112, section 6).
enum class AnswerFraming : unsigned char {
  // "Content-Length: <n>", then the n bytes of the body.
  length,
  // "Transfer-Encoding: chunked", then chunks and the last chunk (section
  // 7.1): for a body whose length is not known when its head is written.
  chunked,
  // No length at all: the body ends where the connection does (section 6.3,
  // rule 8), for an HTTP/1.0 client, which knows no chunks.
  close_delimited,
  // No body bytes: HEAD, 1xx, 204, 304 (RFC 9110, section 6.4.1).
  none,
};

struct Framing {
  AnswerFraming kind = AnswerFraming::length;
  // length: the size of the body. none: the size the body would have had,
  // sent as Content-Length when `announce_length` (an answer to HEAD and a
  // 304 may do so, a 1xx or 204 must not: RFC 9110, section 8.6).
  std::size_t length = 0;
  bool announce_length = true;
};

// The lines that end a head for `framing`, and the blank line after them:
// "Content-Length: <n>\r\n\r\n", "Transfer-Encoding: chunked\r\n\r\n" or
// just "\r\n".
void write_framing_lines(http1::ResponseBuffer& res, const Framing& framing);

// Writes the head of an answer with status `code`, through the blank line
// that ends it: the status line (its phrase the fixed table's, or under
// listen(ServerSettings) the registry's), the Date line (when `lines` have
// one), the context's headers (those that are tokens with safe values; no
// framing header of theirs, and no Date beside the loop's own), the
// Content-Type (the context's, else the Response's `response_header`, else
// plain UTF-8 text; under listen(ServerSettings) none for a 204 or 304,
// which carry no content to type), the connection lines unless the context
// wrote a Connection line, and the framing lines. Returns true when the connection closes after the
// answer: the request did not keep it, the context's Connection line says
// "close", or the body is close-delimited (whose head then says "close"
// unless the context wrote a Connection line).
bool write_head(http1::ResponseBuffer& res, const Context& ctx, std::int32_t code,
                const Header& response_header, bool keep_alive, const KeepAliveLines& lines,
                const Framing& framing);

// write_head() for an answer of a compressing loop (see plan_coding()):
// with "Vary: Accept-Encoding" when `vary`, and when `gzip` the line
// "Content-Encoding: gzip" and the handler's strong ETag made weak (the
// coded bytes are not the ones a strong tag promises).
bool write_coded_head(http1::ResponseBuffer& res, const Context& ctx, std::int32_t code,
                      const Header& response_header, bool keep_alive, const KeepAliveLines& lines,
                      const Framing& framing, bool vary, bool gzip);

// The Content-Type the head of an answer carries (see write_head()): the
// context's first valid one, else the one in `response_header`, else
// plain UTF-8 text.
std::string_view answer_content_type(const Context& ctx, const Header& response_header);

// One chunk of a chunked body: "<size in hex>\r\n", the data, "\r\n". Empty
// data writes nothing: a chunk of size 0 would end the body.
void write_chunk(http1::ResponseBuffer& res, std::string_view data);
// The same, with large data moved into `res` instead of copied.
void write_chunk(http1::ResponseBuffer& res, std::string&& data);
// The last chunk, without trailer fields: "0\r\n\r\n".
void write_last_chunk(http1::ResponseBuffer& res);

// The fixed "404 Not Found" answer, for a request that no route matches
// when no not-found handler is set; a HEAD request gets no body bytes.
int send_fixed_not_found(http1::ResponseBuffer& res, bool keep_alive, bool head_request,
                         const KeepAliveLines& lines);

// The answer to "OPTIONS *", a request about the server as a whole: 200,
// the connection lines and "Content-Length: 0", no body.
int send_server_options(http1::ResponseBuffer& res, bool keep_alive, const KeepAliveLines& lines);

// Whether an answer to `method` (the method text as received) carries no
// body: only "HEAD" itself, not every method its class takes for HEAD.
bool is_head_method(std::string_view method);

// The reason phrase of a status code in listen(":port")'s fixed table;
// "Unknown" for codes outside it.
std::string_view get_status_text(std::int32_t code);

// The fixed "500 Internal Server Error" answer without a body, for a
// request whose handler failed; under listen(ServerSettings) with the
// loop's Date line. Only written, not sent.
void write_fixed_500(http1::ResponseBuffer& res, const KeepAliveLines& lines);

// The Date line of `lines`, if they have one.
inline void write_date_line(http1::ResponseBuffer& res, const KeepAliveLines& lines) {
  if (DateLine* date = lines.date()) res.raw(date->line());
}

// Writes the Connection line and, when keeping alive, the Keep-Alive line.
void write_connection_lines(http1::ResponseBuffer& res, bool keep_alive,
                            const PicoevConfig& config);
// Inline: every answer writes these lines.
inline void write_connection_lines(http1::ResponseBuffer& res, bool keep_alive,
                                   const KeepAliveLines& lines) {
  if (!keep_alive) {
    res.raw("Connection: close\r\n");
    return;
  }
  res.raw(lines.text());
}

}  // namespace lirn
