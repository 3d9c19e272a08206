#pragma once
// Which HTTP a loop's answers follow. listen(":port") and
// listen_picoev_with_config() keep their fixed answers byte for byte;
// listen(ServerSettings) serves what a service's clients expect of an
// origin server besides (the settings that shape it are ServerSettings').
// Made once per loop when serving starts, read by the intake and the
// writer for every request.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lirn {

struct HttpRules {
  // Served by listen(ServerSettings): the fuller HTTP. False: the fixed
  // answers of listen(":port").
  bool service = false;
  // HEAD by the GET route, OPTIONS and 405 with Allow (see MethodAnswers):
  // ServerSettings::method_answers, for listen(ServerSettings) only.
  bool method_answers = false;
  // The idle time-out the loop enforces between requests, which a kept
  // connection's Keep-Alive line announces (service only).
  std::int32_t idle_timeout_secs = 0;
  // Every answer carries a Date line (service only; ServerSettings::date_header).
  bool date = false;
  // gzip for the answers a client accepts it for (service only; see
  // ServerSettings::compression and lirn/server/compression.h).
  struct Compression {
    bool on = false;
    int level = 6;                   // zlib's 1 (fastest) to 9 (smallest)
    std::size_t min_bytes = 0;       // bodies shorter than this go as they are
    std::vector<std::string> types;  // media type patterns (see compressible_type())
  } compression;
  // How long a reply taken with ctx.defer() may take before it is answered
  // with 503 (ServerSettings::reply_timeout_secs; listen(":port") keeps
  // the default).
  std::int32_t reply_timeout_secs = 30;
  // WebSocket routes, upgraded by listen(ServerSettings) only (see
  // ServerSettings::websocket_max_message_bytes and _buffered_bytes).
  std::size_t websocket_max_message_bytes = std::size_t{16} << 20;
  std::size_t websocket_max_buffered_bytes = std::size_t{16} << 20;
  // Bytes a streamed body may hold before its producer is asked to wait
  // (ServerSettings::stream_buffer_bytes; listen(":port") keeps the default).
  std::size_t stream_buffer_bytes = 64 * 1024;
  // The loop serves the TLS listener: its requests' Context::secure.
  bool tls = false;
  // The TestClient's: no socket behind the connection. A WebSocket
  // handshake is answered with the 101 listen(ServerSettings) would give
  // (or its refusal), and the connection closes after it.
  bool without_socket = false;
};

}  // namespace lirn
