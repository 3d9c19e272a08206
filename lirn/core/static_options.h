#pragma once
// How Lirn::static_files() serves a directory (see README, "Static files").

#include <cstddef>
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
  // The most bytes one answer reads from a file. The bytes are read into
  // the answer whole before it is sent, so this bounds what one request
  // holds in memory; a larger file (or range of one) answers 500 with a
  // line on standard error naming the file and this option. 1 MiB by
  // default: the size of the scripts, styles and images of a site.
  std::size_t max_read = std::size_t{1} << 20;
};

}  // namespace lirn
