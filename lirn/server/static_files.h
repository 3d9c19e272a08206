#pragma once
// Serving the files of a directory under a path prefix (see
// Lirn::static_files()): the path checked and opened beneath the
// directory, the type, validators, preconditions, byte ranges and the
// precompressed neighbours decided, and the bytes read into the answer or
// left to sendfile.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lirn/core/context.h"
#include "lirn/core/static_options.h"
#include "lirn/server/file_conditions.h"

namespace lirn {

class FileHandle;

class StaticFiles {
 public:
  // Serves `directory` under `prefix` ("/files": "/files/a.css" is
  // directory/a.css); the directory is opened now and held open. Check
  // ok() before use: a directory that cannot be opened leaves it false,
  // with a line on standard error saying why.
  StaticFiles(std::string_view prefix, const std::string& directory, StaticOptions options);
  ~StaticFiles();
  StaticFiles(const StaticFiles&) = delete;
  StaticFiles& operator=(const StaticFiles&) = delete;

  bool ok() const { return dir_fd_ >= 0; }
  // The prefix as served, without a trailing "/".
  const std::string& prefix() const { return prefix_; }

  // The answer to a GET or HEAD whose path begins with the prefix.
  Response serve(Context& ctx) const;

 private:
  // Opens `path` beneath the directory into `into`, its status in `st`:
  // through this loop's cache of open files when the options keep one.
  bool open_file(const std::string& path, struct stat& st, FileHandle& into) const;
  // The 206 of several ranges, a multipart/byteranges of the file `fd`
  // (taken) of `size` bytes.
  Response serve_parts(Context& ctx, int fd, const std::string& path, const RangeSet& ranges,
                       std::uint64_t size, std::string_view content_type) const;
  // The 500 of a file that shrank or failed while read into `answer`.
  Response changed_while_read(Context& ctx, const std::string& path, Response& answer) const;

  std::string prefix_;
  std::string directory_;
  StaticOptions options_;
  int dir_fd_ = -1;
  std::uint64_t id_ = 0;  // names this directory's caches (see open_file())
};

}  // namespace lirn
