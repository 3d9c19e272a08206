#include "lirn/server/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>

#include "lirn/app.h"
#include "lirn/core/file_body.h"
#include "lirn/io/console.h"
#include "lirn/server/date_line.h"
#include "lirn/server/file_conditions.h"
#include "lirn/server/file_path.h"
#include "lirn/server/file_types.h"
#include "lirn/server/multipart_ranges.h"
#include "lirn/server/open_file_cache.h"

namespace lirn {

// One open file of one answer: closed when the answer is made, unless the
// loop's cache of open files holds it (borrowed).
class FileHandle {
 public:
  explicit FileHandle(int fd = -1) : fd_(fd) {}
  ~FileHandle() { reset(); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  void reset(int fd = -1, bool owned = true) {
    if (fd_ >= 0 && owned_) ::close(fd_);
    fd_ = fd;
    owned_ = owned;
  }
  int get() const { return fd_; }
  void swap(FileHandle& other) {
    std::swap(fd_, other.fd_);
    std::swap(owned_, other.owned_);
  }
  // A descriptor the caller owns: this one, or a copy of a borrowed one
  // (-1 when none is left, which the answer writer reports).
  int release() {
    const int fd = owned_ || fd_ < 0 ? fd_ : ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    fd_ = -1;
    owned_ = true;
    return fd;
  }

 private:
  int fd_;
  bool owned_ = true;
};

namespace {

int len(std::string_view text) { return static_cast<int>(text.size()); }

Response plain_answer(Context& ctx, std::int32_t code, std::string_view text) {
  ctx.status(code);
  return ctx.text(text);
}

// `value` in lower-case hex digits at `p`, no leading zeros; past the last.
char* put_hex(char* p, std::uint64_t value) {
  int shift = 60;
  while (shift > 0 && (value >> shift) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) *p++ = "0123456789abcdef"[(value >> shift) & 0xf];
  return p;
}

void append_decimal(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// A strong validator that changes whenever the file is replaced (inode),
// rewritten to another size, or touched (modification time to the
// nanosecond): RFC 9110, section 8.8.3. Written into `out`, which holds
// three 16-digit numbers, two dashes and the quotes; the tag's length.
constexpr std::size_t kEtagCapacity = 3 * 16 + 4;
std::size_t etag_of(const struct stat& st, char (&out)[kEtagCapacity]) {
  char* p = out;
  *p++ = '"';
  p = put_hex(p, static_cast<std::uint64_t>(st.st_ino));
  *p++ = '-';
  p = put_hex(p, static_cast<std::uint64_t>(st.st_size));
  *p++ = '-';
  p = put_hex(p, static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                     static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
  *p++ = '"';
  return static_cast<std::size_t>(p - out);
}

// The Last-Modified text of `modified`: formatted once for a run of
// answers of files of the same time (a file asked for again and again),
// per thread.
std::string_view last_modified_text(std::int64_t modified) {
  thread_local std::int64_t seconds = -1;
  thread_local char text[kImfFixdateSize];
  if (modified != seconds) {
    format_imf_fixdate(modified, text);
    seconds = modified;
  }
  return {text, kImfFixdateSize};
}

// Appends `length` bytes of `fd` from `first` to `out`. False when the
// file ends first (errno 0) or a read fails (errno set).
bool read_range(int fd, std::uint64_t first, std::uint64_t length, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + length);
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t n =
        ::pread(fd, out.data() + start + done, length - done, static_cast<off_t>(first + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = 0;
      return false;
    }
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

StaticFiles::StaticFiles(std::string_view prefix, const std::string& directory,
                         StaticOptions options)
    : prefix_(prefix), directory_(directory), options_(std::move(options)) {
  static std::atomic<std::uint64_t> next_id{0};
  id_ = next_id.fetch_add(1, std::memory_order_relaxed);
  while (!prefix_.empty() && prefix_.back() == '/') prefix_.pop_back();
  dir_fd_ = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) {
    io::console_linef(io::ConsoleStream::err,
                      "[lirn] static_files(\"%.*s\", \"%s\"): cannot open the directory: %s; "
                      "give a directory that exists and this process may read\n",
                      len(prefix), prefix.data(), directory_.c_str(), std::strerror(errno));
  }
}

StaticFiles::~StaticFiles() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

bool StaticFiles::open_file(const std::string& path, struct stat& st, FileHandle& into) const {
  if (options_.open_file_cache_ms > 0) {
    // One cache per loop thread and served directory, made at its first request.
    thread_local std::unordered_map<std::uint64_t, std::unique_ptr<OpenFileCache>> caches;
    std::unique_ptr<OpenFileCache>& cache = caches[id_];
    if (!cache) {
      cache = std::make_unique<OpenFileCache>(
          std::chrono::milliseconds(options_.open_file_cache_ms), options_.open_file_cache_entries);
    }
    const int fd = cache->open(dir_fd_, path, st, OpenFileCache::Clock::now());
    into.reset(fd, false);
    return fd >= 0;
  }
  into.reset(open_beneath(dir_fd_, path));
  return into.get() >= 0 && ::fstat(into.get(), &st) == 0;
}

Response StaticFiles::serve(Context& ctx) const {
  std::string_view raw = ctx.path;
  raw.remove_prefix(raw.size() < prefix_.size() ? raw.size() : prefix_.size());
  std::string path;
  bool wants_directory = false;
  switch (relative_file_path(raw, options_.dot_files, path, wants_directory)) {
    case PathVerdict::bad_request: return plain_answer(ctx, 400, "Bad Request");
    case PathVerdict::not_found: return plain_answer(ctx, 404, "Not Found");
    case PathVerdict::file: break;
  }

  struct stat st {};
  FileHandle file;
  if (!open_file(path, st, file)) return plain_answer(ctx, 404, "Not Found");
  if (S_ISDIR(st.st_mode)) {
    // Directories are never listed: their index file, or nothing.
    if (options_.index.empty()) return plain_answer(ctx, 404, "Not Found");
    path = path == "." ? options_.index : path + "/" + options_.index;
    if (!open_file(path, st, file) || !S_ISREG(st.st_mode))
      return plain_answer(ctx, 404, "Not Found");
  } else if (!S_ISREG(st.st_mode) || wants_directory) {
    // A device, a FIFO or a socket is no file to serve, and "name/" names
    // a directory that "name" is not.
    return plain_answer(ctx, 404, "Not Found");
  }
  const std::string_view content_type = content_type_for(path);

  // A precompressed neighbour stands for the file when the client takes
  // its coding, the better one first (RFC 9110, section 12.5.3).
  std::string_view encoding;
  if (options_.precompressed) {
    const std::string accept =
        combined_field(ctx.request.header, "Accept-Encoding").value_or(std::string());
    const int br = coding_quality(accept, "br");
    const int gzip = coding_quality(accept, "gzip");
    const auto take = [&](std::string_view suffix, std::string_view coding) {
      struct stat neighbour {};
      FileHandle coded;
      if (!open_file(path + std::string(suffix), neighbour, coded) || !S_ISREG(neighbour.st_mode))
        return false;
      file.swap(coded);
      st = neighbour;
      encoding = coding;
      return true;
    };
    if (br > 0 && br >= gzip) {
      if (!take(".br", "br") && gzip > 0) take(".gz", "gzip");
    } else if (gzip > 0) {
      if (!take(".gz", "gzip") && br > 0) take(".br", "br");
    }
  }

  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::int64_t modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  char etag_text[kEtagCapacity];
  const std::string_view etag(etag_text, etag_of(st, etag_text));

  // The lines a 304 keeps (RFC 9110, section 15.4.5) come first.
  ctx.headers.set("ETag", etag);
  ctx.headers.set("Last-Modified", last_modified_text(modified));
  if (!options_.cache_control.empty()) ctx.headers.set("Cache-Control", options_.cache_control);
  // With neighbours, the answer depends on Accept-Encoding for every file.
  if (options_.precompressed) ctx.headers.set("Vary", "Accept-Encoding");

  const bool head = ctx.request.method_name == "HEAD";
  Response answer;
  // Its 304 cannot tell whether gzip would shorten the file: the ETag goes
  // weak for every client the file would be coded for, shorter or not.
  answer.etag_weak_when_codable = true;
  switch (evaluate_preconditions(ctx.request.header, etag, modified)) {
    case Precondition::failed: ctx.status(412); return answer;
    case Precondition::not_modified:
      ctx.status(304);
      answer.announced_length = static_cast<std::int64_t>(size);
      // A loop that compresses would have coded the 200 of a file whose
      // bytes go from memory and carry no neighbour's coding: the writer
      // gives the 304 that 200's Vary and ETag (RFC 9110, section 15.4.5).
      if (encoding.empty() && size < options_.sendfile_from)
        answer.not_modified_type = content_type;
      return answer;
    case Precondition::proceed: break;
  }

  ctx.headers.set("Content-Type", content_type);
  if (!encoding.empty()) ctx.headers.set("Content-Encoding", encoding);
  ctx.headers.set("Accept-Ranges", "bytes");

  // Range is defined for GET only (RFC 9110, section 14.2): HEAD gets the
  // heads of the whole file.
  RangeSet ranges;
  if (!head) {
    if (const auto wanted = ctx.request.header.get("Range")) {
      const auto if_range = ctx.request.header.get("If-Range");
      if (!if_range || if_range_holds(*if_range, etag, modified))
        ranges = choose_ranges(*wanted, size);
    }
  }
  if (ranges.kind == RangeKind::unsatisfiable) {
    std::string content_range = "bytes */";
    append_decimal(content_range, size);
    ctx.headers.set("Content-Range", content_range);
    ctx.status(416);
    return answer;
  }
  if (ranges.kind == RangeKind::partial && ranges.count > 1) {
    // listen(":port") keeps its answers as they were: several ranges get
    // the whole file there.
    if (ctx.reply_maker != nullptr && ctx.reply_maker->serves_settings())
      return serve_parts(ctx, file.release(), path, ranges, size, content_type);
    ranges.kind = RangeKind::whole;
  }
  std::uint64_t first = 0;
  std::uint64_t length = size;
  if (ranges.kind == RangeKind::partial) {
    first = ranges.ranges[0].first;
    length = ranges.ranges[0].length;
    std::string content_range = "bytes ";
    append_decimal(content_range, first);
    content_range += '-';
    append_decimal(content_range, first + length - 1);
    content_range += '/';
    append_decimal(content_range, size);
    ctx.headers.set("Content-Range", content_range);
    ctx.status(206);
  } else {
    ctx.status(200);
  }
  // HEAD makes the answer GET would, bytes included, and the writer leaves
  // them out: so a loop that compresses gives HEAD the coding, the coded
  // length and the ETag of its GET (RFC 9110, section 9.3.2).
  if (length >= options_.sendfile_from && length > 0) {
    // The answer takes the descriptor: the bytes go from the page cache.
    answer.file = std::make_shared<const FileBody>(file.release(), first, length);
    return answer;
  }
  answer.body.reserve(length);
  if (!read_range(file.get(), first, length, answer.body))
    return changed_while_read(ctx, path, answer);
  return answer;
}

Response StaticFiles::serve_parts(Context& ctx, int fd, const std::string& path,
                                  const RangeSet& ranges, std::uint64_t size,
                                  std::string_view content_type) const {
  FileHandle file(fd);
  MultipartRanges parts = multipart_ranges(ranges, size, content_type, new_boundary());
  ctx.headers.set("Content-Type", parts.content_type);
  ctx.status(206);
  Response answer;
  std::uint64_t file_bytes = 0;
  for (std::size_t i = 0; i < ranges.count; ++i) file_bytes += ranges.ranges[i].length;
  if (file_bytes >= options_.sendfile_from) {
    // Each range goes from the page cache, the part heads from memory.
    answer.file = std::make_shared<const FileBody>(file.release(), std::move(parts.parts),
                                                   std::move(parts.after));
    return answer;
  }
  answer.body.reserve(parts.length);
  for (const FileBody::Part& part : parts.parts) {
    answer.body += part.before;
    if (!read_range(file.get(), part.offset, part.length, answer.body))
      return changed_while_read(ctx, path, answer);
  }
  answer.body += parts.after;
  return answer;
}

Response StaticFiles::changed_while_read(Context& ctx, const std::string& path,
                                         Response& answer) const {
  // The file shrank (or failed) while read: its validators no longer
  // describe what was read, and no wrong bytes go out.
  io::console_linef(io::ConsoleStream::err,
                    "[lirn] %.*s: %s/%s changed or failed while read (%s): answered 500\n",
                    len(ctx.path), ctx.path.data(), directory_.c_str(), path.c_str(),
                    errno != 0 ? std::strerror(errno) : "shorter than its size");
  ctx.headers.clear();
  answer.body.clear();
  return plain_answer(ctx, 500, "Internal Server Error");
}

bool Lirn::static_files(std::string_view prefix, const std::string& directory,
                        StaticOptions options) {
  if (!prefix.starts_with("/")) {
    io::console_linef(io::ConsoleStream::err,
                      "[lirn] static_files(\"%.*s\", \"%s\"): the prefix must begin with \"/\" "
                      "(\"/files\"); nothing registered\n",
                      len(prefix), prefix.data(), directory.c_str());
    return false;
  }
  if (options.open_file_cache_ms < 0 || options.open_file_cache_entries == 0) {
    io::console_linef(io::ConsoleStream::err,
                      "[lirn] static_files(\"%.*s\", \"%s\"): open_file_cache_ms is %lld and "
                      "open_file_cache_entries %zu; give 0 ms (no cache) or more, and 1 entry or "
                      "more; nothing registered\n",
                      len(prefix), prefix.data(), directory.c_str(),
                      static_cast<long long>(options.open_file_cache_ms),
                      options.open_file_cache_entries);
    return false;
  }
  auto files = std::make_shared<const StaticFiles>(prefix, directory, std::move(options));
  if (!files->ok()) return false;
  const auto serve = [files](Context& ctx) { return files->serve(ctx); };
  const std::string pattern = files->prefix() + "/**";
  registering_own_routes_ = true;
  bool added = add("GET", pattern, serve) && add("HEAD", pattern, serve);
  // The prefix itself ("/files") is the directory, as "/files/" is.
  if (added && !files->prefix().empty())
    added = add("GET", files->prefix(), serve) && add("HEAD", files->prefix(), serve);
  registering_own_routes_ = false;
  return added;
}

}  // namespace lirn
