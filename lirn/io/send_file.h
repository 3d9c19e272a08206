#pragma once
// A range of a file to a socket with sendfile(2): the bytes go from the
// page cache, never copied through the loop's memory.

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace lirn::io {

// Sends up to `length` bytes of `file_fd` from `offset` to the
// non-blocking socket `socket_fd`. Returns the bytes sent, 0 when the file
// ends before `offset` + 1 (it shrank), or -1 (errno set: EAGAIN when the
// socket is full). sendfile() has no MSG_NOSIGNAL: a peer that has gone
// would raise SIGPIPE, so SIGPIPE is blocked on this thread for the call
// and one it raised is taken before it is unblocked (one already pending
// is left alone), as send_no_signal() never raises it either.
ssize_t send_file_range(int socket_fd, int file_fd, std::uint64_t offset, std::size_t length);

// The bytes before a file range (an answer's head, a part's heads) in one
// gathered send that tells the kernel more follows (MSG_MORE, on Linux),
// so that they leave in one packet with the file's first bytes, as
// nginx's tcp_nopush has them, rather than in one of their own; the
// sendfile() after them pushes. Elsewhere a plain gathered send. Never
// raises SIGPIPE; returns the bytes sent or -1 (errno set).
ssize_t send_before_file(int socket_fd, std::span<const iovec> segments);

}  // namespace lirn::io
