// The heads every answer carries besides the application's own: the
// status line's reason phrase, the Keep-Alive line and the Date line, and
// no Content-Type where there is no content. listen(ServerSettings) writes
// what a service's clients expect; listen(":port") (served here through
// listen_picoev_with_config(), which it calls) keeps its fixed bytes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lirn/lirn.h"
#include "lirn/server/response_writer.h"
#include "lirn/server/status_phrases.h"
#include "served_support.h"

namespace lirn {
namespace {

using namespace served_support;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// --- a loopback client ---------------------------------------------------

// One answer's bytes: its head and as many body bytes as its Content-Length
// says; none without one, and none for a 204, a 304 or an answer to HEAD
// (`to_head`), whatever length they announce. Empty when the connection
// ends or 5 s pass first.
std::string read_answer(int fd, std::string& pending, bool to_head = false) {
  char buffer[4096];
  while (true) {
    // Looks at what is already held before reading more, as an earlier recv() may have brought the
    // start of this answer.
    const std::size_t head_end = pending.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      const std::size_t at = pending.find("\r\nContent-Length: ");
      // "HTTP/1.1" fills indexes 0 to 7, so the five characters from index 8 are the status code
      // between its two spaces.
      const bool bodiless =
          to_head || pending.compare(8, 5, " 204 ") == 0 || pending.compare(8, 5, " 304 ") == 0;
      // The bound head_end keeps a Content-Length that appears in a body or a later answer from
      // being taken for this one's. 18 is the length of the searched text, line break included,
      // and stoul() stops at the line's end.
      if (!bodiless && at != std::string::npos && at < head_end)
        length = std::stoul(pending.substr(at + 18));
      // The answer is complete once the head, its four-byte end and the body are all held: with
      // the blank line found at 100 and a length of 2, that takes 106 bytes. Until then the loop
      // reads on.
      if (pending.find("\r\n\r\n") + 4 + length <= pending.size()) {
        const std::string answer = pending.substr(0, head_end + 4 + length);
        // Only this answer's bytes go; what follows them is the start of the next one and stays
        // for the next call.
        pending.erase(0, answer.size());
        return answer;
      }
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // A closed connection (0) and a failed or timed-out recv() (-1) look the same to the caller.
    if (n <= 0) return "";
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

// The answers to `requests`, sent on one connection one after another.
std::vector<std::string> exchange(int port, const std::vector<std::string>& requests) {
  std::vector<std::string> answers;
  const int fd = connect_to(port);
  if (fd < 0) return answers;
  std::string pending;
  for (const std::string& request : requests) {
    // MSG_NOSIGNAL turns a send on a broken connection into an error return; without it SIGPIPE
    // would end the whole test program. A failed or short send ends the loop, so the caller gets
    // fewer answers than requests.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      break;
    // One request is under way at a time. An answer that never came is added as an empty string,
    // so the number of answers alone does not prove that they all arrived.
    answers.push_back(read_answer(fd, pending, request.starts_with("HEAD ")));
  }
  ::close(fd);
  return answers;
}

// Gives an empty string both when no connection was made and when no answer came.
std::string exchange_one(int port, const std::string& request) {
  const std::vector<std::string> answers = exchange(port, {request});
  return answers.empty() ? "" : answers[0];
}

// The target is written as it is given, so "*" with OPTIONS makes the request about the server as
// a whole.
std::string get(const std::string& target, const std::string& method = "GET") {
  return method + " " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// Seconds from an IMF-fixdate to now; a large figure when it is not one.
std::int64_t seconds_off(const std::string& date) {
  tm parts{};
  const char* end = ::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  // 29 is the length of "Sun, 06 Nov 1994 08:49:37 GMT". An empty string, as from an answer
  // without the line, fails here too, and the large figure then exceeds any tolerance the tests
  // allow.
  if (date.size() != 29 || end == nullptr || *end != '\0') return 1'000'000;
  // strptime takes "%d" of one digit too; IMF-fixdate has two, and its own
  // day name and spacing.
  char again[64];
  ::strftime(again, sizeof again, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  if (date != again) return 1'000'000;
  // timegm() takes the parts as UTC; mktime() would shift them by the local time zone. The
  // absolute value counts a date ahead of now like one behind it.
  return std::llabs(static_cast<std::int64_t>(::time(nullptr)) - ::timegm(&parts));
}

// --- an application served on a free port --------------------------------

void add_routes(Lirn& app) {
  // The code in the path becomes the status, so this one route can ask for any reason phrase.
  app.get("/status/:code", [](Context& ctx) {
    ctx.status(std::stoi(std::string(ctx.params.value_or("code", "0"))));
    return ctx.text("s");
  });
  app.delete_("/items/:id", [](Context& ctx) { return ctx.no_content(); });
  app.get("/typed-empty", [](Context& ctx) {
    ctx.headers.set("Content-Type", "application/json");
    return ctx.no_content();
  });
  // The status is set on the context alone and the Response is a default one; the tests still
  // expect 304 on the wire.
  app.get("/unchanged", [](Context& ctx) {
    ctx.status(304);
    return Response{};
  });
  // The return type has to be written out: a lambda that only throws would be deduced to return
  // void instead of a Response.
  app.get("/throws", [](Context&) -> Response { throw std::runtime_error("on purpose"); });
}

// Serves an application on a thread of its own for as long as the object lives. Routes are added
// before that thread starts, the constructor ends once the port has been looked up, and the
// destructor stops the server and waits for the thread.
class Served {
 public:
  // listen(settings), on 127.0.0.1 and a free port.
  explicit Served(ServerSettings settings) {
    add_routes(app_);
    settings.host = "127.0.0.1";
    settings.port = 0;
    // The lambda holds its own copy of the settings, because the constructor's parameter is gone
    // while the thread still serves.
    start([this, settings] { app_.listen(lirn::served_support::on_build_backend(settings)); });
  }
  // listen(":port"), through listen_picoev_with_config() on a free port.
  Served() {
    add_routes(app_);
    PicoevConfig config;
    config.host = "127.0.0.1";
    config.family = AddressFamily::ipv4;
    config.port = 0;
    start([this, config] { app_.listen_picoev_with_config(config); });
  }
  // The server thread holds this object's address, so the object must stay where it is; deleting
  // the copy operations leaves it without moves as well.
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;
  ~Served() {
    // stop() has to come before join(), which waits for serve() to return. A std::thread destroyed
    // without being joined would end the program.
    app_.stop();
    server_.join();
  }
  int port() const { return port_; }

 private:
  void start(std::function<void()> serve) {
    server_ = std::thread([this, serve] {
      serve();
      // Set when serving ends, be it through stop() or because listening ended early. start()
      // hands its address to the port lookup along with the application.
      returned_ = true;
    });
    port_ = bound_port_of(app_, &returned_);
  }

  Lirn app_;
  std::thread server_;
  // Atomic because the server thread writes it while the constructing thread may be reading it.
  std::atomic<bool> returned_{false};
  int port_ = 0;
};

// The defaults, which tests adjust field by field. The 204 test counts on the default idle
// time-out of 120 s, so a changed default shows there.
ServerSettings service_settings() { return ServerSettings{}; }

// --- reason phrases --------------------------------------------------------

TEST(ServedReasonPhrases, TheRegistryUnderSettingsTheFixedTableUnderPort) {
  // Both servers get the same requests in the same order, so answer i belongs to cases[i]. Under
  // settings, a code without a phrase of its own takes its class's: 299 gives "Success" and 499
  // "Client Error", while 600 lies outside the classes and gives "Unknown".
  struct Case {
    int code;
    const char* service;  // listen(settings): the registry's, or the class's
    const char* fixed;    // listen(":port"): its table's, or "Unknown"
  };
  const Case cases[] = {
      {200, "OK", "OK"},
      {201, "Created", "Created"},
      {202, "Accepted", "Unknown"},
      {203, "Non-Authoritative Information", "Unknown"},
      {204, "No Content", "No Content"},
      {206, "Partial Content", "Unknown"},
      {207, "Multi-Status", "Unknown"},
      {226, "IM Used", "Unknown"},
      {299, "Success", "Unknown"},
      {303, "See Other", "Unknown"},
      {304, "Not Modified", "Not Modified"},
      {306, "Redirection", "Unknown"},  // reserved, unused
      {307, "Temporary Redirect", "Unknown"},
      {308, "Permanent Redirect", "Unknown"},
      {404, "Not Found", "Not Found"},
      {409, "Conflict", "Unknown"},
      {410, "Gone", "Unknown"},
      {413, "Content Too Large", "Unknown"},
      {415, "Unsupported Media Type", "Unknown"},
      {418, "Client Error", "Unknown"},  // reserved, unused
      {421, "Misdirected Request", "Unknown"},
      {422, "Unprocessable Content", "Unknown"},
      {425, "Too Early", "Unknown"},
      {426, "Upgrade Required", "Unknown"},
      {428, "Precondition Required", "Unknown"},
      {429, "Too Many Requests", "Unknown"},
      {431, "Request Header Fields Too Large", "Unknown"},
      {451, "Unavailable For Legal Reasons", "Unknown"},
      {499, "Client Error", "Unknown"},
      {503, "Service Unavailable", "Service Unavailable"},
      {504, "Gateway Timeout", "Unknown"},
      {508, "Loop Detected", "Unknown"},
      {511, "Network Authentication Required", "Unknown"},
      {599, "Server Error", "Unknown"},
      {600, "Unknown", "Unknown"},
      {999, "Unknown", "Unknown"},
  };
  const Served service(service_settings());
  const Served fixed;
  ASSERT_GT(service.port(), 0);
  ASSERT_GT(fixed.port(), 0);
  std::vector<std::string> requests;
  for (const Case& c : cases) requests.push_back(get("/status/" + std::to_string(c.code)));
  const std::vector<std::string> from_service = exchange(service.port(), requests);
  const std::vector<std::string> from_fixed = exchange(fixed.port(), requests);
  // exchange() may return early with fewer answers, so the sizes are checked before the loop
  // indexes both lists.
  ASSERT_EQ(from_service.size(), std::size(cases));
  ASSERT_EQ(from_fixed.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string code = std::to_string(cases[i].code);
    // The line break at the end of the expected text pins the whole phrase: a longer one with the
    // same beginning would not pass.
    EXPECT_TRUE(from_service[i].starts_with("HTTP/1.1 " + code + " " + cases[i].service + "\r\n"))
        << from_service[i];
    EXPECT_TRUE(from_fixed[i].starts_with("HTTP/1.1 " + code + " " + cases[i].fixed + "\r\n"))
        << from_fixed[i];
  }
}

// Asks the lookup directly instead of a server. 104 has no phrase of its own here and takes its
// class's; -404 belongs to no class, whatever its digits.
TEST(ReasonPhrases, InterimCodesHaveTheirsThoughTheyAreNoAnswer) {
  EXPECT_EQ(registered_status_text(100), "Continue");
  EXPECT_EQ(registered_status_text(103), "Early Hints");
  EXPECT_EQ(registered_status_text(104), "Informational");
  EXPECT_EQ(registered_status_text(-404), "Unknown");
}

// --- Keep-Alive --------------------------------------------------------------

TEST(ServedKeepAliveLine, AnnouncesTheIdleTimeOutTheLoopEnforces) {
  ServerSettings settings = service_settings();
  // One second keeps the wait below short and differs from the default, so the announced figure
  // must come from this setting.
  settings.idle_timeout_secs = 1;
  const Served service(settings);
  const Served fixed;
  const std::string kept = exchange_one(service.port(), get("/status/200"));
  EXPECT_NE(kept.find("\r\nConnection: keep-alive\r\nKeep-Alive: timeout=1\r\n"), std::string::npos)
      << kept;
  EXPECT_EQ(kept.find("max="), std::string::npos) << kept;
  EXPECT_NE(exchange_one(fixed.port(), get("/status/200"))
                .find("\r\nConnection: keep-alive\r\nKeep-Alive: timeout=30, max=10000\r\n"),
            std::string::npos);

  // The time-out announced is the one a kept connection meets: idle, it is
  // closed about a second later.
  const int fd = connect_to(service.port());
  ASSERT_GE(fd, 0);
  const std::string request = get("/status/200");
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string pending;
  // The whole answer is read first, so that the next recv() can meet only the end of the
  // connection.
  ASSERT_FALSE(read_answer(fd, pending).empty());
  const auto answered = Clock::now();
  char c;
  // recv() returns 0 only for an orderly close; the client's own time-out would give -1 and fail
  // the check.
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // the server closed it (the client waits 5 s at most)
  // 4 s leaves a slow machine room beyond the 1 s time-out but stays below the client's own 5 s.
  EXPECT_LT(Clock::now() - answered, 4s);
  ::close(fd);
}

TEST(ServedKeepAliveLine, TheLastAnswerOfAClosingConnectionSaysClose) {
  const Served service(service_settings());
  // The request itself asks for the close, so this first answer is also the connection's last.
  const std::string answer = exchange_one(
      service.port(), "GET /status/200 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("Keep-Alive"), std::string::npos) << answer;
}

// --- Date ----------------------------------------------------------------------

// One request of every way an answer is written: by a route, by the
// writer's own 404 (no not-found handler), for "OPTIONS *", for a HEAD
// request, for a handler that threw (500), a 204 and a 304.
const std::vector<std::string>& every_kind_of_answer() {
  // Built on the first call and kept, so the returned reference stays valid and answers can be
  // matched to requests by index.
  static const std::vector<std::string> requests = {
      get("/status/200"),        get("/status/201"),         get("/nothing"),
      get("*", "OPTIONS"),       get("/status/200", "HEAD"), get("/throws"),
      get("/items/7", "DELETE"), get("/unchanged")};
  return requests;
}

TEST(ServedDateHeader, EveryAnswerUnderSettingsCarriesTheTimeRightAfterItsStatusLine) {
  const Served service(service_settings());
  const std::vector<std::string> answers = exchange(service.port(), every_kind_of_answer());
  ASSERT_EQ(answers.size(), every_kind_of_answer().size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const std::string& answer = answers[i];
    SCOPED_TRACE(every_kind_of_answer()[i]);
    const std::size_t line_end = answer.find("\r\n");
    ASSERT_NE(line_end, std::string::npos) << answer;
    // The first line break ends the status line, and the eight characters from there are that
    // break and the field's name. This fixes the position, and the count below rules out a second
    // line.
    EXPECT_EQ(answer.compare(line_end, 8, "\r\nDate: "), 0) << answer;
    EXPECT_EQ(count_of(answer, "\r\nDate: "), 1u) << answer;
    // Two seconds allow for the clock moving on between the writing of the answer and this check.
    EXPECT_LE(seconds_off(field(answer, "Date")), 2) << answer;
  }
}

TEST(ServedDateHeader, EachLoopOfSeveralThreadsKeepsItsOwn) {
  ServerSettings settings = service_settings();
  settings.threads = 3;
  const Served service(settings);
  std::vector<std::thread> clients;
  std::atomic<int> dated{0};
  for (int t = 0; t < 4; ++t) {
    // Each exchange() opens a new connection, so the loops have 32 of them to share. The clients
    // capture locals by reference, which holds because they are joined before the test ends.
    clients.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        for (const std::string& answer :
             exchange(service.port(), {get("/status/200"), get("/nothing"), get("/status/429")})) {
          // A missing or malformed date is a million seconds off and is not counted, and a failed
          // exchange yields fewer answers; both leave the total short.
          if (seconds_off(field(answer, "Date")) <= 2) dated.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& c : clients) c.join();
  // 4 clients, 8 rounds and 3 answers a round make 96.
  EXPECT_EQ(dated.load(), 4 * 8 * 3);
}

TEST(ServedDateHeader, NoneWhenTurnedOffNorUnderPort) {
  ServerSettings settings = service_settings();
  settings.date_header = false;
  const Served service(settings);
  const Served fixed;
  for (const Served* served : {&service, &fixed}) {
    const std::vector<std::string> answers = exchange(served->port(), every_kind_of_answer());
    ASSERT_EQ(answers.size(), every_kind_of_answer().size());
    for (const std::string& answer : answers) {
      // Without this check an empty answer would pass the search for "Date:" below.
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer;
      EXPECT_EQ(answer.find("Date:"), std::string::npos) << answer;
    }
  }
}

// --- no content, no type ---------------------------------------------------------

TEST(ServedNoContent, NoContentTypeUnderSettingsTheFixedBytesUnderPort) {
  const Served service(service_settings());
  const Served fixed;
  const std::string from_service = exchange_one(service.port(), get("/items/7", "DELETE"));
  // The date varies from run to run, so it is taken from the answer itself and put into the
  // expected text; everything else is compared byte for byte.
  const std::string date = field(from_service, "Date");
  EXPECT_EQ(from_service, "HTTP/1.1 204 No Content\r\nDate: " + date +
                              "\r\nConnection: keep-alive\r\nKeep-Alive: timeout=120\r\n\r\n");
  EXPECT_EQ(exchange_one(fixed.port(), get("/items/7", "DELETE")),
            "HTTP/1.1 204 No Content\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: keep-alive\r\nKeep-Alive: timeout=30, max=10000\r\n\r\n");

  // A 304 stands for content it does not carry: no made-up type either;
  // a type the handler sets itself is written.
  const std::string unchanged = exchange_one(service.port(), get("/unchanged"));
  EXPECT_TRUE(unchanged.starts_with("HTTP/1.1 304 Not Modified\r\n")) << unchanged;
  EXPECT_EQ(unchanged.find("Content-Type"), std::string::npos) << unchanged;
  EXPECT_EQ(field(exchange_one(service.port(), get("/typed-empty")), "Content-Type"),
            "application/json");
  EXPECT_EQ(field(exchange_one(fixed.port(), get("/unchanged")), "Content-Type"),
            "text/plain; charset=utf-8");
}

TEST(NoContent, TheResponseHasNoContentType) {
  Context ctx;
  const Response resp = ctx.no_content();
  EXPECT_EQ(ctx.status_code, 204);
  EXPECT_FALSE(resp.header.get("Content-Type").has_value());
  EXPECT_TRUE(resp.body.empty());
  // The other builders keep theirs.
  EXPECT_EQ(ctx.text("x").header.get("Content-Type"), "text/plain; charset=utf-8");
}

// --- the writer's bytes, with a clock of the test's --------------------------------

std::int64_t fixed_wall() { return 784111777'250; }  // Sun, 06 Nov 1994 08:49:37.250

// Calls the writer without a server, so that the clock is fixed and the order of the lines can be
// compared in full.
TEST(ServiceHeads, TheWriterPutsDateFirstAndTheRegistryPhrase) {
  HttpRules rules;
  rules.service = true;
  rules.idle_timeout_secs = 45;
  rules.date = true;
  // The clock counts milliseconds: 784111777'250 is 784111777 s and 250 ms. The line shows
  // 08:49:37, with the fraction dropped.
  DateLine date(fixed_wall);
  // Takes the address of date, which is declared before it and therefore outlives it.
  const KeepAliveLines lines(rules, &date);
  Context ctx;
  ctx.status(429);
  ctx.headers.set("Retry-After", "3");
  std::vector<char> region(4096);
  http1::ResponseBuffer res(region.data(), region.size());
  // The flag says whether the connection is kept: true writes keep-alive and the time-out, false
  // below writes "Connection: close" and no Keep-Alive line.
  send_picoev_response(res, ctx, ctx.json("{}"), true, lines);
  EXPECT_EQ(res.pending_copy(),
            "HTTP/1.1 429 Too Many Requests\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Retry-After: 3\r\nContent-Type: application/json; charset=utf-8\r\n"
            "Connection: keep-alive\r\nKeep-Alive: timeout=45\r\nContent-Length: 2\r\n\r\n{}");

  // Without Date: the same but that line.
  const KeepAliveLines undated(rules, nullptr);
  // Starts over in the same region, which is possible because the first answer has already been
  // compared.
  http1::ResponseBuffer again(region.data(), region.size());
  send_picoev_response(again, ctx, ctx.json("{}"), false, undated);
  EXPECT_EQ(again.pending_copy(),
            "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 3\r\n"
            "Content-Type: application/json; charset=utf-8\r\nConnection: close\r\n"
            "Content-Length: 2\r\n\r\n{}");
}

TEST(ServiceHeads, AHandlersDateLineGoesOnlyWhenTheLoopWritesNone) {
  HttpRules rules;
  rules.service = true;
  rules.idle_timeout_secs = 120;
  rules.date = true;
  DateLine date(fixed_wall);
  Context ctx;
  ctx.headers.set("date", "Thu, 01 Jan 1970 00:00:00 GMT");
  // Each call has a region of its own that ends with the call, so the bytes are returned as a
  // copy.
  const auto written = [&](const KeepAliveLines& lines) {
    std::vector<char> region(4096);
    http1::ResponseBuffer res(region.data(), region.size());
    send_picoev_response(res, ctx, ctx.text("x"), false, lines);
    return res.pending_copy();
  };
  const std::string dated = written(KeepAliveLines(rules, &date));
  // "ate: " matches both "Date: " and the handler's "date: ", so a count of 1 proves that just one
  // of them was written.
  EXPECT_EQ(count_of(dated, "ate: "), 1u) << dated;
  EXPECT_NE(dated.find("\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"), std::string::npos) << dated;
  // Date turned off, or listen(":port"): the handler's line is written.
  for (const std::string& undated :
       {written(KeepAliveLines(rules, nullptr)), written(KeepAliveLines(PicoevConfig{}))}) {
    EXPECT_EQ(count_of(undated, "ate: "), 1u) << undated;
    EXPECT_NE(undated.find("\r\ndate: Thu, 01 Jan 1970 00:00:00 GMT\r\n"), std::string::npos)
        << undated;
  }
}

// The fixed 500 has its own writer, which takes no context: its head is the status line, the Date
// line where there is one, and a length of 0.
TEST(ServiceHeads, TheFixed500CarriesDateUnderSettingsOnly) {
  HttpRules rules;
  rules.service = true;
  rules.idle_timeout_secs = 120;
  rules.date = true;
  DateLine date(fixed_wall);
  std::vector<char> region(4096);
  http1::ResponseBuffer dated(region.data(), region.size());
  write_fixed_500(dated, KeepAliveLines(rules, &date));
  dated.send();
  EXPECT_EQ(dated.pending_copy(),
            "HTTP/1.1 500 Internal Server Error\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Content-Length: 0\r\n\r\n");
  http1::ResponseBuffer fixed(region.data(), region.size());
  // Lines made from a PicoevConfig carry no date, which stands for listen(":port") here.
  write_fixed_500(fixed, KeepAliveLines(PicoevConfig{}));
  fixed.send();
  EXPECT_EQ(fixed.pending_copy(),
            "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace lirn
