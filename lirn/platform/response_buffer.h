#pragma once
// A connection's response buffer: operations that append exact bytes of an
// answer, and the bookkeeping the connection needs to hand them to the socket.
//
// Answers are appended one after another (pipelined answers go out in one
// write). Bytes land in the connection's preallocated region; an answer that
// outgrows it continues in heap memory instead of being cut or written past
// the region's end.

#include <cstddef>
#include <string_view>
#include <vector>

namespace lirn::platform {

class ResponseBuffer {
 public:
  // `region` of `capacity` bytes belongs to the connection and outlives this buffer.
  ResponseBuffer(char* region, std::size_t capacity) : region_(region), capacity_(capacity) {}
  ResponseBuffer(const ResponseBuffer&) = delete;
  ResponseBuffer& operator=(const ResponseBuffer&) = delete;

  // "HTTP/1.1 200 OK\r\n"
  void status_200();
  // The text, unchanged.
  void raw(std::string_view text);
  // name ": " value "\r\n", unchanged.
  void header(std::string_view name, std::string_view value);
  // "Content-Length: " <digits> "\r\n\r\n" and then the body bytes.
  void body(std::string_view body);
  // The Content-Length line and the blank line for a body of `length` bytes
  // that is not sent (HEAD, 1xx, 204, 304).
  void body_length_only(std::size_t length);
  // "Content-Length: " <digits> "\r\n".
  void content_length(std::size_t length);
  // "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"
  void fixed_500();

  // Ends the answer being written; it goes to the socket once the callback
  // returns. Returns the answer's size in bytes.
  int send();
  // Asks the connection to close once everything sent so far has been written.
  void close_after_send() { close_requested_ = true; }

  // --- for the connection ---
  bool close_requested() const { return close_requested_; }
  std::size_t answers() const { return answers_; }
  // Bytes of complete answers that are not yet written to the socket.
  std::string_view pending() const;
  // Marks `n` pending bytes as written.
  void consume(std::size_t n);
  // Drops an unfinished answer (bytes appended since the last send()).
  void discard_unsent();

 private:
  void append(const char* data, std::size_t n);
  void append(std::string_view text) { append(text.data(), text.size()); }
  char* data() { return spilled_ ? spill_.data() : region_; }
  const char* data() const { return spilled_ ? spill_.data() : region_; }

  char* region_;
  std::size_t capacity_;
  std::vector<char> spill_;  // used instead of the region once an answer outgrows it
  bool spilled_ = false;
  std::size_t begin_ = 0;      // first byte not yet written to the socket
  std::size_t sent_end_ = 0;   // end of the last complete answer
  std::size_t end_ = 0;        // write position
  std::size_t answers_ = 0;
  bool close_requested_ = false;
};

}  // namespace lirn::platform
