/*
 * Checks how an address given to listen() as text is read, and what is printed when serving cannot
 * start. Texts that must fail go through one helper that runs listen() and returns its stderr, so
 * it depends on listen() coming back. Valid addresses go straight to parse_listen_address(), since
 * listening on them could block the test. Between the two, a fixture holds a port so that a
 * well-formed text gets as far as bind and fails there.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "lirn/app.h"
#include "lirn/server/listen_address.h"

namespace lirn {
namespace {

// listen() returns only when serving cannot start, so every case here is one
// where it must refuse, and what it printed tells why.
std::string listen_and_capture_stderr(const std::string& port_text) {
  Lirn app;
  testing::internal::CaptureStderr();
  // Both streams are captured, so that a start line printed in spite of the failure is noticed
  // too.
  testing::internal::CaptureStdout();
  app.listen(port_text);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "") << "no start line for " << port_text;
  return testing::internal::GetCapturedStderr();
}

// The message must quote the text exactly as given, even when the host is at fault, as in
// "1.2.3:80", or when an IPv6 address lacks its brackets, as in "::1:8080".
TEST(Listen, RefusesPortsThatAreNotPositive) {
  for (const char* text : {":0", ":-1", ":abc", "", "-5", ":::", "127.0.0.1", "::1:8080",
                           "example.com:80", "127.0.0.1:0", "127.0.0.1:70000", "127.0.0.1:8o",
                           "1.2.3:80", "256.1.1.1:80", "[::1]", "[::1]:", "[x]:80"}) {
    EXPECT_EQ(listen_and_capture_stderr(text), std::string("[lirn] Invalid port: ") + text + "\n")
        << "port text: " << text;
  }
}

// A port already in use shows which port listen() took from the text.
class BusyPort : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    const int off = 0;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    // A fatal failure in SetUp skips the test body, so no test runs with port_ still 0; TearDown
    // runs all the same.
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin6_port);
  }
  void TearDown() override { ::close(fd_); }

  int fd_ = -1;
  int port_ = 0;
};

// "Address already in use" is the proof that the right digits were read: with port 40000,
// "40000abc" and "[::1]:40000" must both end at the held port.
TEST_F(BusyPort, ColonsAndTrailingTextAroundTheDigitsAreIgnored) {
  const std::string p = std::to_string(port_);
  for (const std::string& text : {p, ":" + p, "::" + p, ":" + p + ":", p + "abc", "127.0.0.1:" + p,
                                  "localhost:" + p, "[::1]:" + p}) {
    EXPECT_EQ(listen_and_capture_stderr(text),
              "[lirn] Failed to create picoev server: bind failed: Address already in use\n")
        << "port text: " << text;
  }
}

// The host in front of a port is where serving happens, never part of the
// port, and a text without a host keeps its lenient reading.
TEST(ListenAddress, HostAndPort) {
  struct Case {
    const char* text;
    const char* host;
    AddressFamily family;
    std::int32_t port;
  };
  const Case cases[] = {
      {"9999", "", AddressFamily::ipv6, 9999},
      {":9999", "", AddressFamily::ipv6, 9999},
      {"::9999", "", AddressFamily::ipv6, 9999},
      {"9999:", "", AddressFamily::ipv6, 9999},
      {"9999abc", "", AddressFamily::ipv6, 9999},
      {"127.0.0.1:8080", "127.0.0.1", AddressFamily::ipv4, 8080},
      {"127.0.0.1:8080:", "127.0.0.1", AddressFamily::ipv4, 8080},
      {"localhost:8080", "127.0.0.1", AddressFamily::ipv4, 8080},
      {"[::1]:8080", "::1", AddressFamily::ipv6, 8080},
      {"[::]:1", "::", AddressFamily::ipv6, 1},
      {"0.0.0.0:65535", "0.0.0.0", AddressFamily::ipv4, 65535},
  };
  for (const Case& c : cases) {
    const std::optional<ListenAddress> got = parse_listen_address(c.text);
    // Must be fatal, because the lines below dereference the optional.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->family, c.family) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
  }
}

TEST(Listen, PortAboveTheRangeIsReportedNotServed) {
  const std::string err = listen_and_capture_stderr(":70000");
  EXPECT_TRUE(err.starts_with("[lirn] Failed to create picoev server: ")) << err;
  EXPECT_NE(err.find("port out of range"), std::string::npos) << err;
}

}  // namespace
}  // namespace lirn
