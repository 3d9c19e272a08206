#pragma once
// gzip for a streamed body (lirn/server/streamed_answer.h): each streamed
// answer that is compressed has a deflate stream of its own, since its
// pieces arrive over a long time while the loop's other answers are coded
// with the loop's shared stream (lirn/server/compression.h). Every piece
// is flushed with Z_SYNC_FLUSH, so what a piece says reaches the client
// with it and is not held back for the next one.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct z_stream_s;

namespace lirn {

class StreamGzip {
 public:
  // The memory zlib takes for one stream, besides the pieces themselves:
  // an 8 KiB window (windowBits 13) and memLevel 6, which deflate sizes as
  // (1 << (13 + 2)) + (1 << (6 + 9)) bytes, 64 KiB. Streamed pieces are
  // small and many streams may be open at once: a smaller window than the
  // whole-answer coder's 32 KiB keeps many streams affordable, at a little
  // of the ratio.
  static constexpr int kWindowBits = 13;
  static constexpr int kMemLevel = 6;
  static constexpr std::size_t kMemoryBytes =
      (std::size_t{1} << (kWindowBits + 2)) + (std::size_t{1} << (kMemLevel + 9));

  StreamGzip();
  ~StreamGzip();
  StreamGzip(const StreamGzip&) = delete;
  StreamGzip& operator=(const StreamGzip&) = delete;

  // Makes the deflate stream at `level` (1-9); false when zlib cannot
  // (out of memory): the body then goes as it is.
  bool open(int level);
  // `piece` coded and flushed (Z_SYNC_FLUSH): a client that inflates what
  // it has read gets the whole piece. Never empty for a piece that is not;
  // false when zlib fails or memory runs out.
  bool code(std::string_view piece, std::string& out);
  // The end of the gzip member (Z_FINISH): the last deflate block and the
  // gzip trailer (CRC-32 and length, RFC 1952 section 2.3).
  bool finish(std::string& out);

 private:
  bool run(std::string_view piece, int flush, std::string& out);
  struct StreamEnd {
    void operator()(z_stream_s* stream) const;
  };
  std::unique_ptr<z_stream_s, StreamEnd> stream_;
};

}  // namespace lirn
