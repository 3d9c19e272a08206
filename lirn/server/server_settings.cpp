/*
 * Checks a settings record before anything is served and describes the first value that cannot be
 * used. The checks run in a fixed order and return at the first failure, so a record with several
 * bad values reports them one at a time, from one call to the next. Numeric failures get their
 * text from one shared formatter, while text fields build their own message with the value in it.
 * The record is only read: nothing is clamped or filled in.
 */
#include "lirn/server/server_settings.h"

#include <string_view>

#include "lirn/core/header.h"
#include "lirn/server/listen_address.h"

namespace lirn {
namespace {

// The rule texts below spell out 256 and 1024 as literals, so changing either constant means
// changing its message too.
constexpr std::int32_t kMaxThreads = 256;
// Far beyond what waiting work needs; a number past it is a typing slip.
constexpr std::int32_t kMaxWorkerThreads = 1024;

// Taking long long lets the 32-bit and 64-bit fields share this one formatter. A port of 70000
// gives "port: 70000 (0 to 65535; 0 chooses a free port)".
std::string problem(const char* name, long long value, const char* rule) {
  return std::string(name) + ": " + std::to_string(value) + " (" + rule + ")";
}

// A compress_types entry: "type/subtype" or "type/*", both tokens, or
// "+suffix" (see compressible_type()).
bool is_type_pattern(std::string_view pattern) {
  // The plus sign is cut off first, so "+json" is judged by "json" alone.
  if (pattern.starts_with('+')) return is_token(pattern.substr(1));
  const std::size_t slash = pattern.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = pattern.substr(0, slash);
  const std::string_view subtype = pattern.substr(slash + 1);
  return type != "*" && is_token(type) && is_token(subtype);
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
  // Only the exact spelling is checked here, not whether the build or the kernel offers io_uring.
  if (s.poller != "epoll" && s.poller != "uring" && s.poller != "auto") {
    return "poller: \"" + s.poller +
           "\" (\"epoll\", \"uring\" for io_uring on a build with -DLIRN_POLLER=uring, or "
           "\"auto\" for io_uring where it can be had)";
  }
  // From here on, a minimum of 1 means zero is refused rather than read as "no limit"; the fields
  // where zero has a meaning of its own allow it explicitly.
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
  if (s.stream_buffer_bytes < 1)
    return problem("stream_buffer_bytes", s.stream_buffer_bytes, "at least 1 byte");
  if (s.drain_grace_ms < 0) return problem("drain_grace_ms", s.drain_grace_ms, "0 or more");
  if (s.worker_threads < 0 || s.worker_threads > kMaxWorkerThreads) {
    return problem("worker_threads", s.worker_threads,
                   "0 for no worker pool, or up to 1024 threads");
  }
  if (s.worker_queue_limit < 1)
    return problem("worker_queue_limit", s.worker_queue_limit, "at least 1 waiting job");
  if (s.websocket_max_message_bytes < 1)
    return problem("websocket_max_message_bytes", s.websocket_max_message_bytes, "at least 1 byte");
  if (s.websocket_max_buffered_bytes < 1)
    return problem("websocket_max_buffered_bytes", s.websocket_max_buffered_bytes,
                   "at least 1 byte");
  if (s.compress_min_bytes < 0)
    return problem("compress_min_bytes", s.compress_min_bytes, "0 or more bytes");
  if (s.compress_level < 1 || s.compress_level > 9)
    return problem("compress_level", s.compress_level, "1 (fastest) to 9 (smallest)");
  // Entries are checked even while compression is off; an empty list passes.
  for (const std::string& type : s.compress_types) {
    if (!is_type_pattern(type)) {
      return "compress_types: \"" + type +
             "\" (a media type such as \"text/html\", \"text/*\" for any subtype, or "
             "\"+json\" for a suffix; no parameters)";
    }
  }
  // Without a certificate the other TLS fields go unchecked, since no TLS listener will use them.
  if (!s.tls.certificates.empty()) {
    if (s.tls.port < 0 || s.tls.port > 65535)
      return problem("tls.port", s.tls.port, "0 to 65535; 0 chooses a free port");
    // Two zeros are no clash, as each listener then gets a free port of its own. With both ports
    // at 8443 the record fails only while serve_plain is true.
    if (s.serve_plain && s.tls.port != 0 && s.tls.port == s.port)
      return problem("tls.port", s.tls.port,
                     "not the plain port: serve_plain = false to serve TLS alone");
    if (s.tls.handshake_timeout_secs < 1)
      return problem("tls.handshake_timeout_secs", s.tls.handshake_timeout_secs, "at least 1");
    if (s.tls.ticket_key_rotation_secs < 1)
      return problem("tls.ticket_key_rotation_secs", s.tls.ticket_key_rotation_secs, "at least 1");
    // Only the presence of both paths is checked; the files are not opened here, and an empty
    // names list is accepted.
    for (const TlsCertificate& c : s.tls.certificates) {
      if (c.chain_file.empty() || c.key_file.empty())
        return "tls.certificates: an entry without chain_file or key_file (both PEM files)";
    }
  }
  // reuse_port, stop_on_signals, method_answers, date_header, compression
  // and fixed_answers: either value serves.
  return "";
}

}  // namespace lirn
