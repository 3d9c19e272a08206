#include "lirn/server/server_settings.h"

#include "lirn/server/listen_address.h"

namespace lirn {
namespace {

constexpr std::int32_t kMaxThreads = 256;

std::string problem(const char* name, long long value, const char* rule) {
  return std::string(name) + ": " + std::to_string(value) + " (" + rule + ")";
}

}  // namespace

std::string invalid_server_setting(const ServerSettings& s) {
  if (!s.host.empty() &&
      !parse_listen_address((s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host) +
                            ":1")) {
    return "host: " + s.host +
           " (an IPv4 or IPv6 address, \"localhost\", or empty for every interface)";
  }
  if (s.port < 0 || s.port > 65535)
    return problem("port", s.port, "0 to 65535; 0 chooses a free port");
  if (s.threads < 1 || s.threads > kMaxThreads) return problem("threads", s.threads, "1 to 256");
  if (s.max_connections < 1) return problem("max_connections", s.max_connections, "at least 1");
  if (s.backlog < 1) return problem("backlog", s.backlog, "at least 1");
  if (s.idle_timeout_secs < 1)
    return problem("idle_timeout_secs", s.idle_timeout_secs, "at least 1");
  if (s.request_timeout_secs < 1) {
    return problem("request_timeout_secs", s.request_timeout_secs, "at least 1");
  }
  if (s.max_body < 1) return problem("max_body", s.max_body, "at least 1 byte");
  if (s.max_bodies_total < 1)
    return problem("max_bodies_total", s.max_bodies_total, "at least 1 byte");
  if (s.max_answers_total < 1)
    return problem("max_answers_total", s.max_answers_total, "at least 1 byte");
  if (s.send_timeout_secs < 1)
    return problem("send_timeout_secs", s.send_timeout_secs, "at least 1");
  if (s.drain_timeout_secs < 0)
    return problem("drain_timeout_secs", s.drain_timeout_secs, "0 or more");
  if (s.reply_timeout_secs < 1)
    return problem("reply_timeout_secs", s.reply_timeout_secs, "at least 1");
  if (s.drain_grace_ms < 0) return problem("drain_grace_ms", s.drain_grace_ms, "0 or more");
  // The grace belongs to the drain, which drain_timeout_secs bounds.
  if (const std::int64_t most = static_cast<std::int64_t>(s.drain_timeout_secs) * 1000;
      s.drain_grace_ms > most) {
    const std::string rule = "at most drain_timeout_secs x 1000 = " + std::to_string(most) +
                             "; lower it or raise drain_timeout_secs";
    return problem("drain_grace_ms", s.drain_grace_ms, rule.c_str());
  }
  // reuse_port, stop_on_signals, method_answers, date_header and
  // fixed_answers: either value serves.
  return "";
}

}  // namespace lirn
