#include "lirn/server/file_path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "lirn/core/percent_decode.h"

namespace lirn {

PathVerdict relative_file_path(std::string_view raw, bool dot_files, std::string& out,
                               bool& directory) {
  out.clear();
  directory = raw.empty() || raw.back() == '/';
  // Decoding once, before the segments are looked at: an encoded "/" or
  // "." is a separator or a dot like any other.
  std::string decoded = percent_decode(raw);
  std::string_view rest = decoded;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) {
    out.push_back('.');  // out is empty; `out = "."` trips a false -Wrestrict of g++ 12
    return PathVerdict::file;
  }
  for (const char c : rest) {
    // A NUL would cut the name short at the system call; a backslash is a
    // separator to some clients and file systems, and never needed here.
    if (c == '\0' || c == '\\') return PathVerdict::bad_request;
  }
  bool hidden = false;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return PathVerdict::bad_request;
    if (segment.front() == '.') hidden = true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (hidden && !dot_files) return PathVerdict::not_found;
  std::string_view whole = decoded;
  while (!whole.empty() && whole.front() == '/') whole.remove_prefix(1);
  if (!whole.empty() && whole.back() == '/') whole.remove_suffix(1);
  out.assign(whole);
  return PathVerdict::file;
}

namespace {

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

}  // namespace

int open_beneath(int dir_fd, const std::string& path) {
  open_how how{};
  how.flags = kOpenFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  if (errno != ENOSYS) return -1;
  return open_beneath_by_components(dir_fd, path);
}

int open_beneath_by_components(int dir_fd, const std::string& path) {
  std::string_view rest = path;
  int current = dir_fd;
  const auto close_current = [&] {
    if (current != dir_fd) ::close(current);
  };
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string component(rest.substr(0, slash));
    if (component.empty() || component == "..") {
      close_current();
      errno = ENOENT;
      return -1;
    }
    const bool last = slash == std::string_view::npos;
    // O_NOFOLLOW on every component: without RESOLVE_BENEATH a link's
    // target cannot be kept inside, so no link is followed.
    const int next =
        ::openat(current, component.c_str(),
                 last ? kOpenFlags | O_NOFOLLOW : O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW);
    const int saved = errno;
    close_current();
    if (next < 0) {
      errno = saved;
      return -1;
    }
    if (last) return next;
    current = next;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace lirn
