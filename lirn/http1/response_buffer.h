#pragma once
// A connection's output queue: operations that append exact bytes of an
// answer, and the bookkeeping the connection needs to hand them to the socket.
//
// Answers are appended one after another (pipelined answers go out in one
// write). The queue is a sequence of segments (see SegmentKind): nearly
// every answer is bytes alone, which land in a region: one the caller keeps
// for the buffer, or a block lent by a pool from the first byte of an answer
// until the last pending byte is written. An answer that outgrows the region
// continues in heap memory instead of being cut or written past the
// region's end. A large body is moved in as a string of its own instead of
// being copied; the bytes appended after it continue in the region.

#include <sys/uio.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/io/buffer_pool.h"

namespace lirn::http1 {

// What one segment of the output queue holds, in the order of the answers.
enum class SegmentKind : unsigned char {
  // Bytes appended into the region (or its heap continuation).
  block_bytes,
  // A std::string moved in whole: a large body, sent from its own memory.
  owned_string,
  // A range of an open file (the buffer owns the descriptor), sent with
  // sendfile() from the page cache when it reaches the head of the queue.
  file_range,
};

class ResponseBuffer {
 public:
  // `region` of `capacity` bytes belongs to the caller and outlives this buffer.
  ResponseBuffer(char* region, std::size_t capacity) : region_(region), capacity_(capacity) {}
  // Regions are blocks of `pool` (which outlives this buffer), held only
  // while answer bytes are pending.
  explicit ResponseBuffer(io::BufferPool& pool) : pool_(&pool) {}
  ResponseBuffer(const ResponseBuffer&) = delete;
  ResponseBuffer& operator=(const ResponseBuffer&) = delete;
  ~ResponseBuffer() {
    if (pieces_ != nullptr) close_files();
    give_back_region();
  }

  // The appending operations are inline: each is one room check and a few
  // copies of known size, which matters at one call per header line.

  // "HTTP/1.1 200 OK\r\n"
  void status_200() { append("HTTP/1.1 200 OK\r\n"); }
  // The text, unchanged.
  void raw(std::string_view text) { append(text); }
  // name ": " value "\r\n", unchanged.
  void header(std::string_view name, std::string_view value) {
    char* p = extend(name.size() + value.size() + 4);
    p = put(p, name);
    p = put(p, ": ");
    p = put(p, value);
    put(p, "\r\n");
  }
  // "Content-Length: " <digits> "\r\n\r\n" and then the body bytes.
  void body(std::string_view body) { body_with_length(body.size(), body); }
  // The Content-Length line and the blank line for a body of `length` bytes
  // that is not sent (HEAD, 1xx, 204, 304).
  void body_length_only(std::size_t length) { body_with_length(length, {}); }
  // "Content-Length: " <digits> "\r\n".
  void content_length(std::size_t length) {
    char digits[24];
    const std::string_view text = to_digits(digits, length);
    char* p = extend(kLengthName.size() + text.size() + 2);
    p = put(p, kLengthName);
    p = put(p, text);
    put(p, "\r\n");
  }
  // "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"
  void fixed_500() { append("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"); }
  // The text, unchanged: copied into the region when short, else moved in
  // as a segment of its own (and `text` left empty). Copying a short text
  // costs less than keeping it apart (bench/writer_bench.cpp,
  // BM_AnswerWithBody), and keeps a pipelined batch one segment.
  void raw_moved(std::string&& text) {
    if (text.size() < kOwnedFrom) {
      append(text);
      return;
    }
    append_owned(std::move(text));
  }
  // The text, unchanged, moved in as a segment of its own whatever its size
  // (an empty one adds nothing).
  void append_owned(std::string&& text);
  // Bytes that many connections send alike (one event to many streams),
  // listed as a segment that holds a reference to them, whatever their
  // size: they are in memory once however many connections wait to send
  // them, and a connection that holds no region takes none for them (a
  // block for each of 10,000 streams would be 10,000 blocks touched at
  // once). An empty text adds nothing.
  void append_shared(const std::shared_ptr<const std::string>& text);

  // `length` bytes of the file `fd` from `offset` on, as a segment of its
  // own: the buffer owns `fd` from now on and closes it once the range is
  // written, the answer is dropped, or the buffer goes (an empty range
  // closes it at once).
  void append_file(int fd, std::uint64_t offset, std::size_t length);
  // The range of a file that has to go next, when the head of the queue
  // is one (every byte before it written); length 0 otherwise.
  struct FileFront {
    int fd = -1;
    std::uint64_t offset = 0;
    std::size_t length = 0;
  };
  FileFront file_front() const {
    if (owned_pending_ == 0) [[likely]]
      return {};
    return file_front_with_pieces();
  }
  // Whether a file range waits behind the bytes in memory that go first.
  bool file_after_segments() const {
    if (owned_pending_ == 0) [[likely]]
      return false;
    return file_after_segments_with_pieces();
  }
  // Pending bytes that are in memory: pending_size() less the file ranges'.
  std::size_t pending_memory() const { return pending_size() - file_pending_; }

  // Texts of at least this many bytes are moved in by raw_moved(). Below
  // 4 KiB copying is clearly cheaper; from 16 KiB moving was cheaper in
  // every run; and the server keeps a body's storage for the next answer
  // only up to 16 KiB (ResponseStorage), so moving a body this large
  // seldom makes the next answer allocate.
  static constexpr std::size_t kOwnedFrom = 16 * 1024;

  // Ends the answer being written; it goes to the socket once the callback
  // returns. Returns the answer's size in bytes.
  int send();
  // Ends a piece of an answer that is still being made (the head and the
  // pieces of a streamed body): its bytes go to the socket now, and the
  // answer counts once its last piece is ended with send().
  void send_piece();
  // Asks the connection to close once everything sent so far has been written.
  void close_after_send() { close_requested_ = true; }

  // --- for the connection ---
  bool close_requested() const { return close_requested_; }
  std::size_t answers() const { return answers_; }
  // Bytes of complete answers that are not yet written to the socket.
  std::size_t pending_size() const { return sent_end_ - begin_ + owned_pending_; }
  bool has_pending() const { return pending_size() != 0; }
  // The first segment of the pending bytes: all of them while the answers
  // are bytes in the region alone, as nearly always. Empty when nothing is
  // pending.
  std::string_view front() const {
    if (owned_pending_ == 0) [[likely]]
      return {data() + begin_, sent_end_ - begin_};
    return front_with_pieces();
  }
  // Fills `into` with the pending segments in order, as many as fit, and
  // returns the part filled; empty segments are left out. Inline for the
  // usual case, the region's bytes alone: one segment or none.
  std::span<const iovec> segments(std::span<iovec> into) const {
    if (owned_pending_ == 0) [[likely]] {
      if (sent_end_ == begin_ || into.empty()) return {};
      // The system's type has no const; the bytes are only read.
      into[0] = iovec{const_cast<char*>(data() + begin_), sent_end_ - begin_};
      return into.first(1);
    }
    return segments_with_pieces(into);
  }
  // Every pending byte, gathered into one string (for tests and tools).
  std::string pending_copy() const;
  // The region bytes of the last complete answer, its other segments left
  // out: its head, as answers are written, and whatever followed in the
  // region. Valid until bytes are written to the socket.
  std::string_view last_answer_region_bytes() const {
    return {data() + last_begin_, sent_end_ - last_begin_};
  }
  // Marks `n` pending bytes as written (all of them, when fewer are
  // pending); true when none is pending any more.
  bool consume(std::size_t n);
  // Drops an unfinished answer (bytes appended since the last send()).
  void discard_unsent() {
    end_ = sent_end_;
    if (unsent_owned_ != 0) [[unlikely]]
      drop_unsent_pieces();
    if (begin_ == end_) start_over();
  }
  // True while a block of the pool is held.
  bool holds_block() const { return pool_ != nullptr && region_ != nullptr; }

 private:
  static constexpr std::string_view kLengthName = "Content-Length: ";

  // A segment other than region bytes (an owned_string: the only other
  // kind made yet), placed before the region byte at offset `at`: the
  // region bytes before it go out first.
  struct Piece {
    std::size_t at;
    std::string text;
    int fd = -1;  // a file range: the descriptor, owned
    std::uint64_t offset = 0;
    std::size_t file_length = 0;
    // Bytes shared with other buffers, in place of `text`; null for others.
    std::shared_ptr<const std::string> shared = nullptr;
    std::string_view bytes() const { return shared != nullptr ? *shared : text; }
    std::size_t size() const { return fd >= 0 ? file_length : bytes().size(); }
  };
  // The pieces, in order: those before `sent` belong to complete answers,
  // the others to the answer being written. Kept apart from the buffer,
  // which every connection has, and only while there are pieces.
  struct Pieces {
    std::vector<Piece> list;
    std::size_t next = 0;  // the first not written whole
    std::size_t done = 0;  // bytes of list[next] written
    std::size_t sent = 0;
  };

  // Written pieces are dropped from the list once this many are.
  static constexpr std::size_t kCompactFrom = 32;

  std::string_view front_with_pieces() const;
  FileFront file_front_with_pieces() const;
  bool file_after_segments_with_pieces() const;
  // Closes the descriptors of the pieces from `from` on.
  void close_files(std::size_t from = 0);
  std::span<const iovec> segments_with_pieces(std::span<iovec> into) const;
  void consume_with_pieces(std::size_t n);
  void drop_unsent_pieces();
  // Frees the pieces once all are written; false while one is pending or
  // unfinished. Out of line: start_over() runs after every answer, this
  // after few.
  [[gnu::noinline]] bool release_pieces();

  // Where the next `n` bytes go; the caller writes all of them. The region
  // while it has room, else the heap copy of the answers so far. (Without a
  // region yet, capacity_ is 0 and the first bytes take one.)
  char* extend(std::size_t n) {
    if (!spilled_ && n <= capacity_ - end_) [[likely]] {
      char* p = region_ + end_;
      end_ += n;
      return p;
    }
    return extend_spilled(n);
  }
  char* extend_spilled(std::size_t n);
  // Once the region bytes are all out and no other segment is pending or
  // unfinished: the region back to the pool, the heap copy freed.
  void start_over();
  void give_back_region();
  // Answers are made of short pieces; copies of up to 32 bytes are done
  // inline, with two possibly overlapping moves of fixed size, instead of a
  // call per piece.
  static char* put(char* p, std::string_view text) {
    const char* src = text.data();
    const std::size_t n = text.size();
    if (n >= 16 && n <= 32) {
      copy_fixed<16>(p, src);
      copy_fixed<16>(p + n - 16, src + n - 16);
    } else if (n >= 8 && n < 16) {
      copy_fixed<8>(p, src);
      copy_fixed<8>(p + n - 8, src + n - 8);
    } else if (n >= 4 && n < 8) {
      copy_fixed<4>(p, src);
      copy_fixed<4>(p + n - 4, src + n - 4);
    } else if (n > 32) {
      std::memcpy(p, src, n);
    } else if (n >= 2) {
      copy_fixed<2>(p, src);  // ": " and "\r\n" are most of these
      copy_fixed<2>(p + n - 2, src + n - 2);
    } else if (n == 1) {
      *p = *src;
    }
    // (An empty view may hold a null pointer: nothing is read then.)
    return p + n;
  }
  template <std::size_t N>
  static void copy_fixed(char* to, const char* from) {
    char chunk[N];
    std::memcpy(chunk, from, N);  // read whole before writing: the ranges may overlap
    std::memcpy(to, chunk, N);
  }
  static std::string_view to_digits(char (&digits)[24], std::size_t value) {
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    // 24 bytes always hold a size_t
    return {digits, static_cast<std::size_t>(result.ptr - digits)};
  }
  void body_with_length(std::size_t length, std::string_view body) {
    char digits[24];
    const std::string_view text = to_digits(digits, length);
    char* p = extend(kLengthName.size() + text.size() + 4 + body.size());
    p = put(p, kLengthName);
    p = put(p, text);
    p = put(p, "\r\n\r\n");
    put(p, body);
  }
  void append(std::string_view text) { put(extend(text.size()), text); }
  char* data() { return spilled_ ? spill_.data() : region_; }
  const char* data() const { return spilled_ ? spill_.data() : region_; }

  char* region_ = nullptr;
  std::size_t capacity_ = 0;
  io::BufferPool* pool_ = nullptr;  // where regions come from; null: region_ is the caller's
  std::vector<char> spill_;         // used instead of the region once an answer outgrows it
  bool spilled_ = false;
  std::size_t begin_ = 0;     // first byte not yet written to the socket
  std::size_t sent_end_ = 0;  // end of the last complete answer
  std::size_t end_ = 0;       // write position
  std::size_t answers_ = 0;
  std::size_t last_begin_ = 0;  // where the last complete answer begins
  // Segments other than region bytes; null for nearly every answer.
  std::unique_ptr<Pieces> pieces_;
  // Unwritten bytes of the pieces of complete answers: 0 exactly when all
  // pending bytes are in the region (a piece is never empty).
  std::size_t owned_pending_ = 0;
  std::size_t unsent_owned_ = 0;  // bytes of the pieces of the answer being written
  std::size_t file_pending_ = 0;  // bytes of owned_pending_ that are file ranges
  std::size_t unsent_file_ = 0;   // bytes of unsent_owned_ that are file ranges
  bool close_requested_ = false;
};

}  // namespace lirn::http1
