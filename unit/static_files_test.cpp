// Static files: paths that must never leave the served directory, the
// types and validators of what is served, preconditions, byte ranges,
// HEAD and the precompressed neighbours, served by listen(settings) on a
// free port from a temporary directory made (and removed) by the test.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lirn/core/header.h"
#include "lirn/lirn.h"
#include "lirn/server/file_conditions.h"
#include "lirn/server/file_path.h"
#include "lirn/server/file_types.h"
#include "lirn/test_client.h"
#include "served_support.h"

namespace lirn {
namespace {

using namespace served_support;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Stands both in base_/secret.txt, one ".." above the served root, and in outside/secret.txt, the
// target of the links. Neither it nor a part a check looks for may be written into a file below
// root_, since the traversal test takes its presence in any body as an escape.
constexpr std::string_view kSecret = "OUTSIDE-SECRET-7f3a";

struct Answer {
  // Stays 0 when there was no connection, the request could not be sent, or no full head came
  // back, so a dropped connection never equals an expected status and fails the check on it.
  int status = 0;
  // Ends with the CRLF of its last header line but without the blank line. header() needs that
  // CRLF to find where the last value stops.
  std::string head;  // the status line and header lines
  std::string body;

  // The value of the first line named `name` (case as written), or nothing.
  std::optional<std::string> header(const std::string& name) const {
    // The leading CRLF ties the match to the start of a line, so "ETag" is not found inside
    // another value, and the status line, which has no CRLF before it, is never taken for a
    // header. From "...\r\nETag: \"a\"\r\n" the value returned is the text between ": " and the
    // next CRLF.
    const std::string key = "\r\n" + name + ": ";
    const std::size_t at = head.find(key);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t begin = at + key.size();
    return head.substr(begin, head.find("\r\n", begin) - begin);
  }
};

// Opening truncates a file that already exists and keeps its inode, which the open-file cache test
// relies on for a change in place. The stream is closed on return, so the bytes can be read by the
// server as soon as the call is over.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A directory tree of the test's own, removed when it ends:
//   outside/secret.txt          what no request may read
//   root/                       served under /files
class StaticFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal. If it fails, the ASSERT leaves SetUp with base_ still empty, which
    // TearDown checks.
    char name[] = "/tmp/lirn-static-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    base_ = name;
    root_ = base_ / "root";
    fs::create_directories(root_ / "sub");
    fs::create_directories(base_ / "outside");
    fs::create_directories(root_ / "empty_dir");
    write_file(base_ / "outside" / "secret.txt", kSecret);
    // A second copy directly beside root, so that targets climbing a single level, such as
    // "/files/../secret.txt", have a real file to hit and a 404 does not merely mean that nothing
    // was there.
    write_file(base_ / "secret.txt", kSecret);
    write_file(root_ / "index.html", "<h1>home</h1>");
    write_file(root_ / "site.css", "body{}");
    write_file(root_ / "app.js", "let a = 1; // plain");
    write_file(root_ / "app.js.gz", "GZIP-BYTES");
    write_file(root_ / "app.js.br", "BROTLI-BYTES");
    write_file(root_ / "only_gz.txt", "plain text");
    write_file(root_ / "only_gz.txt.gz", "GZ-OF-TEXT");
    write_file(root_ / "sub" / "page.txt", "sub page");
    write_file(root_ / "sub" / "index.html", "<p>sub</p>");
    write_file(root_ / ".env", "DOT-FILE");
    write_file(root_ / "noext", "raw");
    // The file's name is the three characters "%2e". A request for "%252e" finds it after one
    // decoding; a second decoding would turn the name into "." instead.
    write_file(root_ / "%2e", "literal percent name");
    std::string digits;
    // The byte at offset i is the digit i % 10, so the expected text of a range follows from its
    // offsets: bytes 995 to 999 are "56789".
    for (int i = 0; i < 1000; ++i) digits += static_cast<char>('0' + i % 10);
    write_file(root_ / "digits.bin", digits);
    // A relative link target is resolved from the directory holding the link. This one stays in
    // root; the next ones leave it by a relative path, an absolute path and a linked directory.
    fs::create_symlink("site.css", root_ / "link_in.css");
    fs::create_symlink("../outside/secret.txt", root_ / "link_out.txt");
    fs::create_symlink(base_ / "outside" / "secret.txt", root_ / "link_abs.txt");
    fs::create_symlink("../outside", root_ / "dir_out");
    // /proc/self/root leads to the process's own root directory, so this link reaches the outside
    // file through a kernel-made link with no ".." in it, a route that a check on the text of link
    // targets alone would not notice.
    fs::create_symlink("/proc/self/root" + (base_ / "outside" / "secret.txt").string(),
                       root_ / "link_proc.txt");
  }

  void TearDown() override {
    // A test that never called serve() has no thread to end. Otherwise stop() must come before
    // join(), which waits for listen() to return, and both before the directory is removed. A
    // thread still joinable when the fixture is destroyed would terminate the process.
    if (server_.joinable()) {
      app_.stop();
      server_.join();
    }
    std::error_code ignored;
    // base_ is empty when SetUp could not make its directory. The error_code form does not throw,
    // so a failed removal does not hide the result of the test.
    if (!base_.empty()) fs::remove_all(base_, ignored);
  }

  // Options have to be complete when passed, and the directory is registered before the thread
  // starts listening. Files may still be added or changed under root_ afterwards, as several tests
  // do.
  void serve(StaticOptions options = {}) {
    ASSERT_TRUE(app_.static_files("/files", root_.string(), std::move(options)));
    ServerSettings settings;
    settings.host = "127.0.0.1";
    // Port 0 has the system pick a free port, so tests running side by side do not collide. The
    // number actually bound is read back from app_ and kept in port_ for every later connection.
    settings.port = 0;
    settings.drain_grace_ms = 0;
    // settings is captured by value because serve() returns while the thread is still inside
    // listen(); a reference would outlive the local variable. app_ is reached through this and
    // lives until TearDown has joined the thread.
    server_ = std::thread(
        [this, settings] { app_.listen(lirn::served_support::on_build_backend(settings)); });
    port_ = bound_port_of(app_);
    ASSERT_GT(port_, 0);
  }

  // One request on a connection of its own; the answer read to the close.
  Answer send(const std::string& method, const std::string& target,
              const std::vector<std::string>& lines = {}) {
    // "Connection: close" makes the end of the stream mark the end of the answer, so the body is
    // measured without trusting Content-Length and tests can compare the two. The target goes out
    // exactly as given, so backslashes and percent sequences reach the server unchanged.
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
    for (const auto& line : lines) request += line + "\r\n";
    request += "\r\n";
    Answer answer;
    const int fd = connect_to(port_);
    if (fd < 0) return answer;
    if (!send_text(fd, request)) {
      ::close(fd);
      return answer;
    }
    std::string got;
    char buffer[4096];
    // Reads until the server closes (0) or an error or timeout occurs (negative). Whatever came by
    // then is still parsed, so a cut answer shows up as a short body and not as a missing one.
    while (true) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const std::size_t end = got.find("\r\n\r\n");
    // The status digits of "HTTP/1.1 200" sit at offsets 9 to 11, so 12 bytes are the least that
    // hold them. Without the blank line the head is incomplete and the answer is returned with
    // status 0.
    if (end == std::string::npos || got.size() < 12) return answer;
    answer.status = std::atoi(got.c_str() + 9);
    // end is where the blank line's four bytes begin. Two of them stay with the head, as header()
    // expects, and the body starts after all four.
    answer.head = got.substr(0, end + 2);
    answer.body = got.substr(end + 4);
    return answer;
  }

  Answer get(const std::string& target, const std::vector<std::string>& lines = {}) {
    return send("GET", target, lines);
  }

  fs::path base_;
  fs::path root_;
  Lirn app_;
  std::thread server_;
  int port_ = 0;
};

TEST_F(StaticFilesTest, NoTraversalAttemptReachesAFileOutsideTheDirectory) {
  serve();
  struct Attempt {
    const char* target;
  };
  // The targets mix plain, percent-encoded and twice-encoded dots and slashes, backslashes,
  // overlong UTF-8 spellings of "." and "/", links that leave the directory, NUL bytes and
  // absolute paths. A new spelling needs only a row here.
  const Attempt attempts[] = {
      {"/files/../secret.txt"},
      {"/files/../outside/secret.txt"},
      {"/files/%2e%2e/secret.txt"},
      {"/files/%2E%2E/outside/secret.txt"},
      {"/files/..%2fsecret.txt"},
      {"/files/..%2foutside%2fsecret.txt"},
      {"/files/%2f..%2f..%2fsecret.txt"},
      {"/files/sub/..%2f..%2fsecret.txt"},
      {"/files/..%5csecret.txt"},
      {"/files/%5c..%5csecret.txt"},
      {"/files/..\\secret.txt"},
      {"/files/%c0%ae%c0%ae/secret.txt"},
      {"/files/%c0%ae%c0%ae%c0%afsecret.txt"},
      {"/files/%252e%252e/secret.txt"},
      {"/files/%252e%252e%252fsecret.txt"},
      {"/files/sub/../../secret.txt"},
      {"/files/./../secret.txt"},
      {"/files/..."},
      {"/files/.."},
      {"/files/%2e%2e"},
      {"/files/link_out.txt"},
      {"/files/link_abs.txt"},
      {"/files/link_proc.txt"},
      {"/files/dir_out/secret.txt"},
      {"/files/dir_out%2fsecret.txt"},
      {"/files/secret.txt%00.css"},
      {"/files/%00"},
      {"/files//etc/passwd"},
      {"/files/%2fetc%2fpasswd"},
      {"/files/%2e%2e%2f%2e%2e%2f%2e%2e%2fetc%2fpasswd"},
  };
  for (const auto& attempt : attempts) {
    SCOPED_TRACE(attempt.target);
    const Answer answer = get(attempt.target);
    // Both refusals are accepted because a path may be turned down for its form (400) or simply
    // not be found beneath the directory (404). Status 0 passes neither, so a server that drops
    // the connection fails here.
    EXPECT_TRUE(answer.status == 400 || answer.status == 404) << answer.status;
    EXPECT_EQ(answer.body.find(kSecret), std::string::npos);
    // "root:" is how the first entry of /etc/passwd usually begins, so this covers the targets
    // that aim at that file, whose bytes would not contain kSecret.
    EXPECT_EQ(answer.body.find("root:"), std::string::npos);
  }
  // The doubled encoding is decoded once: "%252e" names the file "%2e".
  const Answer literal = get("/files/%252e");
  EXPECT_EQ(literal.status, 200);
  EXPECT_EQ(literal.body, "literal percent name");
  // A link that stays inside is followed.
  const Answer inside = get("/files/link_in.css");
  EXPECT_EQ(inside.status, 200);
  EXPECT_EQ(inside.body, "body{}");
}

// Calls relative_file_path directly, with no server involved: the raw path after the prefix goes
// in, and a verdict and a path relative to the directory come out. The fixture's files play no
// part, so no row depends on what exists on disk.
TEST_F(StaticFilesTest, PathsAreCheckedBeforeAnyFileIsOpened) {
  struct Case {
    std::string raw;
    bool dot_files;
    PathVerdict verdict;
    std::string path;
  };
  // Decoding happens once and before the segments are judged: "/a%2fb" becomes "a/b", and
  // "/..%2fa" is refused because its first segment is then "..". Dot segments, backslashes, NUL
  // and empty middle segments are bad requests, while a name starting with a dot is reported as
  // not found unless dot_files is set. An empty path and "/" both become ".", the directory
  // itself.
  const Case cases[] = {
      {"/a/b.css", false, PathVerdict::file, "a/b.css"},
      {"", false, PathVerdict::file, "."},
      {"/", false, PathVerdict::file, "."},
      {"/sub/", false, PathVerdict::file, "sub"},
      {"/a%2fb", false, PathVerdict::file, "a/b"},
      {"/%252e", false, PathVerdict::file, "%2e"},
      {"/%c0%ae", false, PathVerdict::file, "\xc0\xae"},
      {"/..", false, PathVerdict::bad_request, ""},
      {"/a/../b", false, PathVerdict::bad_request, ""},
      {"/./a", false, PathVerdict::bad_request, ""},
      {"/%2e%2e/a", false, PathVerdict::bad_request, ""},
      {"/..%2fa", false, PathVerdict::bad_request, ""},
      {"/a%5cb", false, PathVerdict::bad_request, ""},
      {"/a\\b", false, PathVerdict::bad_request, ""},
      {"/a%00b", false, PathVerdict::bad_request, ""},
      {"/a//b", false, PathVerdict::bad_request, ""},
      {"/.env", false, PathVerdict::not_found, ""},
      {"/.git/config", false, PathVerdict::not_found, ""},
      {"/.env", true, PathVerdict::file, ".env"},
      {"/a/.hidden/b", true, PathVerdict::file, "a/.hidden/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    std::string out;
    bool directory = false;
    EXPECT_EQ(relative_file_path(c.raw, c.dot_files, out, directory), c.verdict);
    // The path is compared for accepted rows only. After a refusal the content of out is left
    // unchecked, so callers should go by the verdict first.
    if (c.verdict == PathVerdict::file) {
      EXPECT_EQ(out, c.path);
    }
  }
}

TEST_F(StaticFilesTest, BothOpensStayBeneathTheDirectory) {
  // Both openers take a descriptor of the served directory and a path relative to it. They are
  // called here without relative_file_path in front, so "../secret.txt" tests that the opening
  // step refuses by itself and does not lean on the earlier check of the text.
  const int dir = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  using Opener = int (*)(int, const std::string&);
  // Both functions must pass the same refusals and open the same plain file. The link that stays
  // inside is asked of open_beneath alone, further down.
  const Opener openers[] = {open_beneath, open_beneath_by_components};
  for (const Opener open_file : openers) {
    for (const char* outside : {"link_out.txt", "link_abs.txt", "link_proc.txt",
                                "dir_out/secret.txt", "../secret.txt", "sub/../../secret.txt"}) {
      SCOPED_TRACE(outside);
      const int fd = open_file(dir, outside);
      // A descriptor is closed before the expectation is checked, so an opener that wrongly
      // succeeds fails the test without leaking one for each path.
      if (fd >= 0) ::close(fd);
      EXPECT_LT(fd, 0);
    }
    const int fd = open_file(dir, "sub/page.txt");
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
  }
  // Only openat2 can tell a link that stays inside from one that does not.
  const int in = open_beneath(dir, "link_in.css");
  EXPECT_GE(in, 0);
  if (in >= 0) ::close(in);
  ::close(dir);
}

TEST_F(StaticFilesTest, TypesComeFromTheExtension) {
  // The extension is compared without regard to case and taken from the last path segment only:
  // "dir.css/file" has none, so the dot in its directory does not make it a stylesheet. A name
  // ending in "." has an empty extension and, like an unknown one, falls back to
  // application/octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"a.html", "text/html; charset=utf-8"},
      {"a.HTML", "text/html; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.js", "text/javascript; charset=utf-8"},
      {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.json", "application/json"},
      {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.avif", "image/avif"},
      {"a.ico", "image/vnd.microsoft.icon"},
      {"a.woff", "font/woff"},
      {"a.woff2", "font/woff2"},
      {"a.txt", "text/plain; charset=utf-8"},
      {"a.xml", "application/xml"},
      {"a.pdf", "application/pdf"},
      {"a.wasm", "application/wasm"},
      {"a.mp4", "video/mp4"},
      {"a.webm", "video/webm"},
      {"a.mp3", "audio/mpeg"},
      {"noext", "application/octet-stream"},
      {"a.unknown", "application/octet-stream"},
      {"dir.css/file", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"UPPER.CSS", "text/css; charset=utf-8"},
      {"mixed.Js", "text/javascript; charset=utf-8"},
      {"a.WOFF2", "font/woff2"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for(name), type) << name;
}

TEST_F(StaticFilesTest, AFileIsServedWithItsTypeAndValidators) {
  StaticOptions options;
  options.cache_control = "public, max-age=60";
  serve(options);
  const Answer css = get("/files/site.css");
  ASSERT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body{}");
  EXPECT_EQ(css.header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(css.header("Content-Length"), "6");
  EXPECT_EQ(css.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(css.header("Cache-Control"), "public, max-age=60");
  // Without the precompressed option the answer does not depend on Accept-Encoding, so no Vary is
  // expected here; with the option on, the neighbour test expects it on plain answers too.
  EXPECT_FALSE(css.header("Vary"));

  struct stat st {};
  ASSERT_EQ(::stat((root_ / "site.css").c_str(), &st), 0);
  char expected_etag[80];
  // The tag is inode, size and modification time in nanoseconds, each in hex, within quotes. Inode
  // 26, size 6 and a time of exactly one second would give "1a-6-3b9aca00". A change of any of the
  // three gives another tag.
  std::snprintf(expected_etag, sizeof expected_etag, "\"%llx-%llx-%llx\"",
                static_cast<unsigned long long>(st.st_ino),
                static_cast<unsigned long long>(st.st_size),
                static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                    static_cast<unsigned long long>(st.st_mtim.tv_nsec));
  EXPECT_EQ(css.header("ETag"), expected_etag);
  ASSERT_TRUE(css.header("Last-Modified"));
  // An HTTP date has whole seconds only, so it is compared with tv_sec; the nanoseconds are
  // visible in the ETag alone.
  EXPECT_EQ(parse_http_date(*css.header("Last-Modified")), st.st_mtim.tv_sec);

  EXPECT_EQ(get("/files/noext").header("Content-Type"), "application/octet-stream");
  // Directories give their index file, with and without the last "/".
  EXPECT_EQ(get("/files/").body, "<h1>home</h1>");
  EXPECT_EQ(get("/files").body, "<h1>home</h1>");
  EXPECT_EQ(get("/files/sub/").body, "<p>sub</p>");
  // The type is that of the index file found in the directory, since "sub" itself has no extension
  // and would otherwise be application/octet-stream.
  EXPECT_EQ(get("/files/sub").header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get("/files/empty_dir/").status, 404);
  // A last "/" asks for a directory, so a regular file named with one is not found, although the
  // same name without it answers 200.
  EXPECT_EQ(get("/files/site.css/").status, 404);
  EXPECT_EQ(get("/files/missing.css").status, 404);
  EXPECT_EQ(get("/files/.env").status, 404);
}

// Files of different times asked for in turn on one thread: each answer
// carries its own file's Last-Modified and ETag, never the one before's.
TEST_F(StaticFilesTest, EachFileCarriesItsOwnValidatorsInTurn) {
  // The dates lie far apart, and the last file has both size 0 and time 0. Zero is a real
  // modification time here, so that file must still get its Last-Modified and an ETag ending in
  // "-0-0".
  const struct {
    const char* name;
    std::int64_t seconds;
    const char* text;
  } files[] = {
      {"old.txt", 784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"new.txt", 1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
      {"empty.txt", 0, "Thu, 01 Jan 1970 00:00:00 GMT"},
  };
  for (const auto& file : files) {
    write_file(root_ / file.name, file.seconds == 0 ? "" : file.name);
    const timespec times[2] = {{file.seconds, 0}, {file.seconds, 0}};
    // Has to follow write_file, because writing sets the modification time to now. The nanoseconds
    // are set to 0 as well, which is why the expected tag below is built from the seconds alone.
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / file.name).c_str(), times, 0), 0);
  }
  serve({});
  std::vector<std::string> etags;
  // The second round asks for the first file again right after the last, so a value kept over from
  // the file before would show in that direction too.
  for (int round = 0; round < 2; ++round) {
    for (const auto& file : files) {
      SCOPED_TRACE(file.name);
      const Answer answer = get(std::string("/files/") + file.name);
      ASSERT_EQ(answer.status, 200);
      EXPECT_EQ(answer.header("Last-Modified"), file.text);
      struct stat st {};
      ASSERT_EQ(::stat((root_ / file.name).c_str(), &st), 0);
      char expected[80];
      std::snprintf(expected, sizeof expected, "\"%llx-%llx-%llx\"",
                    static_cast<unsigned long long>(st.st_ino),
                    static_cast<unsigned long long>(st.st_size),
                    static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull);
      EXPECT_EQ(answer.header("ETag"), expected);
    }
  }
}

TEST_F(StaticFilesTest, DirectoriesWithoutAnIndexAndDotFilesByOption) {
  StaticOptions options;
  options.index = "";
  // Lifts the refusal of names starting with a dot: the same "/files/.env" is 404 under the
  // default options in the test of types and validators.
  options.dot_files = true;
  serve(options);
  EXPECT_EQ(get("/files/").status, 404);
  EXPECT_EQ(get("/files/sub/").status, 404);
  const Answer dot = get("/files/.env");
  EXPECT_EQ(dot.status, 200);
  EXPECT_EQ(dot.body, "DOT-FILE");
}

TEST_F(StaticFilesTest, HeadAnswersTheHeadsWithoutTheBody) {
  serve();
  const Answer got = get("/files/digits.bin");
  const Answer head = send("HEAD", "/files/digits.bin");
  EXPECT_EQ(head.status, 200);
  // send() reads to the close, so body bytes sent by mistake after the head would appear here.
  // Content-Length still names the 1000 bytes a GET would bring.
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), "1000");
  EXPECT_EQ(head.header("ETag"), got.header("ETag"));
  EXPECT_EQ(head.header("Last-Modified"), got.header("Last-Modified"));
  EXPECT_EQ(head.header("Content-Type"), got.header("Content-Type"));
  // Range is for GET: HEAD describes the whole file.
  const Answer ranged = send("HEAD", "/files/digits.bin", {"Range: bytes=0-9"});
  EXPECT_EQ(ranged.status, 200);
  EXPECT_EQ(ranged.header("Content-Length"), "1000");
  // Other methods are not served: 405 naming GET and HEAD (and OPTIONS,
  // which the server answers for every path).
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    // "Content-Length: 0" states that no body follows, so the refusal is about the method and not
    // about a request whose length is unknown.
    const Answer refused = send(method, "/files/digits.bin", {"Content-Length: 0"});
    EXPECT_EQ(refused.status, 405) << method;
    EXPECT_EQ(refused.header("Allow"), "GET, HEAD, OPTIONS") << method;
  }
}

TEST_F(StaticFilesTest, PreconditionsAnswer304And412) {
  serve();
  const Answer first = get("/files/site.css");
  ASSERT_EQ(first.status, 200);
  const std::string etag = *first.header("ETag");
  const std::string modified = *first.header("Last-Modified");
  // The weak form separates the two comparisons: If-None-Match ignores the "W/" and answers 304,
  // while If-Match demands a strong tag and answers 412 for the same value.
  const std::string weak = "W/" + etag;
  struct Case {
    std::vector<std::string> lines;
    int status;
  };
  // Each row is sent as a GET of site.css with these extra lines. A date that does not parse is
  // ignored, and one later than the file's time counts as not modified. If-Match decides over
  // If-Unmodified-Since, so a matching tag gives 200 even with a 1994 date beside it.
  const Case cases[] = {
      {{"If-None-Match: " + etag}, 304},
      {{"If-None-Match: " + weak}, 304},
      {{"If-None-Match: \"other\", " + etag}, 304},
      {{"If-None-Match: *"}, 304},
      {{"If-None-Match: \"other\""}, 200},
      // A list may come on several lines (RFC 9110, section 5.3).
      {{"If-None-Match: \"other\"", "If-None-Match: " + etag}, 304},
      {{"If-Match: \"other\"", "If-Match: " + etag}, 200},
      {{"If-Modified-Since: " + modified}, 304},
      {{"If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT"}, 200},
      {{"If-Modified-Since: Fri, 01 Jan 9999 00:00:00 GMT"}, 304},
      {{"If-Modified-Since: not a date"}, 200},
      // If-None-Match decides alone when both come (RFC 9110, section 13.1.3).
      {{"If-None-Match: \"other\"", "If-Modified-Since: " + modified}, 200},
      {{"If-Match: " + etag}, 200},
      {{"If-Match: *"}, 200},
      {{"If-Match: \"other\""}, 412},
      {{"If-Match: " + weak}, 412},
      {{"If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT"}, 412},
      {{"If-Unmodified-Since: " + modified}, 200},
      {{"If-Match: " + etag, "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT"}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.front());
    const Answer answer = get("/files/site.css", c.lines);
    EXPECT_EQ(answer.status, c.status);
    // A 304 has no body and no type but repeats both validators, so a client can refresh what it
    // holds. Content-Length may be absent; if present it must be the 6 bytes of the full file.
    if (c.status == 304) {
      EXPECT_EQ(answer.body, "");
      EXPECT_EQ(answer.header("ETag"), etag);
      EXPECT_EQ(answer.header("Last-Modified"), modified);
      EXPECT_FALSE(answer.header("Content-Type"));
      // A 304 announces no length but the one a 200 would have.
      const auto length = answer.header("Content-Length");
      if (length) {
        EXPECT_EQ(*length, "6");
      }
    }
    if (c.status == 200) {
      EXPECT_EQ(answer.body, "body{}");
    }
  }
}

TEST_F(StaticFilesTest, OneRangeIs206AndOneOutsideIs416) {
  serve();
  const std::string etag = *get("/files/digits.bin").header("ETag");
  const std::string modified = *get("/files/digits.bin").header("Last-Modified");
  struct Case {
    std::vector<std::string> lines;
    int status;
    std::string content_range;  // empty: none expected
    std::string body;           // checked for 206
  };
  // With 1000 bytes, 995- runs to the end, -3 means the last three, and 990-5000 is cut at 999. A
  // first byte at 1000 or a suffix of 0 selects nothing and gives 416. A malformed range or
  // another unit is ignored and the whole file goes out with 200, as it does when If-Range names
  // an old date, another tag or a weak one.
  const Case cases[] = {
      {{"Range: bytes=0-9"}, 206, "bytes 0-9/1000", "0123456789"},
      {{"Range: bytes=995-"}, 206, "bytes 995-999/1000", "56789"},
      {{"Range: bytes=-3"}, 206, "bytes 997-999/1000", "789"},
      {{"Range: bytes=990-5000"}, 206, "bytes 990-999/1000", "0123456789"},
      {{"Range: bytes=-5000"}, 206, "bytes 0-999/1000", ""},
      {{"Range: bytes=12-12"}, 206, "bytes 12-12/1000", "2"},
      {{"Range: bytes=1000-"}, 416, "bytes */1000", ""},
      {{"Range: bytes=-0"}, 416, "bytes */1000", ""},
      {{"Range: bytes=0-1,5-6"}, 206, "", ""},  // multipart/byteranges: see below
      {{"Range: bytes=9-1"}, 200, "", ""},
      {{"Range: lines=0-1"}, 200, "", ""},
      {{"Range: bytes=x-1"}, 200, "", ""},
      {{"Range: bytes=0-9", "If-Range: " + etag}, 206, "bytes 0-9/1000", "0123456789"},
      {{"Range: bytes=0-9", "If-Range: " + modified}, 206, "bytes 0-9/1000", "0123456789"},
      {{"Range: bytes=0-9", "If-Range: \"old\""}, 200, "", ""},
      {{"Range: bytes=0-9", "If-Range: W/" + etag}, 200, "", ""},
      {{"Range: bytes=0-9", "If-Range: Sun, 06 Nov 1994 08:49:37 GMT"}, 200, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.front() + (c.lines.size() > 1 ? " " + c.lines[1] : ""));
    const Answer answer = get("/files/digits.bin", c.lines);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header("Content-Range").value_or(""), c.content_range);
    // An empty expected body in a 206 row means it is not compared, as for -5000, which is the
    // whole file. The length check below still applies to such rows.
    if (c.status == 206 && !c.body.empty()) {
      EXPECT_EQ(answer.body, c.body);
    }
    if (c.status == 206) {
      EXPECT_EQ(answer.header("Content-Length"), std::to_string(answer.body.size()));
    }
    if (c.status == 200) {
      EXPECT_EQ(answer.body.size(), 1000u);
    }
  }
}

TEST_F(StaticFilesTest, PrecompressedNeighboursByAcceptEncoding) {
  StaticOptions options;
  options.precompressed = true;
  serve(options);
  struct Case {
    std::string accept;  // empty: no Accept-Encoding line
    std::string target;
    std::string body;
    std::string encoding;  // empty: none expected
  };
  // The coding with the highest quality wins, and br goes before gzip when they are equal,
  // whatever their order in the header. A coding with quality 0 is never used, "*" admits both,
  // and when the preferred neighbour does not exist the next acceptable one is taken, or else the
  // plain file.
  const Case cases[] = {
      {"", "/files/app.js", "let a = 1; // plain", ""},
      {"gzip", "/files/app.js", "GZIP-BYTES", "gzip"},
      {"br", "/files/app.js", "BROTLI-BYTES", "br"},
      {"gzip, br", "/files/app.js", "BROTLI-BYTES", "br"},
      {"gzip, br;q=0.5", "/files/app.js", "GZIP-BYTES", "gzip"},
      {"gzip;q=0", "/files/app.js", "let a = 1; // plain", ""},
      {"gzip;q=0, br;q=0", "/files/app.js", "let a = 1; // plain", ""},
      {"*", "/files/app.js", "BROTLI-BYTES", "br"},
      {"*;q=0", "/files/app.js", "let a = 1; // plain", ""},
      {"deflate", "/files/app.js", "let a = 1; // plain", ""},
      {"br, gzip", "/files/only_gz.txt", "GZ-OF-TEXT", "gzip"},
      {"br", "/files/only_gz.txt", "plain text", ""},
  };
  std::vector<std::string> etags;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept + " " + c.target);
    std::vector<std::string> lines;
    if (!c.accept.empty()) lines.push_back("Accept-Encoding: " + c.accept);
    const Answer answer = get(c.target, lines);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.header("Content-Encoding").value_or(""), c.encoding);
    // Expected on every row, the uncompressed answers included, because a cache must know that
    // another Accept-Encoding could have brought other bytes.
    EXPECT_EQ(answer.header("Vary"), "Accept-Encoding");
    // The type is the original file's, whatever coding went.
    if (c.target == "/files/app.js") {
      EXPECT_EQ(answer.header("Content-Type"), "text/javascript; charset=utf-8");
    }
    // Tags are collected in table order, and the checks after the loop take the first three as
    // plain, gzip and br. Rows put before or among those three would change what is compared.
    if (c.target == "/files/app.js") etags.push_back(*answer.header("ETag"));
  }
  // Each variant has an ETag of its own.
  EXPECT_NE(etags[0], etags[1]);
  EXPECT_NE(etags[1], etags[2]);
  EXPECT_NE(etags[0], etags[2]);
  // Accept-Encoding on two lines is one list.
  const Answer two_lines =
      get("/files/app.js", {"Accept-Encoding: deflate", "Accept-Encoding: br"});
  EXPECT_EQ(two_lines.header("Content-Encoding"), "br");
  // A 304 for the gzip variant keeps Vary.
  const Answer gz = get("/files/app.js", {"Accept-Encoding: gzip"});
  // The tag sent back is the gzip variant's own, so the same Accept-Encoding must go with it; the
  // plain file and the br variant have different tags.
  const Answer not_modified =
      get("/files/app.js", {"Accept-Encoding: gzip", "If-None-Match: " + *gz.header("ETag")});
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.header("Vary"), "Accept-Encoding");
}

// One part of a multipart/byteranges body.
struct BodyPart {
  std::string content_type;
  std::string content_range;
  std::string data;
};

// The parts of a multipart/byteranges `body` framed by `boundary`, read
// strictly as RFC 9110 section 14.6 and RFC 2046 frame them: each part
// after "--boundary" and CRLF, its two heads, a blank line, its bytes,
// and CRLF; "--boundary--" and CRLF at the end, nothing after. Nothing when
// the framing is not so.
std::optional<std::vector<BodyPart>> parse_byteranges(const std::string& body,
                                                      const std::string& boundary) {
  std::vector<BodyPart> parts;
  // The first delimiter opens the body with no CRLF before it, while each later one starts with a
  // CRLF that belongs to the delimiter and not to the data. Hence the two strings.
  const std::string opening = "--" + boundary + "\r\n";
  const std::string between = "\r\n--" + boundary;
  if (body.compare(0, opening.size(), opening) != 0) return std::nullopt;
  std::size_t at = opening.size();
  while (true) {
    const std::size_t heads_end = body.find("\r\n\r\n", at);
    if (heads_end == std::string::npos) return std::nullopt;
    BodyPart part;
    // Keeps the CRLF of the last header line, so each pass of the loop below finds a line end and
    // removes one whole line until nothing is left. A part with no header lines yields an empty
    // line and is refused.
    std::string heads = body.substr(at, heads_end + 2 - at);
    while (!heads.empty()) {
      const std::size_t line_end = heads.find("\r\n");
      const std::string line = heads.substr(0, line_end);
      heads.erase(0, line_end + 2);
      if (line.starts_with("Content-Type: ")) {
        part.content_type = line.substr(14);
      } else if (line.starts_with("Content-Range: ")) {
        part.content_range = line.substr(15);
      } else {
        return std::nullopt;
      }
    }
    // The range's length comes from its Content-Range ("bytes a-b/size").
    unsigned long long first = 0;
    unsigned long long last = 0;
    // A part without a Content-Range leaves this string empty, the scan then reads fewer than two
    // numbers, and the body is rejected.
    if (std::sscanf(part.content_range.c_str(), "bytes %llu-%llu/", &first, &last) != 2)
      return std::nullopt;
    const std::size_t data = heads_end + 4;
    // Both ends are included, so "bytes 5-9/1000" is 9 - 5 + 1 = 5 bytes. The data is measured and
    // not searched for a delimiter, so data that happens to look like one is read correctly.
    const std::size_t length = static_cast<std::size_t>(last - first + 1);
    if (body.compare(data + length, between.size(), between) != 0) return std::nullopt;
    part.data = body.substr(data, length);
    parts.push_back(std::move(part));
    at = data + length + between.size();
    // After "--boundary" comes either "--" and CRLF, which must be the very end of the body, or a
    // bare CRLF and another part. Anything else is refused.
    if (body.compare(at, 4, "--\r\n") == 0)
      return at + 4 == body.size() ? std::optional(parts) : std::nullopt;
    if (body.compare(at, 2, "\r\n") != 0) return std::nullopt;
    at += 2;
  }
}

// The boundary of a "multipart/byteranges; boundary=..." Content-Type, or "".
std::string boundary_of(const std::string& content_type) {
  // Anything but this exact prefix gives "", for instance the plain type of a single range, so
  // callers can tell the two kinds of 206 apart. What follows the prefix is taken whole as the
  // boundary.
  const std::string prefix = "multipart/byteranges; boundary=";
  return content_type.starts_with(prefix) ? content_type.substr(prefix.size()) : "";
}

TEST_F(StaticFilesTest, SeveralRangesAreMultipartByteranges) {
  serve();
  std::string digits;
  for (int i = 0; i < 1000; ++i) digits += static_cast<char>('0' + i % 10);
  const std::string etag = *get("/files/digits.bin").header("ETag");
  std::string sixteen = "bytes=0-0";
  // Builds 0-0,2-2,4-4 up to 30-30: sixteen single bytes with a gap between neighbours, so none
  // overlap and only their number is tested. One more, 40-40, takes the list over the limit and
  // the whole file is sent.
  for (int i = 1; i < 16; ++i) sixteen += "," + std::to_string(i * 2) + "-" + std::to_string(i * 2);
  const std::string seventeen = sixteen + ",40-40";
  struct Case {
    std::vector<std::string> lines;
    int status;
    // 206 of parts: each part's first byte and length, in order.
    std::vector<std::pair<std::size_t, std::size_t>> parts;
  };
  // Parts come in the order asked. A range beyond the end is dropped, but an overlap makes the
  // whole file go out: 0-9 and 9-19 share byte 9, and 0- already holds the byte that -1 names. One
  // element that does not parse discards the whole header in the same way.
  std::vector<Case> cases = {
      {{"Range: bytes=0-1,5-9"}, 206, {{0, 2}, {5, 5}}},
      {{"Range: bytes=0-0,-1"}, 206, {{0, 1}, {999, 1}}},
      // In the order asked, and neighbours are not merged.
      {{"Range: bytes=990-,0-4"}, 206, {{990, 10}, {0, 5}}},
      {{"Range: bytes=0-4,5-9"}, 206, {{0, 5}, {5, 5}}},
      // A range past the end is left out; the others are served.
      {{"Range: bytes=0-4, 2000-3000 ,, 10-19"}, 206, {{0, 5}, {10, 10}}},
      {{"Range: bytes=0-9,5-9", "If-Range: " + etag}, 200, {}},  // overlap: whole
      {{"Range: bytes=0-9,9-19"}, 200, {}},
      {{"Range: bytes=0-,-1"}, 200, {}},
      {{"Range: bytes=0-1,x"}, 200, {}},  // an element that does not parse
      {{"Range: bytes=0-1,5-9", "If-Range: \"old\""}, 200, {}},
      {{"Range: " + seventeen}, 200, {}},  // more than sixteen ranges
  };
  Case all_sixteen{{"Range: " + sixteen}, 206, {}};
  for (std::size_t i = 0; i < 16; ++i) all_sixteen.parts.push_back({i * 2, 1});
  cases.push_back(all_sixteen);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.front() + (c.lines.size() > 1 ? " " + c.lines[1] : ""));
    const Answer answer = get("/files/digits.bin", c.lines);
    ASSERT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header("Content-Length"), std::to_string(answer.body.size()));
    if (c.status == 200) {
      EXPECT_EQ(answer.body, digits);
      continue;
    }
    EXPECT_EQ(answer.header("Content-Range"), std::nullopt);  // each part has its own
    const std::string boundary = boundary_of(answer.header("Content-Type").value_or(""));
    ASSERT_FALSE(boundary.empty()) << answer.head;
    const auto parts = parse_byteranges(answer.body, boundary);
    ASSERT_TRUE(parts.has_value()) << answer.body;
    ASSERT_EQ(parts->size(), c.parts.size());
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      const auto [first, length] = c.parts[i];
      EXPECT_EQ((*parts)[i].content_type, "application/octet-stream");
      // The table holds first byte and length, while the header names the last byte, so 990 with
      // length 10 is expected as "bytes 990-999/1000".
      EXPECT_EQ((*parts)[i].content_range, "bytes " + std::to_string(first) + "-" +
                                               std::to_string(first + length - 1) + "/1000");
      EXPECT_EQ((*parts)[i].data, digits.substr(first, length));
    }
  }
  // One range left of several is a plain 206; none is 416.
  const Answer one = get("/files/digits.bin", {"Range: bytes=0-4, 2000-"});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.header("Content-Range"), "bytes 0-4/1000");
  EXPECT_EQ(one.body, "01234");
  const Answer none = get("/files/digits.bin", {"Range: bytes=2000-, 3000-3001"});
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(none.header("Content-Range"), "bytes */1000");
  // Each answer its own boundary; a text file's parts carry its type.
  const Answer css = get("/files/index.html", {"Range: bytes=0-1,4-5"});
  ASSERT_EQ(css.status, 206);
  const std::string boundary = boundary_of(css.header("Content-Type").value_or(""));
  const auto parts = parse_byteranges(css.body, boundary);
  ASSERT_TRUE(parts.has_value()) << css.body;
  EXPECT_EQ((*parts)[0].content_type, "text/html; charset=utf-8");
  // index.html begins "<h1>home", so offsets 4 and 5 are the "ho" after the four bytes of the
  // opening tag.
  EXPECT_EQ((*parts)[1].data, "ho");
  const Answer again = get("/files/index.html", {"Range: bytes=0-1,4-5"});
  EXPECT_NE(boundary_of(again.header("Content-Type").value_or("")), boundary);
  // HEAD describes the whole file.
  const Answer head = send("HEAD", "/files/digits.bin", {"Range: bytes=0-1,5-9"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "1000");
}

// A pattern that differs at every offset within a long run, so that a
// byte from the wrong place shows.
std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // i * 7 alone repeats every 256 bytes; i / 251 adds one at every 251st byte, so those periods
  // drift apart. Offset 0 gives 0, while offset 256 gives 1792 + 1, which is 1 after the mask. The
  // result depends on size alone, so tests can rebuild what they wrote.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

TEST_F(StaticFilesTest, LargeBodiesGoWithSendfileWholeAndInOrder) {
  const std::string big = pattern_bytes(3u << 20);
  write_file(root_ / "big.bin", big);
  StaticOptions options;
  options.sendfile_from = 0;  // the 1000-byte file too
  serve(options);
  const Answer whole = get("/files/big.bin");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Length"), std::to_string(big.size()));
  // Compared inside EXPECT_TRUE, so a mismatch reports a failure without printing megabytes of
  // binary data.
  EXPECT_TRUE(whole.body == big);
  const Answer part = get("/files/big.bin", {"Range: bytes=1000-2999999"});
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == big.substr(1000, 2999000));
  EXPECT_EQ(get("/files/digits.bin", {"Range: bytes=-3"}).body, "789");
  EXPECT_EQ(send("HEAD", "/files/big.bin").body, "");
  // Several ranges: each one a file segment of its own between part heads.
  const Answer parts = get("/files/big.bin", {"Range: bytes=5-200004,-100000,1000000-1000009"});
  ASSERT_EQ(parts.status, 206);
  EXPECT_EQ(parts.header("Content-Length"), std::to_string(parts.body.size()));
  const auto read =
      parse_byteranges(parts.body, boundary_of(parts.header("Content-Type").value_or("")));
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 3u);
  EXPECT_TRUE((*read)[0].data == big.substr(5, 200000));
  // The suffix starts at 3145728 - 100000 = 3045728, later in the file than the third range but
  // sent before it, so the server has to move backwards in the file between parts.
  EXPECT_TRUE((*read)[1].data == big.substr(big.size() - 100000));
  EXPECT_TRUE((*read)[2].data == big.substr(1000000, 10));

  // Pipelined on one connection: each file's bytes between its own head
  // and the next answer's.
  std::string both;
  for (const char* target : {"/files/digits.bin", "/files/big.bin", "/files/site.css"})
    both += std::string("GET ") + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
  // Only the last request asks for the close, which keeps the connection open for the earlier
  // answers and then ends the read loop below.
  both += "GET /files/digits.bin HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Bounds each recv to five seconds, so a server that stalls in the middle of an answer ends the
  // loop and fails the checks instead of hanging the test.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::send(fd, both.data(), both.size(), MSG_NOSIGNAL), static_cast<ssize_t>(both.size()));
  std::string got;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::string digits;
  for (int i = 0; i < 1000; ++i) digits += static_cast<char>('0' + i % 10);
  // Same order as the requests. A small file stands on both sides of the large one, so bytes that
  // overrun or arrive early would move a neighbour's head.
  const std::string bodies[] = {digits, big, "body{}", digits};
  std::size_t at = 0;
  for (const std::string& body : bodies) {
    const std::size_t head_end = got.find("\r\n\r\n", at);
    ASSERT_NE(head_end, std::string::npos);
    const std::string head = got.substr(at, head_end + 2 - at);
    // The CRLF after the number makes the match exact: "Content-Length: 6" would otherwise also be
    // found in a length of 60.
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos)
        << head;
    EXPECT_TRUE(got.compare(head_end + 4, body.size(), body) == 0);
    // at moves by the expected length, not by a search, so one byte too many or too few makes the
    // next head or the final comparison with got.size() fail.
    at = head_end + 4 + body.size();
  }
  EXPECT_EQ(at, got.size());
}

TEST_F(StaticFilesTest, AFileThatShrinksWhileSentEndsTheConnection) {
  // 48 MiB, meant to be far more than the socket buffers take, so the server is still in the
  // middle of the body when the file is cut to 1 MiB.
  const std::string big = pattern_bytes(48u << 20);
  write_file(root_ / "shrinks.bin", big);
  serve();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A small receive buffer, set before connect so that it applies from the start of the
  // connection, keeps the client from taking in much of the body before the truncation.
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Asks for no close, so the end of the connection seen below comes from the answer that could
  // not be completed and not from the request.
  const std::string request = "GET /files/shrinks.bin HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string got;
  char buffer[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    got.append(buffer, static_cast<std::size_t>(n));
  }
  // The answer is under way and the socket full: the file loses most of
  // its bytes.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(::truncate((root_ / "shrinks.bin").c_str(), 1 << 20), 0);
  bool closed = false;
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Only an orderly end of stream counts. A timeout or a reset also ends the loop but leaves
    // closed false, and the test fails.
    if (n == 0) closed = true;
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_TRUE(closed);
  const std::size_t body_at = got.find("\r\n\r\n") + 4;
  const std::size_t received = got.size() - body_at;
  // Fewer bytes than announced: the client can tell the answer is cut.
  // The bytes the file still holds are its own; those beyond that were
  // already in the socket buffers, whose pages of the file the truncation
  // took away under them (sendfile hands pages, not copies).
  EXPECT_LT(received, big.size());
  // Only the first 1 MiB still exists in the file after the truncation, so at most that much of
  // what was received is compared with the original pattern.
  const std::size_t kept = std::min(received, std::size_t{1} << 20);
  std::size_t first_wrong = 0;
  while (first_wrong < kept && got[body_at + first_wrong] == big[first_wrong]) ++first_wrong;
  EXPECT_EQ(first_wrong, kept);
}

std::size_t open_descriptors() {
  // Server and client share this process, so the descriptors of both are counted. The iterator's
  // own open directory is included as well, but in every call alike, so comparisons between two
  // counts hold.
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST_F(StaticFilesTest, AnAnswerCutShortByTheClientGivesItsFileBack) {
  write_file(root_ / "large.bin", pattern_bytes(16u << 20));
  serve();
  // Gives the server thread time to open what it keeps for itself before the baseline is taken; a
  // descriptor opened later would look like one not given back.
  std::this_thread::sleep_for(50ms);
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET /files/large.bin HTTP/1.1\r\nHost: t\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    char buffer[4096];
    // One successful read shows that the answer has begun and the file is in use. Closing with
    // most of the 16 MiB unsent then ends it from the client's side.
    ASSERT_GT(::recv(fd, buffer, sizeof buffer, 0), 0);  // under way
    ::close(fd);                                         // gone with most of the file unsent
  }
  // The server notices each close and gives back both descriptors (the
  // connection's and its file's), within a bounded wait.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (open_descriptors() > before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  // Counted again after the wait, so running into the deadline fails here and reports the number
  // still open.
  EXPECT_LE(open_descriptors(), before);
  // And it still serves.
  EXPECT_EQ(get("/files/site.css").body, "body{}");
}

TEST(StaticFilesRegistration, AMissingDirectoryOrABadPrefixIsRefused) {
  Lirn app;
  // Each of the two calls has a single fault: here the prefix is good and the directory is
  // missing, below the directory exists and the prefix lacks its leading "/".
  EXPECT_FALSE(app.static_files("/files", "/nonexistent-lirn-static-dir"));
  EXPECT_FALSE(app.static_files("files", "."));
}

// listen(":port") (and the test client, which serves as it does) keeps
// its answers: several ranges get the whole file, one range its 206.
TEST(StaticFilesUnderListenPort, SeveralRangesGetTheWholeFile) {
  char name[] = "/tmp/lirn-static-port-XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  write_file(fs::path(name) / "ten.txt", "0123456789");
  Lirn app;
  ASSERT_TRUE(app.static_files("/files", name));
  {
    // The client lives in an inner scope, so it is gone before the directory it is served from is
    // removed.
    TestClient client(app);
    const TestAnswer whole = client.get("/files/ten.txt", {"Range: bytes=0-1,5-6"});
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, "0123456789");
    const TestAnswer one = client.get("/files/ten.txt", {"Range: bytes=5-6"});
    EXPECT_EQ(one.status, 206);
    EXPECT_EQ(one.body, "56");
  }
  std::error_code ignored;
  fs::remove_all(name, ignored);
}

TEST(StaticFilesRegistration, AnOpenFileCacheOfNoTimeOrNoEntriesIsRefused) {
  Lirn app;
  StaticOptions negative;
  negative.open_file_cache_ms = -1;
  EXPECT_FALSE(app.static_files("/files", ".", negative));
  StaticOptions no_entries;
  no_entries.open_file_cache_ms = 1000;
  // Zero entries are refused together with a cache time that turns the cache on. The last case
  // sets only the time and is accepted, so the default number of entries is a valid one.
  no_entries.open_file_cache_entries = 0;
  EXPECT_FALSE(app.static_files("/files", ".", no_entries));
  StaticOptions kept;
  kept.open_file_cache_ms = 1000;
  EXPECT_TRUE(app.static_files("/files", ".", kept));
}

// With the loop's cache of open files, what is served is the file as it
// is now when it changes in place, and the one that was there (for the
// stated time) when it is replaced; every answer as without the cache.
TEST_F(StaticFilesTest, TheOpenFileCacheServesAChangeInPlaceAtOnce) {
  StaticOptions options;
  // One minute, meant to be far longer than the test runs, so a kept file does not expire between
  // two requests and the replaced file below is answered from the cache.
  options.open_file_cache_ms = 60000;
  options.precompressed = true;
  serve(options);
  const Answer first = get("/files/site.css");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "body{}");
  write_file(root_ / "site.css", "body{color:red}");  // the same inode, rewritten
  const Answer changed = get("/files/site.css");
  EXPECT_EQ(changed.body, "body{color:red}");
  EXPECT_EQ(changed.header("Content-Length"), "15");
  // The size goes from 6 to 15 bytes, and size is part of the tag, so the tags differ even if both
  // writes fell on the same timestamp.
  EXPECT_NE(changed.header("ETag"), first.header("ETag"));
  EXPECT_EQ(get("/files/site.css", {"If-None-Match: " + *changed.header("ETag")}).status, 304);
  // Replaced by another file: the one opened stays served for the stated time.
  write_file(root_ / "site.new", "replaced");
  // The rename puts another inode under the name, while the kept descriptor still refers to the
  // old one. That is why the old text is expected here, unlike after the rewrite in place.
  fs::rename(root_ / "site.new", root_ / "site.css");
  EXPECT_EQ(get("/files/site.css").body, "body{color:red}");
  // Index files, neighbours and ranges, through the cache as without it.
  EXPECT_EQ(get("/files/sub/").body, "<p>sub</p>");
  EXPECT_EQ(get("/files/app.js", {"Accept-Encoding: br"}).body, "BROTLI-BYTES");
  // The same request twice: the first can fill the cache and the second be answered from it, and
  // both must give the same bytes. The large file below is asked for twice for the same reason.
  EXPECT_EQ(get("/files/app.js", {"Accept-Encoding: br"}).body, "BROTLI-BYTES");
  EXPECT_EQ(get("/files/digits.bin", {"Range: bytes=2-3"}).body, "23");
  EXPECT_EQ(get("/files/missing.txt").status, 404);
  const std::string big = pattern_bytes(200000);
  write_file(root_ / "big.bin", big);
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(get("/files/big.bin").body == big);  // sendfile, a copy of the kept descriptor
}

// The directory's wildcard route is the framework's own: registering it
// says nothing, while a user's wildcard route still gets its warning.
TEST(StaticFilesRegistration, RegisteringSaysNothing) {
  Lirn app;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(app.static_files("/files", "."));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  testing::internal::CaptureStdout();
  app.get("/other/**", [](Context& ctx) { return ctx.text("x"); });
  // Looks for part of the text only, so the rest of the warning may change. It also shows that the
  // capture works, which the empty output expected above could not show.
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[WARNING] FastRouter failed"),
            std::string::npos);
}

TEST(FileConditions, HttpDatesInEveryForm) {
  const std::int64_t expected = 784111777;  // 1994-11-06 08:49:37 UTC
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), expected);
  EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), expected);
  // This form pads a one-digit day with a second space and names no zone. The form before it has a
  // two-digit year, with 94 read as 1994. All three give the same second.
  EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994"), expected);
  // The other two forms must end in GMT, so a different zone name is refused, as are an unknown
  // month, an hour of 25, an empty text and a bare number of seconds.
  EXPECT_FALSE(parse_http_date("Sun, 06 Nov 1994 08:49:37 UTC"));
  EXPECT_FALSE(parse_http_date("Sun, 06 Xyz 1994 08:49:37 GMT"));
  EXPECT_FALSE(parse_http_date("Sun, 06 Nov 1994 25:49:37 GMT"));
  EXPECT_FALSE(parse_http_date(""));
  EXPECT_FALSE(parse_http_date("784111777"));
}

TEST(FileConditions, QualitiesOfCodings) {
  // Qualities are whole thousandths, so they compare without floating point: no q means 1000, 0.5
  // is 500 and 0.001 is 1. Names and the "q" are matched in either case, and "x-gzip" counts as
  // gzip.
  EXPECT_EQ(coding_quality("gzip", "gzip"), 1000);
  EXPECT_EQ(coding_quality("GZIP;Q=0.5", "gzip"), 500);
  EXPECT_EQ(coding_quality("gzip;q=0", "gzip"), 0);
  EXPECT_EQ(coding_quality("gzip;q=0.000", "gzip"), 0);
  EXPECT_EQ(coding_quality("gzip;q=0.001", "gzip"), 1);
  EXPECT_EQ(coding_quality("x-gzip", "gzip"), 1000);
  EXPECT_EQ(coding_quality("br", "gzip"), 0);
  EXPECT_EQ(coding_quality("*;q=0.3, br;q=0", "gzip"), 300);
  // A coding named in the list is judged by its own entry and "*" speaks only for those not named,
  // so br stays at 0 here while gzip gets 300 from the same header.
  EXPECT_EQ(coding_quality("*;q=0.3, br;q=0", "br"), 0);
  EXPECT_EQ(coding_quality("", "gzip"), 0);
}

}  // namespace
}  // namespace lirn
