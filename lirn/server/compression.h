#pragma once
// gzip for the answers of listen(ServerSettings) (ServerSettings::compression):
// which answers may be compressed, and the loop's deflate stream that
// compresses them. The answer writer asks plan_coding() what to do with an
// answer and, when it says so, compress() for the bytes to send.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/core/context.h"
#include "lirn/server/http_rules.h"

struct z_stream_s;

namespace lirn {

// Whether `content_type` (a Content-Type value: "text/html; charset=utf-8")
// is one `patterns` name. A pattern is "type/subtype", "type/*" (any
// subtype) or "+suffix" (any type whose subtype ends so: "+json" takes
// application/problem+json, RFC 6838 section 4.2.8); all compare
// ignoring case.
bool compressible_type(std::string_view content_type, const std::vector<std::string>& patterns);

// One loop's compression: its rules and a deflate stream made at the first
// answer it compresses, reset for each one after (deflateReset keeps the
// stream's memory, so compressing allocates nothing once it has grown to
// the loop's largest answer).
class AnswerCompressor {
 public:
  AnswerCompressor();
  ~AnswerCompressor();
  AnswerCompressor(const AnswerCompressor&) = delete;
  AnswerCompressor& operator=(const AnswerCompressor&) = delete;

  void follow(const HttpRules::Compression& rules);
  const HttpRules::Compression& rules() const { return rules_; }

  // `body` gzip-coded, when that is shorter than the body itself; nothing
  // when it is not (or zlib fails). The bytes stay valid until the next call.
  std::optional<std::string_view> compress(std::string_view body);

 private:
  struct StreamEnd {
    void operator()(z_stream_s* stream) const;
  };
  HttpRules::Compression rules_;
  std::unique_ptr<z_stream_s, StreamEnd> stream_;
  std::unique_ptr<unsigned char[]> out_;
  std::size_t out_size_ = 0;
};

// What becomes of one answer's content coding.
struct CodingPlan {
  // "Vary: Accept-Encoding" goes with the answer: whether it is compressed
  // depended on the request's Accept-Encoding (RFC 9110, section 12.5.5),
  // so a cache must not give it to a client that asks otherwise.
  bool vary = false;
  // The body goes gzip-coded (if that makes it shorter).
  bool compress = false;
};

// The plan for an answer with status `code` to `ctx`'s request, of
// `body_size` bytes typed `content_type` (the one the head will carry).
// HEAD is planned as GET is, so that its heads are the GET's (RFC 9110,
// section 9.3.2). Nothing is compressed for 1xx, 204, 206 and 304 (no
// content, or a range of the identity bytes), an answer that carries a
// Content-Encoding of its own, or one whose
// Cache-Control says "no-transform" (RFC 9110, section 7.7); nor a body
// below rules.min_bytes or of a type the rules do not name. Vary goes with
// every answer that a different Accept-Encoding would have had compressed,
// unless the handler's own Vary already names
// Accept-Encoding or "*".
CodingPlan plan_coding(const Context& ctx, std::int32_t code, std::string_view content_type,
                       std::size_t body_size, const HttpRules::Compression& rules);

}  // namespace lirn
