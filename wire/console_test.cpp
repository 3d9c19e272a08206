// The real fixture_server with a console that goes wrong: standard error a
// pipe whose reader has gone or that nobody reads, standard output closed
// or a pipe whose reader has gone. No console write may end the server or
// stall it: every client is answered throughout.

#include <ostream>
#include <string>

#include "wire_support.h"

namespace {

using wire::Conn;
using wire::Console;
using wire::Server;

const std::string kHealthAnswer = wire::routed("200 OK", "", wire::kText, "OK");
constexpr const char* kTooLarge = "HTTP/1.1 431 Request Header Fields Too Large\r\n";

// A request with a hundred header lines: refused with 431, and the server
// prints "Too many headers!" on standard error for it.
std::string too_many_headers() {
  std::string request = "GET /health HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 100; ++i) request += "X-Header-" + std::to_string(i) + ": v\r\n";
  return request + "\r\n";
}

// Sends a request the server refuses (and prints a line for); true when the
// 431 arrived and the server closed.
bool refused_with_a_line(const std::string& request) {
  Conn conn = Conn::open();
  if (!conn.ok() || !conn.send_all(request)) return false;
  bool ended = false;
  const std::string answer = conn.read_to_end(wire::within(wire::kPrompt), ended);
  return ended && answer.starts_with(kTooLarge);
}

void expect_serving(Server& server) {
  Conn conn = Conn::open();
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(conn.exchange("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"), kHealthAnswer);
  EXPECT_TRUE(server.alive()) << "fixture_server " << server.ended_how();
}

struct Setup {
  const char* name;
  Console console;
  friend void PrintTo(const Setup& setup, std::ostream* out) { *out << setup.name; }
};

class BrokenConsole : public ::testing::TestWithParam<Setup> {};

// A console whose reader has gone gives SIGPIPE to a plain write; one that
// is closed may hand its number to a socket. Either way the server starts,
// refuses what it must with its console line dropped, and serves.
TEST_P(BrokenConsole, ServerStartsRefusesAndServes) {
  Server server;
  const std::optional<std::string> error = server.start(GetParam().name, 0, GetParam().console);
  ASSERT_FALSE(error) << *error;
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(refused_with_a_line(too_many_headers())) << "request " << i;
  expect_serving(server);
}

INSTANTIATE_TEST_SUITE_P(Console, BrokenConsole,
                         ::testing::Values(Setup{"stderr_reader_gone", Console::stderr_reader_gone},
                                           Setup{"stdout_reader_gone", Console::stdout_reader_gone},
                                           Setup{"stdout_closed", Console::stdout_closed}),
                         [](const auto& info) { return std::string(info.param.name); });

// A pipe nobody reads fills after 64 KiB (about 3,600 lines): a blocking
// write would then hang the loop and every client with it. Lines that do
// not fit are dropped, and the first line that fits again says how many.
TEST(Console, FullStandardErrorDropsLinesAndSaysSo) {
  Server server;
  const std::optional<std::string> error =
      server.start("stderr_never_read", 0, Console::stderr_never_read);
  ASSERT_FALSE(error) << *error;
  const std::string request = too_many_headers();
  constexpr int kRequests = 4500;  // well past what the pipe holds
  const auto deadline = wire::within(std::chrono::seconds(wire::kSanitized ? 120 : 60));
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_LT(wire::Clock::now(), deadline) << "after " << i << " refused requests";
    ASSERT_TRUE(refused_with_a_line(request)) << "request " << i << " was not answered at once";
  }
  expect_serving(server);

  const std::string held = server.drain_console_pipe();
  EXPECT_GT(held.size(), 32768u) << "the pipe filled up";
  EXPECT_EQ(held.find("dropped"), std::string::npos);
  ASSERT_TRUE(refused_with_a_line(request));
  const std::string after = server.drain_console_pipe();
  const std::string prefix = "[lirn] ";
  const std::size_t count_end = after.find(" console lines dropped\n");
  ASSERT_TRUE(after.starts_with(prefix) && count_end != std::string::npos)
      << wire::printable(after);
  const long dropped = std::stol(after.substr(prefix.size(), count_end - prefix.size()));
  const long written = static_cast<long>(held.size() / std::string("Too many headers!\n").size());
  EXPECT_EQ(dropped + written, kRequests) << "every line was written or counted";
  EXPECT_EQ(after.substr(count_end), " console lines dropped\nToo many headers!\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (!wire::init(argc, argv)) return 2;
  return wire::finish(RUN_ALL_TESTS());
}
