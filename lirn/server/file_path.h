#pragma once
// Where a static file request may lead: the path after the prefix, checked
// before any file is opened, and an open that cannot leave the served
// directory whatever the file system holds (symbolic links included).

#include <string>
#include <string_view>

namespace lirn {

enum class PathVerdict {
  file,         // a path to open (`out`), relative to the served directory
  bad_request,  // a path no file may be named by: answer 400
  not_found,    // a path refused as hidden (a dot-file): answer 404
};

// Reads the request path after the prefix (`raw`, "/css/site.css", still
// percent-encoded) into `out`, a path relative to the directory ("." for
// the directory itself), decoded once: "%252e" stays the name "%2e" and
// an overlong "%c0%ae" the two bytes C0 AE, never a dot. A path holding a
// NUL, a backslash, a "." or ".." segment, or an empty segment is a bad
// request; one with a segment beginning with "." is refused when
// `dot_files` is false. `directory` tells whether the path ended in "/".
PathVerdict relative_file_path(std::string_view raw, bool dot_files, std::string& out,
                               bool& directory);

// Opens `path` (relative, as relative_file_path() makes it) for reading
// beneath the directory `dir_fd`: with openat2(2) and RESOLVE_BENEATH, so
// that neither ".." nor a symbolic link (absolute or relative) resolves
// outside it, and no /proc magic link is followed. Where the kernel has no
// openat2 (before Linux 5.6) the path is opened one component at a time,
// following no symbolic link at all. Returns the descriptor (O_CLOEXEC,
// O_NONBLOCK, so that a FIFO cannot hold the loop), or -1 with errno set.
int open_beneath(int dir_fd, const std::string& path);
// The component-by-component open alone (the fallback above), for tests.
int open_beneath_by_components(int dir_fd, const std::string& path);

}  // namespace lirn
