#pragma once
// How Lirn::static_files() serves a directory (see README, "Static files").

#include <cstddef>
#include <cstdint>
#include <string>

namespace lirn {

struct StaticOptions {
  // The file a request for a directory gets ("/files/docs/" and
  // "/files/docs" give docs/index.html). Empty: directories answer 404.
  // Directories are never listed.
  std::string index = "index.html";
  // Whether names that begin with "." (".env", ".git/config") are served.
  // Off by default: such files are kept out of sight far more often than
  // they are meant for clients; a request for one answers 404.
  bool dot_files = false;
  // The Cache-Control value of every answer for a file ("public,
  // max-age=3600", "no-cache"). Empty: no Cache-Control line.
  std::string cache_control;
  // Whether a "name.br" or "name.gz" beside "name" is served in its place
  // to a client whose Accept-Encoding takes that coding, with its
  // Content-Encoding and the type of "name". Off by default: the
  // neighbours are looked for only when the site ships them.
  bool precompressed = false;
  // Bodies of at least this many bytes are sent with sendfile(2) from the
  // page cache, the answer holding the file open until they are written;
  // smaller ones are read into the answer, which costs less than the
  // extra system calls of a file segment. 0: every body with sendfile.
  // 64 KiB by default: above it a copy costs more than the calls.
  std::size_t sendfile_from = std::size_t{64} << 10;
  // How long, in milliseconds, each loop keeps a file it opened to serve
  // it again without opening it anew (one fstat(2) in place of openat2(2)
  // and fstat), as nginx's open_file_cache does. A file replaced or
  // removed is served, the old one, for at most this long; one changed in
  // place is seen at once (its size and time, so its ETag, come from fstat
  // every time). 0: every request opens its file.
  std::int64_t open_file_cache_ms = 0;
  // The most files each loop keeps open so (the oldest goes first); 1 or more.
  std::size_t open_file_cache_entries = 1024;
};

}  // namespace lirn
