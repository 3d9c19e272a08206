// A TLS connection as the loop serves it: the server's TlsSession around an
// HTTP/1 connection of a small application, fed the records a client
// sends, mutated.
//
// The first byte says how the client is made; the rest is either
//  - raw: the client's bytes themselves, fed as they are (the seed corpus
//    holds ClientHellos this target recorded from an OpenSSL client, so
//    libFuzzer's mutator works over real first flights), or
//  - live: a list of edits applied to the records of a real OpenSSL
//    client in memory that does a full handshake (or resumes with a
//    ticket from this process's first connection) and then asks two
//    requests: a byte changed, a record's content type, version or
//    length field changed, a record cut short, sent twice, dropped, or a
//    made-up record put before it.
// Either way the server must not crash or leak (ASan), its output stays
// bounded, and a live client whose records went through unchanged gets
// exactly the right answers, resumes when it has a ticket, and hears the
// server's close_notify after its own. The server's key and certificate are made at
// start; nothing secret is in the corpus.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lirn/app.h"
#include "lirn/http1/connection_factory.h"
#include "lirn/server/intake.h"
#include "lirn/server/request_storage.h"
#include "lirn/tls/tls_context.h"
#include "lirn/tls/tls_session.h"

namespace {

constexpr std::string_view kRequests =
    "GET / HTTP/1.1\r\nHost: t\r\n\r\n"
    "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nhello there";
// What a client whose records were not touched reads, byte for byte.
constexpr std::string_view kAnswers =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n"
    "Keep-Alive: timeout=30, max=10000\r\nContent-Length: 14\r\n\r\nhello over tls"
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n"
    "Keep-Alive: timeout=30, max=10000\r\nContent-Length: 11\r\n\r\nhello there";
// The server's output for one input: a handshake (the certificate is a
// few hundred bytes), two small answers and an alert fit many times over;
// more means it answered what it should not have.
constexpr std::size_t kMaxOutput = 64 * 1024;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "tls_session_fuzzer: %s\n", what);
    std::abort();
  }
}

// A P-256 key and a self-signed certificate, written where the context
// reads them and removed once it has.
struct Made {
  std::string folder, chain, key;
};
Made make_certificate() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lirn-tls-fuzz-XXXXXX").string();
  const char* folder = ::mkdtemp(pattern.data());
  require(folder != nullptr, "no temporary folder for the certificate");
  Made made{folder, std::string(folder) + "/cert.pem", std::string(folder) + "/key.pem"};
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fuzz.test"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_sign(x, key, EVP_sha256());
  FILE* out = std::fopen(made.chain.c_str(), "w");
  PEM_write_X509(out, x);
  std::fclose(out);
  out = std::fopen(made.key.c_str(), "w");
  PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
  X509_free(x);
  EVP_PKEY_free(key);
  return made;
}

// How the first byte makes the client.
struct Shape {
  bool raw;
  bool tls12;       // at most TLS 1.2; else TLS 1.3
  bool resume;      // with the ticket of the first connection
  bool sni;         // sends the server name fuzz.test
  bool h2_only;     // offers ALPN h2 alone (refused) instead of h2 and http/1.1
  bool completion;  // bytes handed over as a completion backend does
  static Shape of(std::uint8_t b) {
    return {(b & 1) != 0, (b & 2) != 0, (b & 4) != 0, (b & 8) != 0, (b & 16) != 0, (b & 32) != 0};
  }
};

// One edit of the client's records: which record (counted from the first
// the client sends), what is done, and two numbers it uses.
struct Edit {
  enum Kind : std::uint8_t {
    flip,     // XOR the byte at `at` (header or body) with `value`
    type,     // the content type becomes `value`
    version,  // the record's version bytes become `at`, `value`
    length,   // the length field becomes at * 256 + value (the stream is out of step after)
    cut,      // only the first `at` bytes of the record go
    twice,    // the record goes twice
    drop,     // the record does not go
    insert,   // before it, a record of type `at` and `value` zero bytes
    kinds
  };
  std::uint8_t record, kind, at, value;
};

// The server side of one connection: storage for the session as the loop
// keeps it, and its output taken as the socket would.
struct Server;

struct Harness {
  Made files = make_certificate();
  std::unique_ptr<lirn::tls::TlsContext> context;
  lirn::Lirn app;
  lirn::RequestStorage storage{lirn::PicoevConfig{}};
  lirn::PicoevUserData user_data{&app, lirn::PicoevConfig{}, &storage};
  std::unique_ptr<lirn::http1::ConnectionFactory> connections;
  std::unique_ptr<lirn::tls::TlsSessionFactory> sessions;
  SSL_CTX* client_context = nullptr;
  SSL_SESSION* ticket = nullptr;  // from the first clean connection, to resume
  SSL_SESSION* ticket12 = nullptr;

  Harness() {
    lirn::TlsSettings tls;
    tls.certificates = {{files.chain, files.key, {}}};
    lirn::tls::TlsContextOrError made = lirn::tls::TlsContext::create(tls);
    require(std::holds_alternative<std::unique_ptr<lirn::tls::TlsContext>>(made),
            "the server's TLS context could not be made");
    context = std::move(std::get<std::unique_ptr<lirn::tls::TlsContext>>(made));
    std::filesystem::remove_all(files.folder);
    app.get("/", [](lirn::Context& ctx) {
      return ctx.text(ctx.secure ? "hello over tls" : "hello in plain");
    });
    app.post("/echo", [](lirn::Context& ctx) { return ctx.text(ctx.body); });
    app.precompute_middleware_prefixes();
    lirn::HttpRules rules;
    rules.tls = true;
    storage.follow(rules);
    lirn::http1::ConnectionSettings settings;
    settings.on_request = lirn::dispatch_request;
    settings.user_data = &user_data;
    settings.parse_record = &storage.parse;
    connections = std::make_unique<lirn::http1::ConnectionFactory>(settings);
    sessions = std::make_unique<lirn::tls::TlsSessionFactory>(*connections, *context, 10);
    client_context = SSL_CTX_new(TLS_client_method());
    require(client_context != nullptr, "no client context");
    SSL_CTX_set_session_cache_mode(client_context, SSL_SESS_CACHE_OFF);
  }
};

Harness* g = nullptr;

struct Server {
  std::unique_ptr<std::byte[]> place;
  lirn::io::Session* session = nullptr;
  std::string output;  // every byte the server sent
  bool closed = false;

  Server() {
    const std::size_t align = g->sessions->session_align();
    const std::size_t size = g->sessions->session_size() + align;
    place.reset(new std::byte[size]);
    void* at = place.get();
    std::size_t room = size;
    at = std::align(align, g->sessions->session_size(), at, room);
    session = g->sessions->open(at, lirn::io::SessionStart{.peer_address = "127.0.0.1"});
  }
  ~Server() { session->~Session(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Takes what the server has to send, as the loop does while it wants to write.
  void drain() {
    for (int rounds = 0; rounds < 10000 && !closed; ++rounds) {
      const lirn::io::SessionStatus status = session->status();
      if (status.wants == lirn::io::SessionWants::close) {
        closed = true;
        return;
      }
      std::array<iovec, 8> room;
      const std::span<const iovec> segments = session->output_segments(room);
      if (segments.empty()) return;
      const std::size_t n = segments[0].iov_len;
      output.append(static_cast<const char*>(segments[0].iov_base), n);
      require(output.size() <= kMaxOutput, "the server's output passed its bound");
      session->written(n);
    }
  }

  // Feeds the client's bytes as the socket would, in the form the input asked for.
  void feed(std::string_view bytes, bool completion) {
    std::string held;  // the completion form's buffer, which the session may change
    while (!bytes.empty() && !closed) {
      drain();
      if (closed) return;
      std::size_t taken = 0;
      if (completion) {
        held.assign(bytes);
        taken = session->received(std::span<char>(held.data(), held.size()));
      } else {
        const std::span<char> space = session->read_space();
        taken = std::min(space.size(), bytes.size());
        std::copy_n(bytes.data(), taken, space.data());
        if (!space.empty()) session->received(taken);
      }
      bytes.remove_prefix(taken);
      if (taken == 0) {
        drain();
        if (session->read_space().empty() &&
            session->status().wants != lirn::io::SessionWants::write)
          return;  // it takes no more: it is closing
      }
    }
    drain();
  }
};

// The records in `stream` from its start; what follows the last whole one
// stays in `stream`.
std::vector<std::string> whole_records(std::string& stream) {
  std::vector<std::string> records;
  std::size_t at = 0;
  while (stream.size() - at >= 5) {
    const std::size_t length =
        static_cast<std::uint8_t>(stream[at + 3]) << 8 | static_cast<std::uint8_t>(stream[at + 4]);
    if (stream.size() - at < 5 + length) break;
    records.push_back(stream.substr(at, 5 + length));
    at += 5 + length;
  }
  stream.erase(0, at);
  return records;
}

// The bytes that go for record number `index`, the edits applied; true in
// `touched` when any edit changed what goes.
std::string edited(std::string record, std::size_t index, std::span<const Edit> edits,
                   bool& touched) {
  std::string out;
  for (const Edit& e : edits) {
    if (e.record != index) continue;
    touched = true;
    const int kind = e.kind % Edit::kinds;
    // An earlier edit may have cut the record short: edits of its bytes
    // then have nothing to change.
    if (record.size() < 5 && kind <= Edit::length) continue;
    switch (kind) {
      case Edit::flip: record[e.at % record.size()] ^= static_cast<char>(e.value | 1); break;
      case Edit::type: record[0] = static_cast<char>(e.value); break;
      case Edit::version:
        record[1] = static_cast<char>(e.at);
        record[2] = static_cast<char>(e.value);
        break;
      case Edit::length:
        record[3] = static_cast<char>(e.at);
        record[4] = static_cast<char>(e.value);
        break;
      case Edit::cut: record.resize(std::min<std::size_t>(record.size(), e.at)); break;
      case Edit::twice: out += record; break;
      case Edit::drop: record.clear(); break;
      case Edit::insert:
        out += static_cast<char>(e.at);
        out += "\x03\x03";
        out += static_cast<char>(0);
        out += static_cast<char>(e.value);
        out.append(e.value, '\0');
        break;
    }
  }
  return out + record;
}

// A client of OpenSSL's own in memory against a fresh server session; the
// answers it read, and whether any edit applied.
struct Live {
  std::string answers;
  bool touched = false;
  bool handshake_done = false;
  bool resumed = false;            // no full handshake: the ticket opened
  bool closed = false;             // the server closed the connection
  bool close_answered = false;     // with a close_notify of its own
  SSL_SESSION* session = nullptr;  // for resuming, when asked to keep it
};

Live run_live(const Shape& shape, std::span<const Edit> edits, bool keep_session) {
  Live live;
  Server server;
  SSL* client = SSL_new(g->client_context);
  require(client != nullptr, "no client connection");
  BIO* from_server = BIO_new(BIO_s_mem());
  BIO* to_server = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(from_server, -1);
  SSL_set_bio(client, from_server, to_server);
  SSL_set_connect_state(client);
  SSL_set_max_proto_version(client, shape.tls12 ? TLS1_2_VERSION : TLS1_3_VERSION);
  if (shape.sni) SSL_set_tlsext_host_name(client, "fuzz.test");
  static const unsigned char both[] = "\x02h2\x08http/1.1";
  static const unsigned char h2[] = "\x02h2";
  if (shape.h2_only) {
    SSL_set_alpn_protos(client, h2, sizeof h2 - 1);
  } else {
    SSL_set_alpn_protos(client, both, sizeof both - 1);
  }
  SSL_SESSION* resume = shape.tls12 ? g->ticket12 : g->ticket;
  if (shape.resume && resume != nullptr) {
    // A copy: OpenSSL marks the session of a connection that failed as
    // not to be resumed, and the next input must find the ticket as it was.
    SSL_SESSION* copy = SSL_SESSION_dup(resume);
    SSL_set_session(client, copy);
    SSL_SESSION_free(copy);
  }

  std::string unsent;  // the client's bytes not yet cut into whole records
  std::size_t records_sent = 0;
  std::size_t request_sent = 0;
  for (int rounds = 0; rounds < 200 && !server.closed; ++rounds) {
    // The client reads what the server sent, and writes what it has to.
    if (!SSL_is_init_finished(client)) {
      const int r = SSL_do_handshake(client);
      if (r != 1 && SSL_get_error(client, r) != SSL_ERROR_WANT_READ) break;
    }
    if (SSL_is_init_finished(client)) {
      live.handshake_done = true;
      if (request_sent < kRequests.size()) {
        const int n = SSL_write(client, kRequests.data() + request_sent,
                                static_cast<int>(kRequests.size() - request_sent));
        if (n > 0) request_sent += static_cast<std::size_t>(n);
      }
      char chunk[4096];
      int n;
      while ((n = SSL_read(client, chunk, sizeof chunk)) > 0)
        live.answers.append(chunk, static_cast<std::size_t>(n));
      if (n <= 0 && SSL_get_error(client, n) != SSL_ERROR_WANT_READ) break;
    }
    char* data = nullptr;
    const long pending = BIO_get_mem_data(to_server, &data);
    if (pending > 0) unsent.append(data, static_cast<std::size_t>(pending));
    (void)BIO_reset(to_server);
    std::string wire;
    for (std::string& record : whole_records(unsent))
      wire += edited(std::move(record), records_sent++, edits, live.touched);
    const std::size_t before = server.output.size();
    server.feed(wire, shape.completion);
    server.drain();
    const std::size_t answered = server.output.size() - before;
    if (answered > 0) {
      BIO_write(from_server, server.output.data() + before, static_cast<int>(answered));
    } else if (wire.empty() && live.answers.size() >= kAnswers.size()) {
      break;  // nothing more goes either way
    } else if (wire.empty() && pending <= 0) {
      break;
    }
  }
  if (live.handshake_done && !server.closed) {
    // The client's close_notify (edited too): the server closes, and the
    // client's session stays one to resume (OpenSSL drops the session of a
    // connection freed without it).
    SSL_shutdown(client);
    char* data = nullptr;
    const long pending = BIO_get_mem_data(to_server, &data);
    if (pending > 0) unsent.append(data, static_cast<std::size_t>(pending));
    std::string wire;
    for (std::string& record : whole_records(unsent))
      wire += edited(std::move(record), records_sent++, edits, live.touched);
    const std::size_t before = server.output.size();
    server.feed(wire, shape.completion);
    server.drain();
    BIO_write(from_server, server.output.data() + before,
              static_cast<int>(server.output.size() - before));
    char byte;
    SSL_read(client, &byte, 1);
    live.close_answered = (SSL_get_shutdown(client) & SSL_RECEIVED_SHUTDOWN) != 0;
  }
  live.closed = server.closed;
  live.resumed = SSL_session_reused(client) == 1;
  if (keep_session && live.answers == kAnswers) live.session = SSL_get1_session(client);
  SSL_free(client);
  ERR_clear_error();
  return live;
}

// The first flight of a client of `shape`: its ClientHello.
std::string client_hello(const Shape& shape) {
  SSL* client = SSL_new(g->client_context);
  SSL_set_bio(client, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_connect_state(client);
  SSL_set_max_proto_version(client, shape.tls12 ? TLS1_2_VERSION : TLS1_3_VERSION);
  if (shape.sni) SSL_set_tlsext_host_name(client, "fuzz.test");
  SSL_do_handshake(client);  // wants the server's answer, which never comes
  char* data = nullptr;
  const long size = BIO_get_mem_data(SSL_get_wbio(client), &data);
  std::string hello(data, static_cast<std::size_t>(std::max(size, 0L)));
  SSL_free(client);
  ERR_clear_error();
  return hello;
}

void write_seeds(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const auto seed = [&](const char* name, std::string bytes) {
    FILE* out = std::fopen((folder / name).c_str(), "wb");
    require(out != nullptr, "a seed file could not be written");
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  };
  const auto bytes = [](std::initializer_list<int> list) {
    std::string out;
    for (const int b : list) out += static_cast<char>(b);
    return out;
  };
  seed("clean_tls13", bytes({0x00}));
  seed("clean_tls12", bytes({0x02}));
  seed("resumed_tls13", bytes({0x04}));
  seed("resumed_tls12_sni", bytes({0x0e}));
  seed("clean_tls13_sni_completion", bytes({0x28}));
  seed("alpn_h2_only", bytes({0x10}));
  seed("hello_byte_flipped", bytes({0x00, 0, Edit::flip, 60, 0x40}));
  seed("second_record_typed_alert", bytes({0x00, 1, Edit::type, 0, 21}));
  seed("hello_length_grown", bytes({0x02, 0, Edit::length, 0x40, 0}));
  seed("hello_cut", bytes({0x00, 0, Edit::cut, 40, 0}));
  seed("request_record_twice", bytes({0x00, 3, Edit::twice, 0, 0}));
  seed("finished_dropped_tls12", bytes({0x02, 2, Edit::drop, 0, 0}));
  seed("alert_before_hello", bytes({0x00, 0, Edit::insert, 21, 2}));
  seed("ticket_byte_flipped", bytes({0x04, 0, Edit::flip, 200, 0x10}));
  seed("version_changed", bytes({0x20, 0, Edit::version, 3, 1}));
  seed("raw_hello_tls13_sni", bytes({0x09}) + client_hello(Shape::of(0x09)));
  seed("raw_hello_tls12", bytes({0x03}) + client_hello(Shape::of(0x03)));
  seed("raw_hello_completion", bytes({0x21}) + client_hello(Shape::of(0x21)));
}

void run_raw(const Shape& shape, std::string_view bytes) {
  Server server;
  server.feed(bytes, shape.completion);
  ERR_clear_error();
}

Harness& harness() {
  static Harness* made = [] {
    g = new Harness();
    // The tickets to resume with: a clean connection of each version.
    Live first = run_live(Shape::of(0), {}, true);
    require(first.answers == kAnswers, "a clean TLS 1.3 connection got wrong answers");
    g->ticket = first.session;
    Live first12 = run_live(Shape::of(2), {}, true);
    require(first12.answers == kAnswers, "a clean TLS 1.2 connection got wrong answers");
    g->ticket12 = first12.session;
    if (const char* folder = std::getenv("LIRN_FUZZ_SEEDS")) write_seeds(folder);
    return g;
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  harness();
  if (size < 1) return 0;
  const Shape shape = Shape::of(data[0]);
  if (shape.raw) {
    run_raw(shape, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
  }
  std::vector<Edit> edits;
  for (std::size_t i = 1; i + 4 <= size && edits.size() < 16; i += 4)
    edits.push_back(Edit{data[i], data[i + 1], data[i + 2], data[i + 3]});
  const Live live = run_live(shape, edits, false);
  if (!live.touched) {
    // Nothing was changed on the way: the right answers, or (ALPN h2
    // alone) no handshake at all.
    if (shape.h2_only) {
      require(!live.handshake_done && live.answers.empty(), "ALPN h2 alone was served");
    } else {
      require(live.answers == kAnswers, "an untouched connection got wrong answers");
      require(live.resumed == shape.resume,
              "a ticket of this server did not resume, or one resumed unasked");
      require(live.closed && live.close_answered,
              "the server did not answer the client's close_notify with its own and close");
    }
  }
  return 0;
}
