// The io_uring backend's table of registered files: a connection below
// Poller::kRegisteredFiles is served through its entry, one past it on its
// descriptor, and either way its bytes arrive, its answers go, and closing
// it ends it for the peer at once (an entry left filled would hold the
// socket open after the close). A slot is taken again by a newcomer.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>

#include "lirn/io/poller.h"

namespace lirn::io {
namespace {

using namespace std::chrono_literals;

class PollerRegisteredFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(poller.open(error, Mechanism::completion)) << error;
    if (!poller.completes()) GTEST_SKIP() << "no io_uring here: " << poller.fallback_reason();
    // The ring is made by the thread of the first wait, as a loop's is.
    ASSERT_GE(poller.wait(reports.data(), 0), 0);
  }

  // Waits (2 s at most) for a report on `id` that `wanted` accepts.
  template <typename Wanted>
  bool report_for(Identity id, Wanted wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
      const int n = poller.wait(reports.data(), 50);
      if (n < 0) return false;
      for (int i = 0; i < n; ++i) {
        if (reports[i].id == id && wanted(reports[i])) return true;
      }
    }
    return false;
  }

  // One connection at `id`: a request in, its answer out, then closed.
  void serve_once(Identity id, bool registered) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
    const int served = pair[0];
    const int peer = pair[1];
    ASSERT_TRUE(poller.add(served, id, Interest::read_edges));
    EXPECT_EQ(poller.registered(id), registered);

    ASSERT_EQ(::write(peer, "ping", 4), 4);
    ASSERT_TRUE(report_for(id, [](const Readiness& r) { return r.readable; }));
    const std::span<char> kept = poller.kept(id);
    EXPECT_EQ(std::string(kept.data(), kept.size()), "ping");
    poller.consumed(id, kept.size());

    char answer[] = "pong";
    const std::array<iovec, 1> segment{{{answer, 4}}};
    ASSERT_TRUE(poller.send(served, id, segment));
    ASSERT_TRUE(report_for(id, [](const Readiness& r) { return r.sent && r.result == 4; }));
    char got[8] = {};
    EXPECT_EQ(::read(peer, got, sizeof got), 4);
    EXPECT_EQ(std::string(got, 4), "pong");

    poller.close_connection(served, id);
    ::close(served);
    // The end reaches the peer without the poller waiting again.
    pollfd p{.fd = peer, .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1) << "the peer did not see the close";
    EXPECT_EQ(::read(peer, got, sizeof got), 0);
    ::close(peer);
  }

  Poller poller;
  std::array<Readiness, Poller::kMaxEvents> reports{};
};

TEST_F(PollerRegisteredFiles, ConnectionsInTheTableAndPastItAreServedAndClosed) {
  struct Case {
    std::uint32_t slot;
    bool registered;
  };
  const std::array<Case, 4> cases{{
      {0, true},
      {Poller::kRegisteredFiles - 1, true},
      {Poller::kRegisteredFiles, false},
      {Poller::kRegisteredFiles + 17, false},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE("slot " + std::to_string(c.slot));
    serve_once(Identity{.slot = c.slot, .generation = 1}, c.registered);
  }
}

TEST_F(PollerRegisteredFiles, ASlotClosedIsTakenAgainByANewcomer) {
  for (std::uint32_t generation = 1; generation <= 3; ++generation) {
    SCOPED_TRACE("generation " + std::to_string(generation));
    serve_once(Identity{.slot = 5, .generation = generation}, true);
  }
}

}  // namespace
}  // namespace lirn::io
