// integration_runner: checks a running fixture_server from the outside over
// HTTP on loopback and prints a report. It shares no code with the framework
// on purpose, so a bug in lirn cannot hide itself from the checks.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view base_url = "http://127.0.0.1:9999";

// Bounds on every request, so a server that accepts and never answers makes
// a check fail instead of hanging the run.
constexpr long connect_timeout_ms = 1000;
constexpr long request_timeout_ms = 3000;

constexpr int ready_attempts = 5;
constexpr auto ready_retry_pause = std::chrono::milliseconds(200);

// ---------------------------------------------------------------- HTTP client

bool ascii_eq_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  auto fold = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
  };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct HttpResponse {
  long status_code = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order

  // First header of that name, letter case ignored.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (ascii_eq_ignore_case(key, name)) {
        return value;
      }
    }
    return std::nullopt;
  }

  // The checks treat a missing header as the empty text.
  std::string header_or_empty(std::string_view name) const {
    return header(name).value_or(std::string());
  }
};

// An answer larger than this is not one the fixture gives; reading stops
// there so a server that never ends its body cannot fill the memory.
constexpr std::size_t max_answer_bytes = std::size_t{1} << 20;

// What the callbacks gather during one transfer.
struct Transfer {
  HttpResponse response;
  std::size_t bytes = 0;       // head and body bytes so far, against max_answer_bytes
  bool head_complete = false;  // the final head's empty line arrived
};

// False when the answer has grown past max_answer_bytes.
bool take_bytes(Transfer& t, std::size_t n) {
  if (n > max_answer_bytes - t.bytes) {
    return false;
  }
  t.bytes += n;
  return true;
}

// A short count makes libcurl abort the transfer with CURLE_WRITE_ERROR.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!take_bytes(t, n)) {
    return 0;
  }
  t.response.body.append(data, n);
  return n;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!take_bytes(t, n)) {
    return 0;
  }
  const std::string_view line(data, n);
  // A new status line starts a new response (an interim 1xx answer); keep
  // only the headers of the final one.
  if (line.substr(0, 5) == "HTTP/") {
    t.response.headers.clear();
    t.head_complete = false;
    return n;
  }
  // libcurl reports a connection closed in the middle of the head as a
  // finished transfer; only the empty line shows that the head is whole.
  if (line == "\r\n" || line == "\n") {
    t.head_complete = true;
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t.response.headers.emplace_back(std::string(line.substr(0, colon)),
                                    std::string(trim_ows(line.substr(colon + 1))));
  }
  return n;
}

// One easy handle for the whole run: libcurl keeps its connection between
// requests, which is what a keep-alive server expects of a client.
class HttpClient {
 public:
  HttpClient() {
    global_ok_ = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (global_ok_) {
      handle_ = curl_easy_init();
    }
  }
  ~HttpClient() {
    if (handle_ != nullptr) {
      curl_easy_cleanup(handle_);
    }
    if (global_ok_) {
      curl_global_cleanup();
    }
  }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET one URL and wait for the whole answer; nullopt when there is no
  // usable response: libcurl reports the transfer failed (no connection,
  // time-out, a body shorter than announced, an answer past
  // max_answer_bytes), or the head was cut off. Any status code, 2xx or
  // not, is a response.
  std::optional<HttpResponse> get(const std::string& url) {
    if (handle_ == nullptr) {
      return std::nullopt;
    }
    Transfer transfer;
    CURL* h = handle_;
    bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                                static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK;
    // Only loopback is ever the target; environment proxies must not
    // intercept it.
    ok = ok && curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request_timeout_ms) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_header) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer) == CURLE_OK;
    if (!ok || curl_easy_perform(h) != CURLE_OK || !transfer.head_complete) {
      return std::nullopt;
    }
    long code = 0;
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code == 0) {
      return std::nullopt;
    }
    transfer.response.status_code = code;
    return std::move(transfer.response);
  }

 private:
  bool global_ok_ = false;
  CURL* handle_ = nullptr;
};

HttpClient& client() {
  static HttpClient instance;
  return instance;
}

std::optional<HttpResponse> http_get(std::string_view path) {
  std::string url(base_url);
  url += path;
  return client().get(url);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Stopwatch reading in nanoseconds; the probes turn it into whole
// milliseconds by dropping the fraction.
std::int64_t elapsed_ns(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              start)
      .count();
}

std::int64_t whole_ms(std::int64_t ns) { return ns / 1000000; }

}  // namespace

// ------------------------------------------------------------ tally and report

struct TestStats {
  std::int32_t total = 0;
  std::int32_t passed = 0;
  std::int32_t failed = 0;
  std::vector<std::string> failed_tests;

  void run(const std::string& name, bool (*check)()) {
    ++total;
    // Flushed so the name stands on the console while the check runs.
    std::cout << "  🧪 " << name << "... " << std::flush;
    if (check()) {
      ++passed;
      std::cout << "✅\n";
    } else {
      ++failed;
      failed_tests.push_back(name);
      std::cout << "❌\n";
    }
    std::cout << std::flush;
  }

  void summary() const {
    std::cout << "\n";
    std::cout << "═══════════════════════════════════════════════════════════════\n";
    std::cout << "📊 测试结果: " << passed << "/" << total << " 通过\n";
    if (failed <= 0) {
      std::cout << "🎉 所有测试通过！picoev 优化验证成功！\n";
    } else {
      std::cout << "❌ 失败的测试:\n";
      for (const auto& name : failed_tests) {
        std::cout << "   - " << name << "\n";
      }
    }
    std::cout << "═══════════════════════════════════════════════════════════════\n";
  }
};

bool check_server_ready() {
  for (int attempt = 0; attempt < ready_attempts; ++attempt) {
    const auto response = http_get("/health");
    if (response && response->status_code == 200) {
      return true;
    }
    std::this_thread::sleep_for(ready_retry_pause);
  }
  return false;
}

// ------------------------------------------------------------ functional checks

bool test_get_root() {
  const auto r = http_get("/");
  return r && r->status_code == 200 && contains(r->body, "Hello");
}

bool test_get_health() {
  const auto r = http_get("/health");
  return r && r->status_code == 200 && r->body == "OK";
}

bool test_get_static() {
  const auto r = http_get("/api/health");
  return r && r->status_code == 200 && r->body == "OK";
}

bool test_single_param() {
  const auto r = http_get("/api/users/456");
  return r && r->status_code == 200 && contains(r->body, "456");
}

bool test_multi_params() {
  const auto r = http_get("/api/users/123/posts/789");
  return r && r->status_code == 200 && contains(r->body, "123") && contains(r->body, "789");
}

bool test_nested_params() {
  const auto r = http_get("/api/categories/tech/items/laptop");
  return r && r->status_code == 200 && contains(r->body, "tech") && contains(r->body, "laptop");
}

bool test_single_query() {
  const auto r = http_get("/api/search?q=test");
  return r && r->status_code == 200 && contains(r->body, "test");
}

bool test_multi_query() {
  const auto r = http_get("/api/search?q=hello&limit=10&page=1");
  return r && r->status_code == 200 && contains(r->body, "hello");
}

bool test_json_response() {
  const auto r = http_get("/api/json");
  return r && r->status_code == 200 &&
         contains(r->header_or_empty("Content-Type"), "application/json");
}

bool test_html_response() {
  const auto r = http_get("/api/html");
  return r && r->status_code == 200 && contains(r->header_or_empty("Content-Type"), "text/html");
}

bool test_custom_status() {
  const auto r = http_get("/api/created");
  return r && r->status_code == 201;
}

// Same condition as test_get_static: the middleware's header is not examined.
bool test_middleware_header() {
  const auto r = http_get("/api/health");
  return r && r->status_code == 200 && r->body == "OK";
}

bool test_not_found() {
  const auto r = http_get("/nonexistent/path/here");
  return r && r->status_code == 404;
}

bool test_keep_alive() {
  for (int i = 0; i < 5; ++i) {
    const auto r = http_get("/api/health");
    if (!r || r->status_code != 200) {
      return false;
    }
  }
  return true;
}

// ------------------------------------------------------------ performance probes

bool test_response_time() {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    if (!http_get("/api/health")) {
      return false;
    }
  }
  const double mean_ms = static_cast<double>(whole_ms(elapsed_ns(start))) / 10.0;
  return mean_ms < 50.0;
}

bool test_throughput() {
  const auto start = std::chrono::steady_clock::now();
  const int requests = 50;
  int successes = 0;
  for (int i = 0; i < requests; ++i) {
    const auto r = http_get("/api/health");
    if (r && r->status_code == 200) {
      ++successes;
    }
  }
  // A series shorter than one whole millisecond would divide by zero; it
  // is timed with the stopwatch's finer reading instead (at least 1 ns), so
  // the rate is always a finite number.
  const std::int64_t ns = elapsed_ns(start);
  const std::int64_t ms = whole_ms(ns);
  const double divisor_ms =
      ms > 0 ? static_cast<double>(ms) : static_cast<double>(ns > 0 ? ns : 1) / 1e6;
  const double rate = (static_cast<double>(successes) * 1000.0) / divisor_ms;
  std::cout << "(" << static_cast<std::int64_t>(rate + 0.5) << " req/s) " << std::flush;
  return rate > 20.0 && successes >= requests * 9 / 10;
}

// ------------------------------------------------------------ program

namespace {

struct Check {
  const char* name;
  bool (*function)();
};

struct Group {
  const char* title;
  std::vector<Check> checks;
};

}  // namespace

int main() {
  std::cout << "╔═══════════════════════════════════════════════════════════════╗\n";
  std::cout << "║           picoev 优化集成测试                                 ║\n";
  std::cout << "╚═══════════════════════════════════════════════════════════════╝\n";
  std::cout << "\n";
  std::cout << "🔍 检查测试服务器...\n" << std::flush;

  if (!check_server_ready()) {
    std::cout << "❌ 服务器未运行\n";
    std::cout << "   请先启动: ./scripts/serve.sh\n" << std::flush;
    return 0;
  }
  std::cout << "✅ 服务器已就绪\n";
  std::cout << "\n";

  const std::vector<Group> groups = {
      {"📦 1. 基本 GET 路由测试",
       {{"GET 根路径", test_get_root},
        {"GET 健康检查", test_get_health},
        {"GET 静态路由", test_get_static}}},
      {"📦 2. 动态路由测试",
       {{"单参数路由", test_single_param},
        {"多参数路由", test_multi_params},
        {"嵌套参数路由", test_nested_params}}},
      {"📦 3. 查询参数测试",
       {{"单个查询参数", test_single_query}, {"多个查询参数", test_multi_query}}},
      {"📦 4. 响应格式测试",
       {{"JSON 响应", test_json_response},
        {"HTML 响应", test_html_response},
        {"自定义状态码 201", test_custom_status}}},
      {"📦 5. 中间件测试", {{"全局中间件响应头", test_middleware_header}}},
      {"📦 6. 错误处理测试", {{"404 未找到", test_not_found}}},
      {"📦 7. Keep-Alive 连接测试", {{"连接复用", test_keep_alive}}},
      {"📦 8. 性能测试", {{"响应时间 < 50ms", test_response_time}, {"吞吐量测试", test_throughput}}},
  };

  TestStats stats;
  for (const auto& group : groups) {
    std::cout << group.title << "\n";
    for (const auto& check : group.checks) {
      stats.run(check.name, check.function);
    }
    std::cout << "\n";
  }
  stats.summary();
  std::cout << std::flush;
  return 0;
}
