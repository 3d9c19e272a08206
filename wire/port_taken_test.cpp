// The wire tests' own support when another process holds the port they
// serve on: each fails at once with a line naming the port, whether the
// holder accepts connections, only holds the address, or holds another
// address the server's bind needs. This test is that other process: it
// holds the port itself.
//
// Usage: port_taken_test <fixture_server> <wire folder> [<wildcard example>]

#include "wire_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using wire::Clock;

std::string g_wire_dir;
std::string g_example;  // empty when the examples are not built

// How the port is held.
enum class Hold {
  accepting,      // 127.0.0.1, listening
  bound_only,     // 127.0.0.1, bound and not listening: nothing answers a connect
  ipv6_loopback,  // [::1] only, listening: 127.0.0.1 is free, the server's [::] bind is not
};

const char* name_of(Hold hold) {
  switch (hold) {
    case Hold::accepting: return "accepting on 127.0.0.1";
    case Hold::bound_only: return "bound on 127.0.0.1, not listening";
    case Hold::ipv6_loopback: return "accepting on [::1] only";
  }
  return "";
}

// A socket of this test on `port` (0: one the system chooses). A listening
// one takes SO_REUSEADDR, so that the connections other tests left in
// TIME_WAIT on the port do not keep it off; a bound one must not, or a
// server's bind with SO_REUSEADDR would share the address with it. So only
// a fresh port (0) is held bound_only.
class Holder {
 public:
  Holder(Hold hold, int port) {
    const bool ipv6 = hold == Hold::ipv6_loopback;
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (hold != Hold::bound_only) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int rc = -1;
    if (ipv6) {
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<std::uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      rc = ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
      error_ = "this test holds port " + std::to_string(port) +
               " itself and cannot bind it: " + std::strerror(errno) +
               " (another process holds it already: stop it, or wait for it to end)";
      return;
    }
    if (hold != Hold::bound_only && ::listen(fd_, 8) != 0) {
      error_ = std::string("cannot listen: ") + std::strerror(errno);
      return;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(ipv6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                       : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
  }
  ~Holder() { ::close(fd_); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  const std::string& error() const { return error_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string error_;
};

// A failure this long after the start is no longer "at once": the support
// used to wait 15 s for the port before it gave up.
constexpr auto kAtOnce = 5s;

std::string taken_line(int port) {
  return "port " + std::to_string(port) + " is taken by another process";
}

// wire::Server (the C++ wire tests' server) names port 9999 at once: found
// by its check before the start, or (the [::1] case) by the server's own
// failed bind.
TEST(PortTaken, ServerStartNamesThePort) {
  for (const Hold hold : {Hold::accepting, Hold::ipv6_loopback}) {
    Holder holder(hold, wire::kPort);
    ASSERT_EQ(holder.error(), "") << name_of(hold);
    wire::Server server;
    const auto begin = Clock::now();
    const std::optional<std::string> error = server.start("port_taken");
    const auto took = Clock::now() - begin;
    ASSERT_TRUE(error.has_value()) << name_of(hold) << ": the server started";
    EXPECT_TRUE(error->starts_with(taken_line(wire::kPort))) << name_of(hold) << ": " << *error;
    EXPECT_LT(took, kAtOnce) << name_of(hold) << ": " << *error;
    EXPECT_FALSE(server.alive()) << name_of(hold);
  }
}

// Runs `args` (a wire test script) to its end, bounded; its status and
// standard error.
struct Ran {
  int status = -1;
  std::string err;
  Clock::duration took{};
};

Ran run_script(const std::vector<std::string>& args, const std::string& log) {
  wire::Process process;
  Ran ran;
  const auto begin = Clock::now();
  if (const std::optional<std::string> error =
          process.start(args, log, {.end_with_parent = true})) {
    ran.err = *error;
    return ran;
  }
  if (!process.wait_exit(30s)) process.stop();
  ran.took = Clock::now() - begin;
  ran.status = process.exit_status();
  ran.err = process.err_text();
  return ran;
}

// wire/lib.sh (the scripts that run integration_runner and curl against
// fixture_server on 9999), through one of them.
TEST(PortTaken, ScriptsOfPort9999NameThePort) {
  for (const Hold hold : {Hold::accepting, Hold::ipv6_loopback}) {
    Holder holder(hold, wire::kPort);
    ASSERT_EQ(holder.error(), "") << name_of(hold);
    const Ran ran = run_script({"/bin/bash", g_wire_dir + "/upload_test.sh", wire::g_server_path},
                               wire::run_folder() + "upload_port_taken");
    EXPECT_NE(ran.status, 0) << name_of(hold) << ": " << ran.err;
    EXPECT_NE(ran.err.find(taken_line(wire::kPort)), std::string::npos)
        << name_of(hold) << ": " << ran.err;
    EXPECT_LT(ran.took, kAtOnce) << name_of(hold) << ": " << ran.err;
  }
}

// wire/example_lib.sh (the examples' tests, each on a port of its own):
// found by its check before the start, or (bound_only) by the example's own
// failed bind.
TEST(PortTaken, ExampleScriptsNameThePort) {
  if (g_example.empty()) GTEST_SKIP() << "the examples are not built (LIRN_BUILD_EXAMPLES=OFF)";
  for (const Hold hold : {Hold::accepting, Hold::bound_only}) {
    Holder holder(hold, 0);
    ASSERT_EQ(holder.error(), "") << name_of(hold);
    const std::string port = std::to_string(holder.port());
    const Ran ran =
        run_script({"/bin/bash", g_wire_dir + "/example_wildcard_test.sh", g_example, port},
                   wire::run_folder() + "example_port_taken");
    EXPECT_NE(ran.status, 0) << name_of(hold) << ": " << ran.err;
    EXPECT_NE(ran.err.find(taken_line(holder.port())), std::string::npos)
        << name_of(hold) << ": " << ran.err;
    EXPECT_LT(ran.took, kAtOnce) << name_of(hold) << ": " << ran.err;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s <fixture_server> <wire folder> [<wildcard example>]\n",
                 argv[0]);
    return 2;
  }
  wire::g_server_path = argv[1];
  g_wire_dir = argv[2];
  if (argc == 4) g_example = argv[3];
  ::signal(SIGPIPE, SIG_IGN);
  return wire::finish(RUN_ALL_TESTS());
}
