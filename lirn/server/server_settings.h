#pragma once
// How an application serves when it calls listen(const ServerSettings&):
// the one record for where, on how many threads, with which limits and how
// it stops. listen(":9999") keeps its fixed values (one thread, a backlog of
// 128, 1,024 descriptors); this record's defaults are those a service
// starts from.

#include <cstdint>
#include <string>
#include <vector>

namespace lirn {

// One certificate the TLS listener presents: a PEM chain (the server's
// certificate first, then the intermediates a client needs to reach its
// root) and the PEM private key that matches it.
struct TlsCertificate {
  std::string chain_file;
  std::string key_file;
  // The host names (SNI) this certificate is chosen for: exact names, or
  // "*.example.com" for any one label before example.com (not example.com
  // itself, nor a.b.example.com: RFC 6125, section 6.4.3). Empty: the DNS
  // names of the certificate's subjectAltName.
  std::vector<std::string> names;
};

// HTTPS served on a port of its own (listen(ServerSettings) only). TLS 1.2
// and 1.3 alone, with the ciphers of Mozilla's "intermediate" profile:
// forward secrecy always, and in TLS 1.2 only AEAD ciphers (GCM,
// ChaCha20-Poly1305). ALPN offers "http/1.1"; a client that asks only for
// other protocols is refused (RFC 7301, section 3.2).
struct TlsSettings {
  // No certificate: no TLS listener. The first one is the default, for
  // clients that send no server name or one no certificate names.
  std::vector<TlsCertificate> certificates;
  // The TLS listener's port, on ServerSettings::host; 0 chooses a free one
  // (Lirn::bound_tls_port() tells which).
  std::int32_t port = 8443;
  // A connection whose handshake has not finished this long after it was
  // accepted is closed: handshakes cost the server far more than a plain
  // request, and a client that stalls one holds a connection for nothing.
  // 10 s covers a slow mobile link's round trips several times over.
  std::int32_t handshake_timeout_secs = 10;
  // Session tickets (a returning client skips the full handshake, on
  // whichever loop it reaches) are sealed with a key made anew this often;
  // the key before still opens tickets for one period more, so a ticket
  // lives at most two periods. An hour, as Mozilla advises rotating them
  // at least daily and a returning visitor mostly returns within minutes.
  std::int32_t ticket_key_rotation_secs = 3600;
  // Kernel TLS for sending (Linux): after a connection's handshake its
  // sending keys go to the kernel, which encrypts what the server sends, so
  // file answers go with sendfile(2) straight from the page cache instead
  // of being read and encrypted by the server; receiving stays in OpenSSL.
  // Where the kernel has no "tls" module, one line says so and connections
  // are served as without it. Off by default until it has been served on a
  // kernel with the module (the keys are checked against records sealed as
  // the kernel seals them).
  bool kernel_tls = false;
};

struct ServerSettings {
  // "" serves every interface (IPv4 and IPv6); or an address ("127.0.0.1",
  // "::1") or "localhost".
  std::string host;
  // 0: a free port the system chooses; Lirn::bound_port() tells which.
  std::int32_t port = 8080;
  // Event loops, each on a thread of its own with its own listening socket
  // on the port (SO_REUSEPORT), connections, request storage and route caches.
  std::int32_t threads = 1;
  // What the event loops wait with. "epoll": readiness (poll(2) on a build
  // configured with -DLIRN_POLLER=poll). "uring": io_uring, on a build
  // configured with -DLIRN_POLLER=uring (liburing); where the kernel gives
  // no ring (too old, io_uring_setup refused by a seccomp filter or by
  // kernel.io_uring_disabled) the loops serve on epoll and one line on
  // standard error says why. "auto": the same, for a server that takes
  // whichever it can have. "epoll" by default: on loopback, io_uring has
  // not measured faster than epoll for this server's small answers.
  std::string poller = "epoll";
  // Open connections of the process. The descriptor limit is raised to fit
  // as far as the system allows (its hard limit); beyond that, the longest
  // idle connections make room for newcomers.
  std::int32_t max_connections = 1024;
  // Connections the system queues before they are accepted (as nginx's 511).
  std::int32_t backlog = 511;
  std::int32_t idle_timeout_secs = 120;           // between requests on a kept connection
  std::int32_t request_timeout_secs = 60;         // first byte of a request to the end of its body
  std::int64_t max_body = std::int64_t{1} << 20;  // bytes; beyond it 413
  std::int64_t max_bodies_total = std::int64_t{64}
                                  << 20;  // bytes of bodies being received, per thread
  // Bytes of answers waiting for slow readers, per thread (beyond a small
  // allowance per connection). A request that finds them past it is
  // answered by closing readers to make room: at once, the one that has
  // taken no byte of its answers for the longest, if for a second or more;
  // otherwise the request waits, and once it has waited a second, the
  // reader that has taken nothing for the longest is closed whatever the
  // time. So no request waits much more than two seconds for slow readers
  // (a slow-read attack is no outage), readers that keep up go last, and
  // the memory stays within this total and an answer.
  std::int64_t max_answers_total = std::int64_t{64} << 20;
  // A connection whose answers wait and whose client takes none of their
  // bytes for this long is closed.
  std::int32_t send_timeout_secs = 60;
  // How long stop() lets busy connections finish before closing them.
  std::int32_t drain_timeout_secs = 10;
  // How long a reply a handler took with ctx.defer() may go unanswered:
  // then the client gets 503 and a line names the route, and a later
  // completion is ignored. 30 s: longer than a slow database query, far
  // shorter than the 120 s a connection may idle (a client is answered
  // before its connection times out).
  std::int32_t reply_timeout_secs = 30;
  // Bytes a streamed body (ctx.stream(), lirn/core/stream.h) may hold for a
  // client that reads slower than its producer writes: past them write()
  // returns false until the client has taken some. 64 KiB keeps a few
  // socket buffers' worth ready (a fast client never waits on the
  // producer) while 10,000 streams hold at most 640 MiB, whatever the
  // bodies' sizes.
  std::int64_t stream_buffer_bytes = 64 * 1024;
  // How long, after stop(), the server goes on serving as before but with
  // every answer saying "Connection: close": kept-alive connections and
  // new ones are read and their next request answered, then closed; those
  // that send nothing are closed when the grace ends. The drain still ends
  // as soon as no connection is left, and never after drain_timeout_secs
  // (a longer grace ends with the drain time). The default, 6 s, covers a load
  // balancer noticing that the instance is going: HAProxy's default health
  // check (every 2 s, down after 3 failures) takes up to 6 s, during which
  // it still sends requests here. 0: idle connections close at once, and
  // so does the listening socket, as listen(":port") does.
  std::int32_t drain_grace_ms = 6000;
  // Let other processes listen on the same port too (rolling restarts);
  // always on with more than one thread.
  bool reuse_port = false;
  // SIGTERM and SIGINT call stop() while serving (the previous handlers
  // come back when listen() returns).
  bool stop_on_signals = false;
  // A request whose method has no route for its path is answered from the
  // routes the path has: HEAD by the GET route without the body, OPTIONS
  // with 204 and an Allow line, any other method with 405 and Allow (RFC
  // 9110, sections 9.3.2, 9.3.7, 15.5.6); only a path no route knows goes
  // to the not-found handler. On by default, as a service's clients expect
  // of an origin server (a general-purpose server supports HEAD: RFC 9110,
  // section 9.1); false answers such requests as listen(":port") does.
  bool method_answers = true;
  // Every answer carries a Date line, the time it was made (RFC 9110,
  // section 6.6.1: an origin server with a clock sends one; caches and
  // clients reckon an answer's age from it). Off only where something in
  // front adds its own, or where a host without a trustworthy clock must
  // send none. The text is made once a second per thread, not per request.
  bool date_header = true;
  // gzip-codes answers for clients whose Accept-Encoding takes gzip (RFC
  // 9110, section 12.5.3): those of a type in compress_types, of
  // compress_min_bytes or more, but not for 204, 206, 304, an answer with a
  // Content-Encoding of its own or "Cache-Control: no-transform". HEAD gets
  // the heads its GET would (Content-Encoding, the coded length, the weak
  // ETag), with no Content-Length when the handler gave no body to code.
  // Every answer that could have been compressed carries "Vary:
  // Accept-Encoding", and a strong ETag of a compressed one goes weak.
  // Streamed bodies without a length are coded piece by piece, with a
  // deflate stream of 64 KiB each (see lirn/core/stream.h).
  // Off by default, as nginx's gzip is: compressing a secret (a CSRF
  // token, a session id) next to text an attacker has the page reflect
  // lets the attacker guess the secret a byte at a time from the answers'
  // lengths (BREACH). Turn it on for content that mixes no secret with
  // reflected input, or where the secrets are masked per answer.
  bool compression = false;
  // Bodies shorter than this go as they are: below about 1 KiB, gzip's 18
  // bytes of framing and the time spent win next to nothing, and the body
  // likely fits one packet anyway.
  std::int64_t compress_min_bytes = 1024;
  // zlib's level, 1 (fastest) to 9 (smallest). 6, zlib's own default, gets
  // nearly all of 9's size at a fraction of its time.
  std::int32_t compress_level = 6;
  // The media types compressed: "type/subtype", "type/*" for any subtype,
  // or "+suffix" for the structured-syntax suffix of any type ("+json" takes
  // application/problem+json). The default is the text types; images,
  // audio, video and archives are compressed already.
  std::vector<std::string> compress_types = {"text/*",
                                             "application/json",
                                             "application/javascript",
                                             "application/xml",
                                             "image/svg+xml",
                                             "+json",
                                             "+xml"};
  // Threads of the worker pool, which runs the handlers of routes
  // registered with RouteOptions::on_worker_pool (blocking work: a
  // database, a file, another service) so that they hold no event loop.
  // 0, the default: no pool and no thread started, as before it existed;
  // an application with such routes is then refused at listen(). The
  // threads start only when some route is on the pool. For work that waits
  // rather than computes, several times the cores serve well.
  std::int32_t worker_threads = 0;
  // Jobs that may wait for a worker, beyond those running: a request that
  // finds this many waiting is answered 503 (with "Retry-After: 1") at once
  // rather than queued. 1,024, as many as max_connections' default: every
  // connection of a default server may have a request waiting, while a
  // backlog far beyond what the workers clear within reply_timeout_secs
  // (each job holding its request's copy) is refused early instead of
  // answered 503 after 30 s.
  std::int32_t worker_queue_limit = 1024;
  // Answer exactly as listen(":port") does, byte for byte, whatever the
  // settings above say of the heads (no Date, its fixed reason phrases, its
  // Keep-Alive line): for a program whose answers are compared with
  // fixture_server's while it serves on several threads. Off: the heads a
  // service's clients expect.
  bool fixed_answers = false;
  // WebSocket routes (Lirn::websocket()). The longest message a client may
  // send, all its fragments together; a longer one closes the connection
  // with 1009. 16 MiB: far above chat and JSON messages, low enough that a
  // few hundred clients at the limit cannot exhaust a small host.
  std::int64_t websocket_max_message_bytes = std::int64_t{16} << 20;
  // The most bytes one WebSocket connection may have queued for its peer;
  // a send that would pass it fails, and the connection closes with 1008
  // (policy violation: the client does not read what it is sent). Room
  // for one message of the largest size a client may send, so echoing
  // never trips it on a client that reads.
  std::int64_t websocket_max_buffered_bytes = std::int64_t{16} << 20;
  // HTTPS on tls.port besides (see TlsSettings); off while tls.certificates
  // is empty.
  TlsSettings tls;
  // With TLS on: plain HTTP is served on `port` too. false: only the TLS
  // port. Ignored without TLS.
  bool serve_plain = true;
};

// What is wrong with `settings`, as "NAME: VALUE (what it must be)", or ""
// when they can be served.
std::string invalid_server_setting(const ServerSettings& settings);

}  // namespace lirn
