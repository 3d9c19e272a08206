#include "lirn/http1/chunked_decoder.h"

#include <cstring>

#include "lirn/base/hex_digit.h"

namespace lirn::http1 {
namespace {

// 16 hex digits hold any 64-bit size; more digits than that do not fit,
// even with leading zeros, since nobody sends those in good faith.
constexpr std::size_t kMaxSizeDigits = 16;

}  // namespace

ChunkedDecoder::Status ChunkedDecoder::decode(char* base, std::size_t& decoded_end,
                                              std::size_t& raw_pos, std::size_t raw_end) {
  if (state_ == State::done) return Status::done;
  while (raw_pos < raw_end) {
    if (state_ == State::data) {
      // Whole runs of data at once: the only state that is not byte by byte.
      std::size_t n = raw_end - raw_pos;
      if (n > remaining_) n = remaining_;
      if (decoded_end != raw_pos) std::memmove(base + decoded_end, base + raw_pos, n);
      decoded_end += n;
      raw_pos += n;
      remaining_ -= n;
      if (remaining_ == 0) state_ = State::data_cr;
      continue;
    }
    const char c = base[raw_pos++];
    // However the bytes are cut into reads, a line past the bound is refused
    // at the same byte.
    if (++line_length_ > kMaxLineLength) return Status::malformed;
    switch (state_) {
      case State::size: {
        const int v = base::hex_value(c);
        if (v >= 0) {
          if (++digits_ > kMaxSizeDigits) return Status::malformed;
          chunk_size_ = chunk_size_ << 4 | static_cast<std::uint64_t>(v);
          break;
        }
        if (digits_ == 0) return Status::malformed;
        --raw_pos;  // look at this byte again as the end of the size
        --line_length_;
        state_ = State::size_end;
        break;
      }
      case State::size_end:
        if (c == ' ' || c == '\t') break;  // bad whitespace before an extension
        if (c == ';') {
          state_ = State::extension;
        } else if (c == '\r') {
          state_ = State::size_lf;
        } else {
          return Status::malformed;
        }
        break;
      case State::extension:
        // Extensions are skipped whole; a bare LF or a control byte in one is not.
        if (c == '\r') {
          state_ = State::size_lf;
        } else if (c == '\n' || (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
          return Status::malformed;
        }
        break;
      case State::size_lf:
        if (c != '\n') return Status::malformed;
        line_length_ = 0;
        if (chunk_size_ == 0) {
          state_ = State::trailer_start;
          break;
        }
        if (chunk_size_ > max_body_ - body_size_) return Status::too_large;
        body_size_ += static_cast<std::size_t>(chunk_size_);
        remaining_ = static_cast<std::size_t>(chunk_size_);
        chunk_size_ = 0;
        digits_ = 0;
        state_ = State::data;
        break;
      case State::data_cr:
        if (c != '\r') return Status::malformed;
        state_ = State::data_lf;
        break;
      case State::data_lf:
        if (c != '\n') return Status::malformed;
        line_length_ = 0;
        state_ = State::size;
        break;
      case State::trailer_start:
        if (c == '\r') {
          state_ = State::end_lf;
        } else if (c == '\n') {
          return Status::malformed;
        } else {
          state_ = State::trailer;
        }
        break;
      case State::trailer:
        if (c == '\r') {
          state_ = State::trailer_lf;
        } else if (c == '\n') {
          return Status::malformed;
        }
        break;
      case State::trailer_lf:
        if (c != '\n') return Status::malformed;
        line_length_ = 0;
        state_ = State::trailer_start;
        break;
      case State::end_lf:
        if (c != '\n') return Status::malformed;
        line_length_ = 0;
        state_ = State::done;
        return Status::done;
      case State::data:
      case State::done: break;
    }
  }
  return state_ == State::done ? Status::done : Status::more;
}

}  // namespace lirn::http1
