// The socket calls in both their forms: the POSIX one a port runs, called
// here directly, and the Linux one (with the form this system picks).

#include "lirn/io/socket_ops.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace lirn::io {
namespace {

// Runs the same checks over a table of function pointers, one row for each form of the socket
// calls, so that the forms are held to one behaviour on real sockets. all_forms() builds the
// table; the socket tests loop over it and put the row's name in their failure messages. Listeners
// are opened through the form under test, while clients come from plain system calls and so do not
// depend on it. The error text test stands apart: it passes return values straight to the
// strerror_text functions instead of provoking real failures.
struct Forms {
  const char* name;
  int (*open_stream_socket)(int family);
  int (*accept_connection)(int listen_fd);
  int (*accept_cloexec)(int listen_fd);
  ssize_t (*send_no_signal)(int fd, const void* data, std::size_t size);
  ssize_t (*send_segments)(int fd, std::span<const iovec> segments);
};

std::vector<Forms> all_forms() {
  std::vector<Forms> forms{
      {"posix", posix_form::open_stream_socket, posix_form::accept_connection,
       posix_form::accept_cloexec, posix_form::send_no_signal, posix_form::send_segments},
      {"chosen", open_stream_socket, accept_connection, accept_cloexec, send_no_signal,
       send_segments},
  };
#if defined(__linux__)
  // linux_form is named only inside this guard, so other systems run two rows and Linux three.
  forms.push_back({"linux", linux_form::open_stream_socket, linux_form::accept_connection,
                   linux_form::accept_cloexec, linux_form::send_no_signal,
                   linux_form::send_segments});
#endif
  return forms;
}

// A failed fcntl returns -1, which has the flag's bit set and would read as true here and in
// cloexec(), so callers assert that the descriptor is valid first.
bool nonblocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }
bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A listening socket of `forms` on 127.0.0.1 with a port the system chose, or -1.
int listen_on_loopback(const Forms& forms, int& port) {
  const int fd = forms.open_stream_socket(AF_INET);
  if (fd < 0) return -1;
  // The zeroed sin_port asks bind for a free port; getsockname then writes the chosen one back
  // into `a`.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  // The order matters: listen needs the bound address, and getsockname can report the port only
  // after bind. `port` is left untouched on failure.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// A blocking client connected to 127.0.0.1:`port`, or -1.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection into the listener's backlog, so this blocking connect
  // returns before accept is called and one thread can play both sides.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(SocketOps, StreamSocketsAreNonBlockingAndCloseOnExec) {
  for (const Forms& forms : all_forms()) {
    for (const int family : {AF_INET, AF_INET6}) {
      const int fd = forms.open_stream_socket(family);
      ASSERT_GE(fd, 0) << forms.name << ": " << std::strerror(errno);
      EXPECT_TRUE(nonblocking(fd)) << forms.name;
      EXPECT_TRUE(cloexec(fd)) << forms.name;
      int type = 0;
      socklen_t length = sizeof type;
      ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length), 0);
      EXPECT_EQ(type, SOCK_STREAM) << forms.name;
      ::close(fd);
    }
  }
}

TEST(SocketOps, AcceptedConnectionsCarryTheirFlags) {
  for (const Forms& forms : all_forms()) {
    int port = 0;
    const int listener = listen_on_loopback(forms, port);
    ASSERT_GE(listener, 0) << forms.name << ": " << std::strerror(errno);
    // Nothing waiting: the non-blocking listener says so at once.
    errno = 0;
    // A blocking listener would hang the test here. errno is cleared first so that a stale EAGAIN
    // cannot pass the check below.
    EXPECT_EQ(forms.accept_connection(listener), -1) << forms.name;
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK)
        << forms.name << ": " << std::strerror(errno);

    // Two clients are queued because each accept takes one off: the first goes to
    // accept_connection, the second to accept_cloexec.
    const int client = connect_to(port);
    const int other_client = connect_to(port);
    ASSERT_GE(client, 0);
    ASSERT_GE(other_client, 0);
    const int served = forms.accept_connection(listener);
    ASSERT_GE(served, 0) << forms.name << ": " << std::strerror(errno);
    EXPECT_TRUE(nonblocking(served)) << forms.name;
    EXPECT_TRUE(cloexec(served)) << forms.name;
    const int shed = forms.accept_cloexec(listener);
    ASSERT_GE(shed, 0) << forms.name << ": " << std::strerror(errno);
    // Just close-on-exec is checked for this call; the test says nothing about its blocking mode.
    EXPECT_TRUE(cloexec(shed)) << forms.name;
    for (const int fd : {shed, served, other_client, client, listener}) ::close(fd);
  }
}

// volatile sig_atomic_t is a type that a signal handler may write while the interrupted code reads
// it later.
volatile sig_atomic_t sigpipes = 0;
void count_sigpipe(int) { sigpipes = sigpipes + 1; }

// A send on a socket whose writing side is shut down fails with EPIPE; it
// would also raise SIGPIPE, whose default ends the process, without the
// flag or socket option each form uses. SIGPIPE is counted meanwhile.
TEST(SocketOps, SendAfterTheEndFailsWithoutSignal) {
  // The `struct` keyword is required, since sigaction also names the function.
  struct sigaction counting {};
  counting.sa_handler = count_sigpipe;
  sigemptyset(&counting.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGPIPE, &counting, &before), 0);
  sigpipes = 0;
  for (const Forms& forms : all_forms()) {
    int port = 0;
    const int listener = listen_on_loopback(forms, port);
    ASSERT_GE(listener, 0) << forms.name;
    const int client = connect_to(port);
    ASSERT_GE(client, 0);
    const int served = forms.accept_connection(listener);
    ASSERT_GE(served, 0) << forms.name;
    // A send that works first shows the connection is good, so the EPIPE below comes from the
    // shutdown.
    ASSERT_EQ(forms.send_no_signal(served, "ok", 2), 2) << forms.name;
    // Shutting down our own writing side makes the next send fail at once, with no wait for the
    // peer to close.
    ASSERT_EQ(::shutdown(served, SHUT_WR), 0);
    errno = 0;
    EXPECT_EQ(forms.send_no_signal(served, "late", 4), -1) << forms.name;
    EXPECT_EQ(errno, EPIPE) << forms.name << ": " << std::strerror(errno);
    // iov_base is a pointer to non-const, hence the writable array; the segments are "la" and
    // "te".
    char late[] = "late";
    const iovec segments[] = {{late, 2}, {late + 2, 2}};
    errno = 0;
    EXPECT_EQ(forms.send_segments(served, std::span<const iovec>(segments)), -1) << forms.name;
    EXPECT_EQ(errno, EPIPE) << forms.name << ": " << std::strerror(errno);
    for (const int fd : {served, client, listener}) ::close(fd);
  }
  // One count covers both failing sends of each form, so a single signal from any of them fails
  // the test.
  EXPECT_EQ(sigpipes, 0);
  ::sigaction(SIGPIPE, &before, nullptr);
}

// A gathered send puts the segments on the wire in order, as one stream.
TEST(SocketOps, SegmentsGoOutInOrderInOneSend) {
  for (const Forms& forms : all_forms()) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    std::string body = "0123456789";
    std::string next = "HTTP/1.1 204 No Content\r\n\r\n";
    const iovec segments[] = {
        {head.data(), head.size()}, {body.data(), body.size()}, {next.data(), next.size()}};
    const std::string expected = head + body + next;
    // The segments hold 39, 10 and 27 bytes, so the call must return 76; a partial send fails
    // here.
    ASSERT_EQ(forms.send_segments(pair[0], std::span<const iovec>(segments)),
              static_cast<ssize_t>(expected.size()))
        << forms.name << ": " << std::strerror(errno);
    std::string received(expected.size(), '\0');
    std::size_t got = 0;
    // A stream may hand the bytes over in pieces, so reads add up until 76 have arrived. A return
    // of 0 or -1 ends the test instead of looping forever.
    while (got < received.size()) {
      const ssize_t n = ::recv(pair[1], received.data() + got, received.size() - got, 0);
      ASSERT_GT(n, 0) << forms.name;
      got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(received, expected) << forms.name;
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

TEST(SocketOps, ErrorTexts) {
  EXPECT_EQ(error_text(EADDRINUSE), "Address already in use");
  EXPECT_EQ(failure_text("bind", EADDRINUSE), "bind failed: Address already in use");

  // What each form of strerror_r hands back, read the way error_text() reads it.
  char buffer[64] = "Broken pipe";
  // Status 0 means the buffer already holds the text, so the same pointer must come back with the
  // content unchanged; EXPECT_EQ compares addresses here.
  EXPECT_EQ(posix_form::strerror_text(0, buffer, sizeof buffer, EPIPE), buffer);
  EXPECT_STREQ(buffer, "Broken pipe");
  // With a non-zero status the old "Broken pipe" must not leak through; the result is built from
  // the error number.
  EXPECT_STREQ(posix_form::strerror_text(EINVAL, buffer, sizeof buffer, 4242),
               "Unknown error 4242");
  // Eight bytes hold the seven letters of "Unknown" and the terminator, so the fallback text must
  // be cut there and still end properly.
  char tiny[8] = "";
  EXPECT_STREQ(posix_form::strerror_text(ERANGE, tiny, sizeof tiny, 4242), "Unknown");
  static const char kStatic[] = "Connection reset by peer";
  // The GNU call may return a string of its own and leave the buffer alone, so the returned
  // pointer must win over the buffer, which holds other text.
  EXPECT_EQ(gnu_form::strerror_text(kStatic, buffer, sizeof buffer, ECONNRESET), kStatic);
}

}  // namespace
}  // namespace lirn::io
