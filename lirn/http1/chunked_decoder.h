#pragma once
// A resumable decoder of a chunked request body (RFC 9112, section 7.1),
// working in place over the caller's buffer.
//
// The raw bytes after a head are decoded as they arrive: chunk data is moved
// down to follow the data decoded before, so the decoded body always sits
// right after the head, and the bytes between the decoded end and the next
// raw byte are free to reuse. Chunk extensions are skipped, trailer fields
// are read and dropped. What cannot be framed safely (a size that is not
// hex or has more digits than fit, data not followed by CRLF, a bare LF) is
// malformed; a body that passes the limit is too large as soon as a chunk
// size shows it. It allocates nothing.

#include <cstddef>
#include <cstdint>

namespace lirn::http1 {

class ChunkedDecoder {
 public:
  enum class Status {
    more,       // every raw byte given was used: read more
    done,       // the body and its trailers ended; raw_pos is just after them
    malformed,  // answered 400
    too_large,  // the decoded body would pass the limit: answered 413
  };

  // A chunk-size line (with its extensions) or a trailer line longer than
  // this is malformed: a decoder that kept reading one would hold the
  // connection without a byte of body.
  static constexpr std::size_t kMaxLineLength = 4096;

  // `max_body`: the most decoded bytes the body may have.
  explicit ChunkedDecoder(std::size_t max_body = SIZE_MAX) : max_body_(max_body) {}

  // Decodes the raw bytes base[raw_pos, raw_end), writing data bytes from
  // base[decoded_end] on (decoded_end <= raw_pos always holds) and moving
  // both positions on. Stops at the end of the body, or when all raw bytes
  // are used.
  Status decode(char* base, std::size_t& decoded_end, std::size_t& raw_pos, std::size_t raw_end);

  // The most decoded bytes this body may have.
  std::size_t max_body() const { return max_body_; }

 private:
  enum class State : std::uint8_t {
    size,           // hex digits of a chunk size
    size_end,       // after the digits: spaces, tabs, ";" extensions, then CR
    extension,      // skipped up to CR
    size_lf,        // the LF after a size line
    data,           // chunk data
    data_cr,        // the CR after the data
    data_lf,        // the LF after the data
    trailer_start,  // the start of a trailer line, or the CR of the blank line
    trailer,        // a trailer field line, dropped
    trailer_lf,     // the LF ending a trailer line
    end_lf,         // the LF of the blank line that ends the body
    done,
  };

  std::size_t max_body_;
  State state_ = State::size;
  std::size_t digits_ = 0;        // hex digits of the current size
  std::uint64_t chunk_size_ = 0;  // while reading a size line
  std::size_t remaining_ = 0;     // data bytes left in the current chunk
  std::size_t body_size_ = 0;
  std::size_t line_length_ = 0;
};

}  // namespace lirn::http1
