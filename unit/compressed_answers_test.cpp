// Compressed answers as a client meets them: listen(ServerSettings) with
// compression on gzip-codes what the client accepts, with Vary on every
// answer that could have been; listen(":port") and the default settings
// never compress.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gzip_support.h"
#include "lirn/lirn.h"
#include "served_support.h"

namespace lirn {
namespace {

using gzip_support::gunzip;
using gzip_support::json_of;

using namespace served_support;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// --- a loopback client ---------------------------------------------------

struct Answer {
  std::string head;  // through the blank line
  std::string body;
};

// One answer: its head and the body bytes its Content-Length announces
// (none for HEAD, 204 and 304). An empty head when the connection ends or
// 5 s pass first.
Answer read_answer(int fd, std::string& pending, bool to_head) {
  char buffer[16384];
  while (true) {
    const std::size_t head_end = pending.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      const std::size_t at = pending.find("\r\nContent-Length: ");
      const bool bodiless =
          to_head || pending.compare(8, 5, " 204 ") == 0 || pending.compare(8, 5, " 304 ") == 0;
      if (!bodiless && at != std::string::npos && at < head_end)
        length = std::stoul(pending.substr(at + 18));
      if (head_end + 4 + length <= pending.size()) {
        Answer answer{pending.substr(0, head_end + 4), pending.substr(head_end + 4, length)};
        pending.erase(0, head_end + 4 + length);
        return answer;
      }
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return {};
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

// The answers to `requests`, sent on one connection one after another.
std::vector<Answer> exchange(int port, const std::vector<std::string>& requests) {
  std::vector<Answer> answers;
  const int fd = connect_to(port);
  if (fd < 0) return answers;
  std::string pending;
  for (const std::string& request : requests) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      break;
    answers.push_back(read_answer(fd, pending, request.starts_with("HEAD ")));
  }
  ::close(fd);
  return answers;
}

Answer exchange_one(int port, const std::string& request) {
  std::vector<Answer> answers = exchange(port, {request});
  return answers.empty() ? Answer{} : answers[0];
}

std::string request(const std::string& target, const std::string& accept_encoding = "gzip",
                    const std::string& method = "GET") {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: t\r\n";
  if (!accept_encoding.empty()) text += "Accept-Encoding: " + accept_encoding + "\r\n";
  return text + "\r\n";
}

// --- an application served on a free port --------------------------------

const std::string kJson = json_of(20000);
const std::string kLargeJson = json_of(200000);  // moved into the answer, not copied
const std::string kSmall = json_of(200);
const std::string kText = std::string(4000, 'a') + "text";
const std::string kNoise = [] {
  std::mt19937 generator(3);
  std::string text(6000, '\0');
  for (char& c : text) c = static_cast<char>(generator());
  return text;
}();

// A directory of files for static_files(), made once and removed at exit.
class FileTree {
 public:
  FileTree() {
    char name[] = "/tmp/lirn-coded-files-XXXXXX";
    if (::mkdtemp(name) == nullptr) return;
    root_ = name;
    write("page.css", kText);                     // coded when asked
    write("tiny.css", kSmall);                    // below compress_min_bytes
    write("noise.txt", kNoise);                   // not shorter once coded
    write("pic.png", kText);                      // a type not coded
    write("large.js", std::string(200000, 'j'));  // sent with sendfile, never coded
  }
  ~FileTree() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  FileTree(const FileTree&) = delete;
  FileTree& operator=(const FileTree&) = delete;
  std::string root() const { return root_.string(); }

 private:
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream out(root_ / name, std::ios::binary);
    out << bytes;
  }
  std::filesystem::path root_;
};

const FileTree& file_tree() {
  static const FileTree tree;
  return tree;
}

void add_routes(Lirn& app) {
  app.static_files("/files", file_tree().root());
  // A handler that gives HEAD the length alone, as static files once did.
  app.get("/announced", [](Context& ctx) {
    if (ctx.request.method_name != "HEAD") return ctx.text(kText);
    Response answer = ctx.text("");
    answer.announced_length = static_cast<std::int64_t>(kText.size());
    return answer;
  });
  app.get("/json", [](Context& ctx) { return ctx.json(kJson); });
  app.get("/large", [](Context& ctx) { return ctx.json(std::string(kLargeJson)); });
  app.get("/small", [](Context& ctx) { return ctx.json(kSmall); });
  app.get("/noise", [](Context& ctx) { return ctx.text(kNoise); });
  app.get("/typed/:type", [](Context& ctx) {
    std::string type(ctx.params.value_or("type", ""));
    std::replace(type.begin(), type.end(), '_', '/');
    ctx.headers.set("Content-Type", type);
    return ctx.text(kText);
  });
  app.get("/status/:code", [](Context& ctx) {
    ctx.status(std::stoi(std::string(ctx.params.value_or("code", "0"))));
    return ctx.text(kText);
  });
  app.get("/own-coding", [](Context& ctx) {
    ctx.headers.set("Content-Encoding", "br");
    return ctx.text(kText);
  });
  app.get("/no-transform", [](Context& ctx) {
    ctx.headers.set("Cache-Control", "public, No-Transform, max-age=60");
    return ctx.text(kText);
  });
  app.get("/cached", [](Context& ctx) {
    ctx.headers.set("Cache-Control", "max-age=60");
    return ctx.text(kText);
  });
  app.get("/etag", [](Context& ctx) {
    ctx.headers.set("ETag", "\"v1\"");
    return ctx.text(kText);
  });
  app.get("/weak-etag", [](Context& ctx) {
    ctx.headers.set("ETag", "W/\"v1\"");
    return ctx.text(kText);
  });
  app.get("/noise-etag", [](Context& ctx) {
    ctx.headers.set("ETag", "\"v1\"");
    return ctx.text(kNoise);
  });
  app.get("/own-vary", [](Context& ctx) {
    ctx.headers.set("Vary", "Origin, accept-encoding");
    return ctx.text(kText);
  });
  app.get("/vary-origin", [](Context& ctx) {
    ctx.headers.set("Vary", "Origin");
    return ctx.text(kText);
  });
}

class Served {
 public:
  // listen(settings), on 127.0.0.1 and a free port.
  explicit Served(ServerSettings settings) {
    add_routes(app_);
    settings.host = "127.0.0.1";
    settings.port = 0;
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
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;
  ~Served() {
    app_.stop();
    server_.join();
  }
  int port() const { return port_; }

 private:
  void start(std::function<void()> serve) {
    server_ = std::thread([this, serve] {
      serve();
      returned_ = true;
    });
    port_ = bound_port_of(app_, &returned_);
  }

  Lirn app_;
  std::thread server_;
  std::atomic<bool> returned_{false};
  int port_ = 0;
};

ServerSettings compressing() {
  ServerSettings settings;
  settings.compression = true;
  settings.drain_grace_ms = 0;
  return settings;
}

// --- what is compressed ------------------------------------------------------

enum class Coded { gzip, identity };

TEST(CompressedAnswers, WhatIsCompressedAndWhatCarriesVary) {
  struct Case {
    std::string request;
    Coded coded;
    bool vary;
    const std::string* body;  // the content as the handler made it
  };
  const Case cases[] = {
      {request("/json"), Coded::gzip, true, &kJson},
      {request("/large"), Coded::gzip, true, &kLargeJson},
      {request("/json", "br, GZIP;q=0.8"), Coded::gzip, true, &kJson},
      {request("/json", "x-gzip"), Coded::gzip, true, &kJson},
      {request("/json", "*"), Coded::gzip, true, &kJson},
      // The client does not take gzip: the same Vary, the bytes as they are.
      {request("/json", ""), Coded::identity, true, &kJson},
      {request("/json", "gzip;q=0"), Coded::identity, true, &kJson},
      {request("/json", "br"), Coded::identity, true, &kJson},
      {request("/json", "gzip;q=0.5, identity"), Coded::identity, true, &kJson},
      // HEAD: the heads a GET gets, coding and coded length included.
      {request("/json", "gzip", "HEAD"), Coded::gzip, true, &kJson},
      // Below compress_min_bytes, or of a type not compressed: no Vary, as
      // no Accept-Encoding would have changed them.
      {request("/small"), Coded::identity, false, &kSmall},
      {request("/typed/image_png"), Coded::identity, false, &kText},
      {request("/typed/application_octet-stream"), Coded::identity, false, &kText},
      {request("/typed/text_html;charset=utf-8"), Coded::gzip, true, &kText},
      {request("/typed/application_problem+json"), Coded::gzip, true, &kText},
      {request("/typed/image_svg+xml"), Coded::gzip, true, &kText},
      // Coded by the handler, or no transform allowed: left alone.
      {request("/own-coding"), Coded::identity, false, &kText},
      {request("/no-transform"), Coded::identity, false, &kText},
      {request("/cached"), Coded::gzip, true, &kText},
      // gzip would not make it shorter: as it is, but with Vary.
      {request("/noise"), Coded::identity, true, &kNoise},
      // No content, or a range of the identity bytes.
      {request("/status/206"), Coded::identity, false, &kText},
      {request("/status/404"), Coded::gzip, true, &kText},
      {request("/status/500"), Coded::gzip, true, &kText},
  };
  Served served(compressing());
  ASSERT_GT(served.port(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const Answer answer = exchange_one(served.port(), c.request);
    ASSERT_FALSE(answer.head.empty());
    const bool head = c.request.starts_with("HEAD ");
    EXPECT_EQ(count_of(answer.head, "\r\nVary: "), c.vary ? 1u : 0u) << answer.head;
    if (c.vary) {
      EXPECT_NE(answer.head.find("\r\nVary: Accept-Encoding\r\n"), std::string::npos);
    }
    if (c.coded == Coded::gzip) {
      EXPECT_EQ(field(answer.head, "Content-Encoding"), "gzip") << answer.head;
      if (head) {
        EXPECT_EQ(answer.body, "");
        EXPECT_LT(std::stoul(field(answer.head, "Content-Length")), c.body->size());
      } else {
        EXPECT_EQ(field(answer.head, "Content-Length"), std::to_string(answer.body.size()));
        EXPECT_LT(answer.body.size(), c.body->size());
        EXPECT_EQ(gunzip(answer.body), *c.body);
      }
    } else {
      // Only the handler's own coding, where it set one.
      const bool own = c.request.find("/own-coding") != std::string::npos;
      EXPECT_EQ(field(answer.head, "Content-Encoding"), own ? "br" : "") << answer.head;
      EXPECT_EQ(field(answer.head, "Content-Length"), std::to_string(c.body->size()));
      if (!head) {
        EXPECT_EQ(answer.body, *c.body);
      }
    }
  }
}

TEST(CompressedAnswers, NoCodingAndNoLengthWhereThereIsNoContent) {
  Served served(compressing());
  ASSERT_GT(served.port(), 0);
  for (const char* target : {"/status/204", "/status/304"}) {
    SCOPED_TRACE(target);
    const Answer answer = exchange_one(served.port(), request(target));
    ASSERT_FALSE(answer.head.empty());
    EXPECT_EQ(answer.head.find("Content-Encoding"), std::string::npos) << answer.head;
    EXPECT_EQ(answer.head.find("Vary"), std::string::npos) << answer.head;
  }
}

TEST(CompressedAnswers, StrongETagGoesWeakOnlyWhenTheBodyIsCoded) {
  struct Case {
    std::string request;
    const char* etag;
  };
  const Case cases[] = {
      {request("/etag"), "W/\"v1\""},
      {request("/etag", ""), "\"v1\""},
      {request("/etag", "gzip", "HEAD"), "W/\"v1\""},  // as its GET
      {request("/weak-etag"), "W/\"v1\""},
      {request("/noise-etag"), "\"v1\""},  // not coded, as gzip would not be shorter
  };
  Served served(compressing());
  ASSERT_GT(served.port(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const Answer answer = exchange_one(served.port(), c.request);
    EXPECT_EQ(field(answer.head, "ETag"), c.etag) << answer.head;
    EXPECT_EQ(count_of(answer.head, "ETag"), 1u);
  }
}

// A 304 carries the Vary and ETag its 200 has (RFC 9110, section 15.4.5),
// and its ETag, sent back in If-None-Match, matches again: the 200 of a
// coded file has a weak tag and Vary, the 304 for it the same.
TEST(CompressedAnswers, ANotModifiedFileKeepsTheVaryAndETagOfItsGet) {
  struct Case {
    std::string target;
    std::string accept_encoding;
    bool coded;  // the 200 is gzip-coded
    bool vary;
  };
  const Case cases[] = {
      {"/files/page.css", "gzip", true, true},
      {"/files/page.css", "", false, true},
      {"/files/page.css", "gzip;q=0", false, true},
      {"/files/tiny.css", "gzip", false, false},  // below compress_min_bytes
      {"/files/pic.png", "gzip", false, false},   // a type not coded
      {"/files/large.js", "gzip", false, false},  // sent with sendfile, never coded
  };
  Served served(compressing());
  ASSERT_GT(served.port(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " with Accept-Encoding \"" + c.accept_encoding + "\"");
    const Answer whole = exchange_one(served.port(), request(c.target, c.accept_encoding));
    ASSERT_TRUE(whole.head.starts_with("HTTP/1.1 200 ")) << whole.head;
    EXPECT_EQ(field(whole.head, "Content-Encoding"), c.coded ? "gzip" : "");
    const std::string etag = field(whole.head, "ETag");
    ASSERT_FALSE(etag.empty());
    EXPECT_EQ(etag.starts_with("W/"), c.coded);
    EXPECT_EQ(field(whole.head, "Vary"), c.vary ? "Accept-Encoding" : "");
    std::string conditional = request(c.target, c.accept_encoding);
    conditional.insert(conditional.size() - 2, "If-None-Match: " + etag + "\r\n");
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method);
      std::string text = conditional;
      if (std::string_view(method) == "HEAD") text.replace(0, 3, "HEAD");
      const Answer not_modified = exchange_one(served.port(), text);
      ASSERT_TRUE(not_modified.head.starts_with("HTTP/1.1 304 ")) << not_modified.head;
      EXPECT_EQ(field(not_modified.head, "ETag"), etag);
      EXPECT_EQ(field(not_modified.head, "Vary"), field(whole.head, "Vary"));
      EXPECT_EQ(field(not_modified.head, "Content-Encoding"), "");
      // A 304 announces only the length its 200 has (RFC 9110, section
      // 8.6): the identity size, or none when the 200's is the coded one.
      EXPECT_EQ(field(not_modified.head, "Content-Length"),
                c.coded ? "" : field(whole.head, "Content-Length"));
    }
  }
}

// A file's 200 and the 304 for it to the same client carry one ETag, the
// file that gzip shortens and the one it does not alike: the 304 cannot
// know which the file is, so the tag hangs on whether the file would be
// coded for the client, not on how well it compresses.
TEST(CompressedAnswers, AFileAndItsNotModifiedCarryTheSameETag) {
  struct Case {
    const char* accept_encoding;
    bool codable;  // the client takes gzip, so the 200 would be coded
  };
  const Case cases[] = {
      {"gzip", true},           {"", false}, {"gzip;q=0", false},
      {"br, gzip;q=0.5", true}, {"*", true}, {"identity", false},
  };
  Served served(compressing());
  ASSERT_GT(served.port(), 0);
  for (const char* target : {"/files/page.css", "/files/noise.txt"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(target) + " with Accept-Encoding \"" + c.accept_encoding + "\"");
      const Answer whole = exchange_one(served.port(), request(target, c.accept_encoding));
      ASSERT_TRUE(whole.head.starts_with("HTTP/1.1 200 ")) << whole.head;
      const std::string etag = field(whole.head, "ETag");
      ASSERT_FALSE(etag.empty());
      EXPECT_EQ(etag.starts_with("W/"), c.codable) << whole.head;
      std::string conditional = request(target, c.accept_encoding);
      conditional.insert(conditional.size() - 2, "If-None-Match: " + etag + "\r\n");
      const Answer not_modified = exchange_one(served.port(), conditional);
      ASSERT_TRUE(not_modified.head.starts_with("HTTP/1.1 304 ")) << not_modified.head;
      EXPECT_EQ(field(not_modified.head, "ETag"), etag);
      EXPECT_EQ(field(not_modified.head, "Vary"), field(whole.head, "Vary"));
    }
  }
}

// The head without its Date line, which may differ from one second to the next.
std::string without_date(const std::string& head) {
  const std::size_t at = head.find("\r\nDate: ");
  if (at == std::string::npos) return head;
  return head.substr(0, at) + head.substr(head.find("\r\n", at + 2));
}

// RFC 9110, section 9.3.2: HEAD gets the very heads its GET gets, Vary,
// Content-Encoding, the coded Content-Length and the weak ETag included,
// for handlers' answers and static files alike.
TEST(CompressedAnswers, HeadGetsTheHeadsOfItsGet) {
  const char* targets[] = {
      "/json",           "/small",           "/noise",
      "/etag",           "/typed/image_png", "/no-transform",
      "/own-coding",     "/status/404",      "/files/page.css",
      "/files/tiny.css", "/files/noise.txt", "/files/pic.png",
      "/files/large.js",
  };
  Served served(compressing());
  ASSERT_GT(served.port(), 0);
  for (const char* target : targets) {
    for (const char* accept : {"gzip", "", "gzip;q=0", "br"}) {
      SCOPED_TRACE(std::string(target) + " Accept-Encoding: " + accept);
      const std::vector<Answer> answers =
          exchange(served.port(), {request(target, accept), request(target, accept, "HEAD")});
      ASSERT_EQ(answers.size(), 2u);
      ASSERT_FALSE(answers[0].head.empty());
      EXPECT_EQ(without_date(answers[1].head), without_date(answers[0].head));
      EXPECT_EQ(answers[1].body, "");
    }
  }
  // The page is coded for GET, so its HEAD says so too.
  const Answer page = exchange_one(served.port(), request("/files/page.css", "gzip", "HEAD"));
  EXPECT_EQ(field(page.head, "Content-Encoding"), "gzip") << page.head;
  EXPECT_TRUE(field(page.head, "ETag").starts_with("W/\"")) << page.head;
}

// A HEAD whose handler announced a length without making the body has no
// bytes to code: its head is the GET's without Content-Length.
TEST(CompressedAnswers, HeadWithAnAnnouncedLengthOnlyLeavesOutTheCodedLength) {
  Served served(compressing());
  ASSERT_GT(served.port(), 0);
  const std::vector<Answer> coded =
      exchange(served.port(), {request("/announced"), request("/announced", "gzip", "HEAD")});
  ASSERT_EQ(coded.size(), 2u);
  ASSERT_EQ(field(coded[0].head, "Content-Encoding"), "gzip") << coded[0].head;
  const std::string length_line =
      "Content-Length: " + field(coded[0].head, "Content-Length") + "\r\n";
  std::string expected = without_date(coded[0].head);
  expected.erase(expected.find(length_line), length_line.size());
  EXPECT_EQ(without_date(coded[1].head), expected);
  // Without gzip, HEAD announces the identity length as GET sends it.
  const std::vector<Answer> plain =
      exchange(served.port(), {request("/announced", ""), request("/announced", "", "HEAD")});
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(without_date(plain[1].head), without_date(plain[0].head));
  EXPECT_EQ(field(plain[1].head, "Content-Length"), std::to_string(kText.size()));
}

TEST(CompressedAnswers, TheHandlersVaryStandsAndOursJoinsIt) {
  Served served(compressing());
  ASSERT_GT(served.port(), 0);
  const Answer own = exchange_one(served.port(), request("/own-vary"));
  EXPECT_EQ(count_of(own.head, "Vary"), 1u) << own.head;
  EXPECT_EQ(field(own.head, "Vary"), "Origin, accept-encoding");
  EXPECT_EQ(field(own.head, "Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(own.body), kText);
  // A Vary that does not name Accept-Encoding gets a line of ours beside it
  // (the lines of a list field make one list: RFC 9110, section 5.3).
  const Answer origin = exchange_one(served.port(), request("/vary-origin"));
  EXPECT_EQ(count_of(origin.head, "\r\nVary: "), 2u) << origin.head;
  EXPECT_NE(origin.head.find("\r\nVary: Origin\r\n"), std::string::npos);
  EXPECT_NE(origin.head.find("\r\nVary: Accept-Encoding\r\n"), std::string::npos);
}

TEST(CompressedAnswers, OneConnectionAnswerAfterAnswer) {
  Served served(compressing());
  ASSERT_GT(served.port(), 0);
  // Larger and smaller answers through the loop's one stream and buffer,
  // coded and not, in order.
  const std::vector<std::string> requests = {
      request("/large"), request("/json"),  request("/small"), request("/json", ""),
      request("/noise"), request("/large"), request("/json")};
  const std::vector<Answer> answers = exchange(served.port(), requests);
  ASSERT_EQ(answers.size(), requests.size());
  EXPECT_EQ(gunzip(answers[0].body), kLargeJson);
  EXPECT_EQ(gunzip(answers[1].body), kJson);
  EXPECT_EQ(answers[2].body, kSmall);
  EXPECT_EQ(answers[3].body, kJson);
  EXPECT_EQ(answers[4].body, kNoise);
  EXPECT_EQ(gunzip(answers[5].body), kLargeJson);
  EXPECT_EQ(gunzip(answers[6].body), kJson);
}

TEST(CompressedAnswers, EveryLoopCompressesWithItsOwnStream) {
  ServerSettings settings = compressing();
  settings.threads = 4;
  Served served(settings);
  ASSERT_GT(served.port(), 0);
  // Clients at once on connections the four loops share out, each asking
  // for answers of two sizes in turn.
  std::atomic<int> whole{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      const std::vector<Answer> answers =
          exchange(served.port(),
                   {request("/large"), request("/json"), request("/large"), request("/json")});
      for (std::size_t n = 0; n < answers.size(); ++n) {
        if (gunzip(answers[n].body) == (n % 2 == 0 ? kLargeJson : kJson)) whole.fetch_add(1);
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(whole.load(), 8 * 4);
}

TEST(CompressedAnswers, SettingsShapeWhatIsCompressed) {
  ServerSettings settings = compressing();
  settings.compress_min_bytes = 100;
  settings.compress_level = 1;
  settings.compress_types = {"image/png"};
  Served served(settings);
  ASSERT_GT(served.port(), 0);
  const Answer small = exchange_one(served.port(), request("/typed/image_png"));
  EXPECT_EQ(field(small.head, "Content-Encoding"), "gzip") << small.head;
  EXPECT_EQ(gunzip(small.body), kText);
  const Answer json = exchange_one(served.port(), request("/json"));
  EXPECT_EQ(json.head.find("Content-Encoding"), std::string::npos) << json.head;
  EXPECT_EQ(json.head.find("Vary"), std::string::npos) << json.head;
  EXPECT_EQ(json.body, kJson);
}

TEST(CompressedAnswers, NeverWithoutTheSettingNorUnderListenPort) {
  Served by_default{ServerSettings{}};
  Served by_port;
  for (const Served* served : {&by_default, &by_port}) {
    ASSERT_GT(served->port(), 0);
    const Answer answer = exchange_one(served->port(), request("/json"));
    ASSERT_FALSE(answer.head.empty());
    EXPECT_EQ(answer.head.find("Content-Encoding"), std::string::npos) << answer.head;
    EXPECT_EQ(answer.head.find("Vary"), std::string::npos) << answer.head;
    EXPECT_EQ(answer.body, kJson);
  }
}

}  // namespace
}  // namespace lirn
