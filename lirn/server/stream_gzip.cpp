#include "lirn/server/stream_gzip.h"

#include <zlib.h>

#include <new>

namespace lirn {

void StreamGzip::StreamEnd::operator()(z_stream_s* stream) const {
  deflateEnd(stream);
  delete stream;
}

StreamGzip::StreamGzip() = default;
StreamGzip::~StreamGzip() = default;

bool StreamGzip::open(int level) {
  auto stream = std::unique_ptr<z_stream>(new (std::nothrow) z_stream{});
  if (!stream) return false;
  // 16 more window bits: the gzip wrapper (RFC 1952) rather than zlib's own.
  if (deflateInit2(stream.get(), level, Z_DEFLATED, kWindowBits + 16, kMemLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  stream_.reset(stream.release());
  return true;
}

bool StreamGzip::code(std::string_view piece, std::string& out) {
  return run(piece, Z_SYNC_FLUSH, out);
}

bool StreamGzip::finish(std::string& out) { return run({}, Z_FINISH, out); }

bool StreamGzip::run(std::string_view piece, int flush, std::string& out) {
  // uInt is 32 bits: a piece of 4 GiB or more is not coded.
  if (!stream_ || piece.size() > 0xffffffffu) return false;
  z_stream& z = *stream_;
  out.clear();
  try {
    // deflateBound() covers the piece and the flush marker; the loop
    // below grows the room should zlib still need more.
    out.resize(deflateBound(&z, static_cast<uLong>(piece.size())) + 16);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // zlib does not write through next_in; its interface predates const.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  z.avail_in = static_cast<uInt>(piece.size());
  std::size_t used = 0;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z.avail_out = static_cast<uInt>(out.size() - used);
    const int result = deflate(&z, flush);
    used = out.size() - z.avail_out;
    if (result == Z_STREAM_ERROR) return false;
    if (flush == Z_FINISH ? result == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) break;
    if (result != Z_OK && result != Z_BUF_ERROR) return false;
    try {
      out.resize(out.size() * 2);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  out.resize(used);
  return true;
}

}  // namespace lirn
