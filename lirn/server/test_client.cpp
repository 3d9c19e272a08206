/*
 * Runs requests against an application in memory, through the server's own http1::Connection, and
 * turns the bytes it answers into TestAnswer values. request() builds the text of one request and
 * passes it to send(), which feeds the connection, gathers its output and gives that to
 * parse_answers(). The connection belongs to the client and is never replaced, so what one send()
 * leaves behind, such as a closing connection, is still there for the next.
 */
#include "lirn/test_client.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "lirn/core/ascii.h"
#include "lirn/http1/connection.h"
#include "lirn/server/intake.h"
#include "lirn/server/request_storage.h"
#include "lirn/server/server_config.h"

namespace lirn {
namespace {

constexpr std::string_view kUpgradeNote =
    "TestClient: the WebSocket handshake was answered as listen(ServerSettings) answers it, "
    "and the connection ends there: the route's open, message and close callbacks do not run. "
    "Test the WebSocket itself over a real socket: serve the application with "
    "listen(settings) on port 0 and connect a WebSocket client to bound_port().";

// Splits `bytes` into the answers it holds: status line, header lines, and
// a body of Content-Length bytes (none for 1xx, 204, 304 or an answer to
// HEAD). An unfinished answer at the end is left out.
std::vector<TestAnswer> parse_answers(std::string_view bytes, const std::vector<bool>& to_head) {
  std::vector<TestAnswer> answers;
  while (!bytes.empty()) {
    const std::size_t head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string_view::npos || !bytes.starts_with("HTTP/1.1 ")) break;
    TestAnswer a;
    // Keeps the last header line's own CRLF but not the blank line's, so the search for a line end
    // below succeeds on every line.
    const std::string_view head = bytes.substr(0, head_end + 2);
    const std::size_t line_end = head.find("\r\n");
    const std::string_view status_line = head.substr(0, line_end);
    // In "HTTP/1.1 404 Not Found" the code is the three characters from index 9 and the reason
    // starts at 13, after the space; a line of 13 characters or fewer has an empty reason.
    a.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
    a.reason = std::string(status_line.size() > 13 ? status_line.substr(13) : std::string_view());
    std::size_t length = 0;
    for (std::size_t at = line_end + 2; at < head.size();) {
      const std::size_t end = head.find("\r\n", at);
      const std::string_view line = head.substr(at, end - at);
      const std::size_t colon = line.find(':');
      std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      a.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      if (eq_ignore_case(line.substr(0, colon), "content-length"))
        length = std::strtoul(std::string(value).c_str(), nullptr, 10);
      if (eq_ignore_case(line.substr(0, colon), "connection") &&
          contains_ignore_case(value, "close"))
        a.closes = true;
      at = end + 2;
    }
    const bool interim = a.status >= 100 && a.status < 200;
    // Interim answers are never pushed, so answers.size() is the index of the request being
    // answered. A HEAD answer may carry a Content-Length with no body after it; counting that
    // length would swallow the start of the next answer.
    const bool bodiless = interim || a.status == 204 || a.status == 304 ||
                          (answers.size() < to_head.size() && to_head[answers.size()]);
    const std::size_t body = bodiless ? 0 : length;
    if (bytes.size() < head_end + 4 + body) break;
    a.body = std::string(bytes.substr(head_end + 4, body));
    a.raw = std::string(bytes.substr(0, head_end + 4 + body));
    bytes.remove_prefix(head_end + 4 + body);
    if (a.status == 101) {
      // An upgrade ends HTTP on the connection: the last answer it gets.
      a.closes = true;
      a.note = std::string(kUpgradeNote);
      answers.push_back(std::move(a));
      break;
    }
    // A 100 or 103 is consumed but not returned: the final answer to the same request is still to
    // come, and to_head must stay in step with it.
    if (!interim) answers.push_back(std::move(a));
  }
  return answers;
}

}  // namespace

// The first matching field wins when a name is repeated. The view points into this answer's
// headers, so it must not outlive the answer.
std::optional<std::string_view> TestAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (eq_ignore_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// Member order matters: the pools read user_data.config, and the connection is built from the
// pools, user_data and storage. Being last, it is also destroyed first, while they still exist.
struct TestClient::Impl {
  explicit Impl(Lirn& app)
      : storage(PicoevConfig{}),
        user_data{&app, PicoevConfig{}, &storage},
        request_blocks(static_cast<std::size_t>(user_data.config.max_read)),
        answer_blocks(static_cast<std::size_t>(user_data.config.max_write)),
        connection(request_blocks, answer_blocks, dispatch_request, &user_data,
                   http1::kMaxHeaderLines, &storage.parse) {
    connection.set_refusal_callback(dispatch_refusal);
    connection.set_peer_address("127.0.0.1");
    // Makes upgrade_to_websocket() answer a handshake with its 101 and then close, where it would
    // otherwise need a served loop and start a session.
    storage.rules.without_socket = true;
  }
  RequestStorage storage;
  PicoevUserData user_data;
  io::BufferPool request_blocks;
  io::BufferPool answer_blocks;
  http1::Connection connection;
};

// Impl keeps a pointer to the application, which must outlive the client.
TestClient::TestClient(Lirn& app) : impl_(std::make_unique<Impl>(app)) {
  app.precompute_middleware_prefixes();
}

TestClient::~TestClient() = default;

bool TestClient::closed() const { return impl_->connection.closing(); }

std::vector<TestAnswer> TestClient::send(std::string_view bytes) {
  // Which requests are HEAD, for framing their answers: the method of each
  // request line of the bytes sent (a test sends whole requests).
  std::vector<bool> to_head;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t line = bytes.find("HTTP/1.", at);
    if (line == std::string_view::npos) break;
    const std::size_t start = bytes.rfind('\n', line);
    const std::string_view request_line =
        bytes.substr(start == std::string_view::npos ? 0 : start + 1);
    to_head.push_back(request_line.starts_with("HEAD "));
    at = bytes.find("\r\n\r\n", line);
    if (at == std::string_view::npos) break;
    at += 4;
  }
  std::string output;
  http1::Connection& c = impl_->connection;
  // Each round does one thing, and waiting output is taken before more input is fed, so answers
  // are gathered in order. The limit on rounds ends a test that would otherwise spin.
  for (int round = 0; round < 1'000'000 && !(bytes.empty() && c.pending_output().empty());
       ++round) {
    if (!c.pending_output().empty()) {
      output.append(c.pending_output());
      c.written(c.pending_output().size());
      continue;
    }
    if (const io::Session::FileOutput file = c.output_file(); file.length != 0) {
      // A file range goes as sendfile() would send it.
      const std::size_t was = output.size();
      output.resize(was + file.length);
      const ssize_t n =
          ::pread(file.fd, output.data() + was, file.length, static_cast<off_t>(file.offset));
      output.resize(was + (n > 0 ? static_cast<std::size_t>(n) : 0));
      if (n <= 0) break;  // the file shrank: the connection would close
      c.written(static_cast<std::size_t>(n));
      continue;
    }
    const std::size_t taken = c.feed(bytes);
    // Nothing taken and nothing to write means no further progress; the rest of the input is
    // dropped.
    if (taken == 0) break;
    bytes.remove_prefix(taken);
  }
  return parse_answers(output, to_head);
}

TestAnswer TestClient::request(std::string_view method, std::string_view target,
                               const std::vector<std::string>& headers, std::string_view body) {
  std::string bytes =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
  for (const std::string& line : headers) bytes += line + "\r\n";
  // These methods state a length even for an empty body, as "Content-Length: 0". Lines in
  // `headers` come without their CRLF.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  bytes += "\r\n";
  bytes += body;
  std::vector<TestAnswer> answers = send(bytes);
  // With no complete answer the result is a default TestAnswer; later answers are discarded.
  return answers.empty() ? TestAnswer{} : std::move(answers.front());
}

}  // namespace lirn
