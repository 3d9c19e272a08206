#pragma once
// Shared by the tests of gzip: inflating what the server coded with zlib
// itself (not the code under test), and a JSON text that compresses well.

#include <zlib.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace lirn::gzip_support {

// `coded` inflated from gzip; "<not gzip>" when it is not one whole gzip stream.
inline std::string gunzip(std::string_view coded) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<no inflate>";
  std::string out;
  char buffer[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  z.avail_in = static_cast<uInt>(coded.size());
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  const bool whole = status == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? out : "<not gzip>";
}

// A JSON array of at least `bytes` bytes, of repeated small objects.
inline std::string json_of(std::size_t bytes) {
  std::string text = "[";
  for (int i = 0; text.size() < bytes; ++i)
    text += "{\"id\":" + std::to_string(i) + ",\"name\":\"user\"},";
  text.back() = ']';
  return text;
}

}  // namespace lirn::gzip_support
