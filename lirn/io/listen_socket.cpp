/*
 * Turns the host text into a socket address before opening anything, so a bad host fails with no
 * descriptor to clean up. It then opens the socket, sets its options, binds, listens and asks the
 * system which port it got. Once the descriptor exists, each failing step closes it, and
 * bound_port is written only on success.
 */
#include "lirn/io/listen_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "lirn/io/socket_ops.h"

namespace lirn::io {

namespace {}  // namespace

int open_listen_socket(const std::string& host, int port, AddressFamily family, int backlog,
                       bool reuse_port, int& bound_port, std::string& error) {
  sockaddr_storage address{};
  socklen_t address_length = 0;
  // The cast keeps the low 16 bits, so callers must pass 0 to 65535: 65536 would become 0 and let
  // the system choose.
  const auto port_number = static_cast<std::uint16_t>(port);
  const bool ipv6 = family == AddressFamily::ipv6;
  if (ipv6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(address);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port_number);
    a.sin6_addr = in6addr_any;
    if (!host.empty() && ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1) {
      // An IPv4 text on an IPv6 socket means its IPv4-mapped address.
      in_addr v4{};
      if (::inet_pton(AF_INET, host.c_str(), &v4) != 1) {
        error = "invalid host address: " + host;
        return -1;
      }
      // Bytes 0 to 9 are zero, 10 and 11 are 0xff, and 12 to 15 take the IPv4 address, which
      // inet_pton already left in network order.
      std::memset(&a.sin6_addr, 0, sizeof a.sin6_addr);
      a.sin6_addr.s6_addr[10] = 0xff;
      a.sin6_addr.s6_addr[11] = 0xff;
      std::memcpy(&a.sin6_addr.s6_addr[12], &v4, sizeof v4);
    }
    address_length = sizeof(sockaddr_in6);
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(address);
    a.sin_family = AF_INET;
    a.sin_port = htons(port_number);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!host.empty() && ::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
      error = "invalid host address: " + host;
      return -1;
    }
    address_length = sizeof(sockaddr_in);
  }

  const int fd = open_stream_socket(ipv6 ? AF_INET6 : AF_INET);
  if (fd < 0) {
    error = failure_text("socket", errno);
    return -1;
  }
  // The text is built before close(), which may overwrite errno.
  const auto fail = [&](std::string_view what) {
    error = failure_text(what, errno);
    ::close(fd);
    return -1;
  };
  const int on = 1;
  // Options come before bind(), which checks address reuse: a restarted server can then bind while
  // old connections sit in TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return fail("setsockopt(SO_REUSEADDR)");
#if defined(SO_REUSEPORT)
  if (reuse_port && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    return fail("setsockopt(SO_REUSEPORT)");
  }
#else
  if (reuse_port) {
    // No system call failed here, so errno is set by hand for fail() to read.
    errno = ENOPROTOOPT;
    return fail("setsockopt(SO_REUSEPORT)");
  }
#endif
  const int off = 0;
  // Set explicitly because the default is a system setting.
  if (ipv6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    return fail("setsockopt(IPV6_V6ONLY)");
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), address_length) != 0)
    return fail("bind");
  if (::listen(fd, backlog) != 0) return fail("listen");

  // For port 0 the number exists only after binding, so it is read back from the socket.
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0)
    return fail("getsockname");
  bound_port = ntohs(ipv6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                          : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
  return fd;
}

}  // namespace lirn::io
