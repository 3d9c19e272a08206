#pragma once
// The calls whose fast form is Linux-only, each behind one function that
// takes the single Linux call there and the POSIX form elsewhere:
//
//   socket(SOCK_NONBLOCK | SOCK_CLOEXEC)   socket(), then fcntl()
//   accept4(SOCK_NONBLOCK | SOCK_CLOEXEC)  accept(), then fcntl() and SO_NOSIGPIPE
//   send(MSG_NOSIGNAL)                     see posix_form::kSendFlags
//   sendmsg(MSG_NOSIGNAL)                  likewise, for several segments at once
//   GNU strerror_r (returns the text)      XSI strerror_r (returns 0 or an error)
//
// The POSIX forms are compiled on every system and the unit tests call them
// on Linux too, so what a port runs is not untested text.

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace lirn::io {

namespace posix_form {

// Sets O_NONBLOCK and FD_CLOEXEC on `fd`; false (errno set) on failure.
bool set_nonblocking_cloexec(int fd);
// Sets FD_CLOEXEC on `fd`; false (errno set) on failure.
bool set_cloexec(int fd);

int open_stream_socket(int family);
int accept_connection(int listen_fd);
int accept_cloexec(int listen_fd);

// A send to a peer that has gone must fail with EPIPE, not raise a SIGPIPE
// that ends the process. Where the system has SO_NOSIGPIPE (macOS, the
// BSDs), accept_connection() sets it on the socket; where it has
// MSG_NOSIGNAL (Linux, the BSDs, Solaris), every send passes it. A system
// with neither would need SIGPIPE blocked on the loop's thread or ignored
// by the whole process, which a library must not decide behind its user's
// back: there this does not build, rather than die on the first reset.
#if defined(MSG_NOSIGNAL)
inline constexpr int kSendFlags = MSG_NOSIGNAL;
#elif defined(SO_NOSIGPIPE)
inline constexpr int kSendFlags = 0;
#else
#error "neither MSG_NOSIGNAL nor SO_NOSIGPIPE: a send to a closed peer would raise SIGPIPE"
#endif
inline ssize_t send_no_signal(int fd, const void* data, std::size_t size) {
  return ::send(fd, data, size, kSendFlags);
}
ssize_t send_segments(int fd, std::span<const iovec> segments);

// The XSI strerror_r returns 0 once it has written the text into `buffer`,
// or an error number when it has none for `error`; then "Unknown error
// <error>" is written there instead. Returns the text.
const char* strerror_text(int result, char* buffer, std::size_t size, int error);

}  // namespace posix_form

namespace gnu_form {

// The GNU strerror_r returns the text itself, not necessarily in `buffer`.
inline const char* strerror_text(const char* result, char*, std::size_t, int) { return result; }

}  // namespace gnu_form

#if defined(__linux__)
namespace linux_form {

int open_stream_socket(int family);
int accept_connection(int listen_fd);
int accept_cloexec(int listen_fd);
inline ssize_t send_no_signal(int fd, const void* data, std::size_t size) {
  return ::send(fd, data, size, MSG_NOSIGNAL);
}
ssize_t send_segments(int fd, std::span<const iovec> segments);

}  // namespace linux_form
namespace native_form = linux_form;
#else
namespace native_form = posix_form;
#endif

// A non-blocking, close-on-exec stream socket of `family`, or -1 (errno set).
inline int open_stream_socket(int family) { return native_form::open_stream_socket(family); }
// The next waiting connection on `listen_fd`, non-blocking and
// close-on-exec, or -1 (errno set).
inline int accept_connection(int listen_fd) { return native_form::accept_connection(listen_fd); }

// The address of a connected socket's peer as text ("127.0.0.1", "::1"; an
// IPv4 peer of an IPv6 socket as its IPv4 address) into `out`, which holds
// 46 bytes; its length, or 0 when it cannot be told.
std::size_t peer_address_text(int fd, char (&out)[46]);
// The next waiting connection, close-on-exec only: for one closed at once.
inline int accept_cloexec(int listen_fd) { return native_form::accept_cloexec(listen_fd); }
// send() that fails with EPIPE, never raises SIGPIPE, when the peer has
// gone; `fd` comes from accept_connection().
inline ssize_t send_no_signal(int fd, const void* data, std::size_t size) {
  return native_form::send_no_signal(fd, data, size);
}

// Segments a gathered send takes at most: the least IOV_MAX that POSIX
// allows (_XOPEN_IOV_MAX), so no system refuses the count.
inline constexpr std::size_t kMaxSendSegments = 16;
// The bytes of `segments` in order, in one gathered send (sendmsg()) with the
// same care for a peer that has gone as send_no_signal(); at most
// kMaxSendSegments of them. Returns the bytes sent, or -1 (errno set).
inline ssize_t send_segments(int fd, std::span<const iovec> segments) {
  return native_form::send_segments(fd, segments);
}

// The system's text for the error number `error`; safe on any thread.
std::string error_text(int error);
// "<what> failed: <error_text(error)>".
std::string failure_text(std::string_view what, int error);

}  // namespace lirn::io
