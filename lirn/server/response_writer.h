#pragma once
// Turns a finished Context and the handler's Response into the exact bytes
// of one HTTP/1.1 answer.

#include <cstdint>
#include <string_view>

#include "lirn/core/context.h"
#include "lirn/http1/response_buffer.h"
#include "lirn/server/server_config.h"

namespace lirn {

// The Connection and Keep-Alive lines of an answer that keeps the
// connection: they depend only on two configuration values, so they are
// made once and copied as one piece into every answer.
class KeepAliveLines {
 public:
  explicit KeepAliveLines(const PicoevConfig& config);
  std::string_view text() const { return {text_, size_}; }

 private:
  std::size_t size_ = 0;
  char text_[96] = {};  // 24 + 20 + 11 + 6 + 11 + 2 bytes at most
};

// Writes the answer into `res` and sends it; asks for the connection to be
// closed after it when the request did not keep the connection or the
// answer says "Connection: close". An interim (1xx) status is no final
// answer: the fixed 500 goes instead, with a line on standard error.
// Returns the send result.
int send_picoev_response(http1::ResponseBuffer& res, const Context& ctx, const Response& resp,
                         bool keep_alive, const PicoevConfig& config);
// The same, with the keep-alive lines made beforehand.
int send_picoev_response(http1::ResponseBuffer& res, const Context& ctx, const Response& resp,
                         bool keep_alive, const KeepAliveLines& lines);

// The fixed "404 Not Found" answer, for a request that no route matches
// when no not-found handler is set; a HEAD request gets no body bytes.
int send_fixed_not_found(http1::ResponseBuffer& res, bool keep_alive, bool head_request,
                         const KeepAliveLines& lines);

// Whether an answer to `method` (the method text as received) carries no
// body: only "HEAD" itself, not every method its class takes for HEAD.
bool is_head_method(std::string_view method);

// The reason phrase of a status code; "Unknown" for codes outside the table.
std::string_view get_status_text(std::int32_t code);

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
