// The WebSocket conformance suite's groups that need a server, rebuilt as
// tables and served by listen(ServerSettings) over real sockets (groups 1
// to 7, and the reading side of 10, are the message reader's table in
// websocket_reader_test.cpp):
//  - 10: a message the client fragments is echoed whole. The server sends
//    every message as one frame (it never fragments its own), so the echo
//    is one frame with FIN set, whatever its size;
//  - 12: permessage-deflate (RFC 7692) echoes of text and binary messages
//    of 16 B to 256 KiB, sent whole or fragmented;
//  - 13: the parameters of an offer (client_no_context_takeover,
//    server_no_context_takeover, client_max_window_bits,
//    server_max_window_bits), each accepted, adjusted or declined as RFC
//    7692 §7 allows, and the messages echoed under what was agreed.
// The client is the test's own: it reads the answer's extension line with
// its own parser, compresses and inflates with zlib itself (never the
// server's permessage-deflate code), inflates with exactly the window the
// answer allows the server, and starts each message's inflating afresh
// when the server said server_no_context_takeover, so a server that used a
// larger window or an earlier message than it agreed to fails the case.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lirn/app.h"
#include "lirn/server/server_settings.h"
#include "lirn/websocket/frame.h"
#include "served_support.h"

namespace {

using lirn::websocket::Opcode;

constexpr std::array<std::uint8_t, 4> kMask = {0x5a, 0x01, 0xc3, 0x7e};

std::string trim(std::string s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(0, 1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

std::vector<std::string> split(const std::string& s, char by) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = s.find(by, at);
    parts.push_back(trim(s.substr(at, end - at)));
    if (end == std::string::npos) return parts;
    at = end + 1;
  }
}

// One permessage-deflate offer or answer, as its parameters say.
struct Params {
  bool server_nct = false;
  bool client_nct = false;
  int server_bits = 0;  // 0: absent
  int client_bits = 0;  // 0: absent; -1: present without a value
  bool valid = true;    // false: another extension, or a parameter unknown, twice or ill-formed
  bool operator==(const Params&) const = default;
};

Params parse_params(const std::string& text) {
  const std::vector<std::string> parts = split(text, ';');
  Params p;
  if (parts[0] != "permessage-deflate") p.valid = false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::size_t eq = parts[i].find('=');
    const std::string name = trim(parts[i].substr(0, eq));
    std::string value = eq == std::string::npos ? "" : trim(parts[i].substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    const bool digits = !value.empty() && value.size() <= 2 &&
                        value.find_first_not_of("0123456789") == std::string::npos &&
                        value[0] != '0';
    const int bits = digits ? std::stoi(value) : 0;
    const bool bits_ok = bits >= 8 && bits <= 15;
    if (name == "server_no_context_takeover" && eq == std::string::npos && !p.server_nct) {
      p.server_nct = true;
    } else if (name == "client_no_context_takeover" && eq == std::string::npos && !p.client_nct) {
      p.client_nct = true;
    } else if (name == "server_max_window_bits" && p.server_bits == 0 && bits_ok) {
      p.server_bits = bits;
    } else if (name == "client_max_window_bits" && p.client_bits == 0 &&
               (eq == std::string::npos || bits_ok)) {
      p.client_bits = eq == std::string::npos ? -1 : bits;
    } else {
      p.valid = false;
    }
  }
  return p;
}

// Whether `answer` accepts `offer` as RFC 7692 §7.1 lets a server: no
// parameter the answer may not carry, server_no_context_takeover kept when
// offered (§7.1.1.1), the server's window within the offer's bound
// (§7.1.2.1), and client_max_window_bits only when offered, with a value,
// within the offer's (§7.1.2.2).
bool answer_allowed(const Params& offer, const Params& answer) {
  if (!offer.valid || !answer.valid) return false;
  if (offer.server_nct && !answer.server_nct) return false;
  if (offer.server_bits != 0 && (answer.server_bits == 0 || answer.server_bits > offer.server_bits))
    return false;
  if (answer.client_bits != 0) {
    if (offer.client_bits == 0 || answer.client_bits == -1) return false;
    if (offer.client_bits > 0 && answer.client_bits > offer.client_bits) return false;
  }
  return true;
}

// zlib as a client uses it: raw deflate, a sync flush per message and its
// 00 00 ff ff taken off (§7.2.1).
class Deflater {
 public:
  // With 8 bits (which zlib's raw deflate does not make) the client
  // compresses with no back-references at all, which any window reads.
  explicit Deflater(int bits) {
    const int strategy = bits < 9 ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
    ok_ = deflateInit2(&z_, 6, Z_DEFLATED, -std::max(bits, 9), 8, strategy) == Z_OK;
  }
  ~Deflater() { deflateEnd(&z_); }
  bool ok() const { return ok_; }
  std::string compress(const std::string& message, bool reset_after) {
    std::string out(deflateBound(&z_, message.size()) + 64, '\0');
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
    z_.avail_in = static_cast<uInt>(message.size());
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z_, Z_SYNC_FLUSH), Z_OK);
    EXPECT_EQ(z_.avail_in, 0u);
    out.resize(out.size() - z_.avail_out);
    EXPECT_EQ(out.substr(out.size() - 4), std::string("\0\0\xff\xff", 4));
    out.resize(out.size() - 4);
    if (reset_after) deflateReset(&z_);
    return out;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

class Inflater {
 public:
  explicit Inflater(int bits) { ok_ = inflateInit2(&z_, -bits) == Z_OK; }
  ~Inflater() { inflateEnd(&z_); }
  bool ok() const { return ok_; }
  // One message's bytes; nothing when they do not inflate within the window.
  std::optional<std::string> inflate_message(std::string payload, bool fresh) {
    if (fresh) inflateReset(&z_);
    payload.append("\0\0\xff\xff", 4);
    z_.next_in = reinterpret_cast<Bytef*>(payload.data());
    z_.avail_in = static_cast<uInt>(payload.size());
    std::string out;
    do {
      char chunk[65536];
      z_.next_out = reinterpret_cast<Bytef*>(chunk);
      z_.avail_out = sizeof chunk;
      const int rc = inflate(&z_, Z_SYNC_FLUSH);
      out.append(chunk, sizeof chunk - z_.avail_out);
      if (rc == Z_STREAM_END) {
        // A final block: the next message starts a stream of its own (§7.2.3).
        inflateReset(&z_);
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return std::nullopt;
      if (rc == Z_BUF_ERROR && z_.avail_in > 0 && z_.avail_out != 0) return std::nullopt;
    } while (z_.avail_in > 0 || z_.avail_out == 0);
    return out;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

// A server frame as it came: its first byte (FIN, RSV, opcode) and payload.
struct ServerFrame {
  std::uint8_t first = 0;
  std::string payload;
};

class Client {
 public:
  explicit Client(int port) : fd_(lirn::served_support::connect_to(port)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  void send(const std::string& bytes) { lirn::served_support::send_text(fd_, bytes); }
  // The answer's head, through its blank line.
  std::string head() {
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      if (!read_more()) return buffer_;
    }
    const std::size_t end = buffer_.find("\r\n\r\n") + 4;
    std::string h = buffer_.substr(0, end);
    buffer_.erase(0, end);
    return h;
  }
  // The next frame; nothing when the connection ends or 5 s pass first.
  std::optional<ServerFrame> frame() {
    for (;;) {
      if (buffer_.size() >= 2) {
        const auto b1 = static_cast<std::uint8_t>(buffer_[1]);
        std::size_t head = 2;
        std::uint64_t n = b1 & 0x7F;
        if (n == 126) head = 4;
        if (n == 127) head = 10;
        if ((b1 & 0x80) != 0) return std::nullopt;  // a server's frames are never masked
        if (buffer_.size() >= head) {
          if (head > 2) {
            n = 0;
            for (std::size_t i = 2; i < head; ++i)
              n = (n << 8) | static_cast<std::uint8_t>(buffer_[i]);
          }
          if (buffer_.size() >= head + n) {
            ServerFrame f{static_cast<std::uint8_t>(buffer_[0]), buffer_.substr(head, n)};
            buffer_.erase(0, head + n);
            return f;
          }
        }
      }
      if (!read_more()) return std::nullopt;
    }
  }

 private:
  bool read_more() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string buffer_;
};

std::string handshake(const std::string& path, const std::string& offer) {
  std::string h = "GET " + path +
                  " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (!offer.empty()) h += "Sec-WebSocket-Extensions: " + offer + "\r\n";
  return h + "\r\n";
}

// A message as frames of `piece` bytes (0: one frame), RSV1 on the first
// when compressed (RFC 7692 §6.1).
std::string client_frames(Opcode op, const std::string& payload, std::size_t piece,
                          bool compressed) {
  std::string out;
  if (piece == 0) piece = std::max<std::size_t>(payload.size(), 1);
  std::size_t at = 0;
  do {
    const std::size_t first = out.size();
    const bool fin = at + piece >= payload.size();
    lirn::websocket::append_masked_frame(out, at == 0 ? op : Opcode::continuation,
                                         std::string_view(payload).substr(at, piece), kMask, fin);
    if (at == 0 && compressed) out[first] = static_cast<char>(out[first] | 0x40);
    at += piece;
  } while (at < payload.size());
  return out;
}

// Text like a service's JSON: records that repeat their keys, with values
// from a small generator, so that matches come from near and far.
std::string json_text(std::size_t size, std::uint32_t seed) {
  std::string s = "[";
  std::uint32_t x = seed;
  while (s.size() < size) {
    x = x * 1664525u + 1013904223u;
    s += "{\"id\":" + std::to_string(x % 100000) + ",\"name\":\"user " +
         std::to_string((x >> 8) % 977) +
         "\",\"tags\":[\"alpha\",\"beta\"],\"active\":" + ((x & 1) != 0 ? "true" : "false") + "},";
  }
  s.resize(size);
  return s;
}

// Bytes that repeat a random block of 4 KiB: deflate finds the repeats
// only with a window of 13 bits or more, so a server that used a larger
// window than it agreed writes distances the client cannot read.
std::string binary_bytes(std::size_t size, std::uint32_t seed) {
  std::string block(4096, '\0');
  std::uint32_t x = seed;
  for (char& c : block) {
    x = x * 22695477u + 1u;
    c = static_cast<char>(x >> 24);
  }
  std::string s;
  while (s.size() < size) s += block;
  s.resize(size);
  return s;
}

class ConformanceServer {
 public:
  ConformanceServer() {
    const auto echo = [](lirn::WebSocket<Nothing>& ws, std::string_view m, bool binary) {
      ws.send(m, binary);
    };
    const auto route = [&](const char* path, lirn::WebSocketCompression c) {
      app_.websocket(path, lirn::WebSocketBehavior<Nothing>{.compression = c, .message = echo});
    };
    route("/plain", {});
    route("/deflate", {.enabled = true});
    route(
        "/deflate-no-takeover",
        {.enabled = true, .server_no_context_takeover = true, .client_no_context_takeover = true});
    route("/deflate-small",
          {.enabled = true, .server_max_window_bits = 10, .client_max_window_bits = 9});
    lirn::ServerSettings settings;
    settings.host = "127.0.0.1";
    settings.port = 0;
    settings.drain_grace_ms = 0;
    server_ = std::thread(
        [this, settings] { app_.listen(lirn::served_support::on_build_backend(settings)); });
    port_ = lirn::served_support::bound_port_of(app_);
  }
  ~ConformanceServer() {
    app_.stop();
    server_.join();
  }
  int port() const { return port_; }

 private:
  struct Nothing {};
  lirn::Lirn app_;
  std::thread server_;
  int port_ = 0;
};

// Group 10, the server's side: echoes of messages the client fragmented
// come back whole, as one frame each.
TEST(WebSocketConformance, AutoFragmentedMessagesAreEchoedWhole) {
  ConformanceServer server;
  ASSERT_NE(server.port(), 0);
  Client c(server.port());
  ASSERT_TRUE(c.connected());
  c.send(handshake("/plain", ""));
  ASSERT_TRUE(c.head().starts_with("HTTP/1.1 101 "));
  struct Row {
    std::size_t size;
    std::size_t piece;  // 0: one frame
  };
  const Row rows[] = {{65536, 1300},  {65536, 65535},  {65536, 0}, {8192, 1},
                      {131072, 4096}, {300000, 70000}, {0, 0}};
  std::uint32_t seed = 1;
  for (const Row& row : rows) {
    for (const Opcode op : {Opcode::text, Opcode::binary}) {
      SCOPED_TRACE(std::to_string(row.size) + " in pieces of " + std::to_string(row.piece) +
                   (op == Opcode::text ? ", text" : ", binary"));
      const std::string m =
          op == Opcode::text ? json_text(row.size, seed++) : binary_bytes(row.size, seed++);
      c.send(client_frames(op, m, row.piece, false));
      const auto f = c.frame();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->first, 0x80 | static_cast<int>(op)) << "one final frame, no RSV";
      EXPECT_TRUE(f->payload == m) << "echoed " << f->payload.size() << " bytes of " << m.size();
    }
  }
}

struct DeflateRow {
  const char* name;
  const char* path;
  std::string offer;
  // The answer's parameters; nothing when no extension may be agreed.
  std::optional<Params> answer;
  std::vector<std::size_t> sizes;
  std::size_t piece = 0;  // the client's fragments of its compressed messages (0: whole)
};

// The parameters of the offer in `offers` that `answer` accepts, or
// nothing when it accepts none of them as §7.1 allows.
std::optional<Params> accepted_offer(const std::string& offers, const Params& answer) {
  for (const std::string& offer : split(offers, ',')) {
    const Params p = parse_params(offer);
    if (answer_allowed(p, answer)) return p;
  }
  return std::nullopt;
}

void check_row(int port, const DeflateRow& row) {
  SCOPED_TRACE(row.name);
  Client c(port);
  ASSERT_TRUE(c.connected());
  c.send(handshake(row.path, row.offer));
  const std::string head = c.head();
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  const std::string line = lirn::served_support::field(head, "Sec-WebSocket-Extensions");
  std::optional<Params> agreed;
  if (!line.empty()) {
    agreed = parse_params(line);
    EXPECT_TRUE(accepted_offer(row.offer, *agreed))
        << "an answer RFC 7692 does not allow: " << line;
  }
  ASSERT_EQ(agreed, row.answer) << "answered: " << line;

  // What the answer binds each side to (§7.1.1, §7.1.2).
  const bool compressed = agreed.has_value();
  const int server_bits = compressed && agreed->server_bits != 0 ? agreed->server_bits : 15;
  int client_bits = 15;
  if (compressed && agreed->client_bits > 0) client_bits = agreed->client_bits;
  const Params offered = compressed ? *accepted_offer(row.offer, *agreed) : Params{};
  if (offered.client_bits > 0) client_bits = std::min(client_bits, offered.client_bits);
  Deflater deflater(client_bits);
  Inflater inflater(server_bits);
  ASSERT_TRUE(deflater.ok() && inflater.ok());

  std::uint32_t seed = 7;
  for (const std::size_t size : row.sizes) {
    for (const Opcode op : {Opcode::text, Opcode::binary}) {
      const std::string m = op == Opcode::text ? json_text(size, seed) : binary_bytes(size, seed);
      ++seed;
      // Each message twice: with context takeover the second may refer to
      // the first; without, it must not.
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE((op == Opcode::text ? "text of " : "binary of ") + std::to_string(size) +
                     (round == 0 ? "" : ", again"));
        const std::string payload =
            compressed ? deflater.compress(m, agreed->client_nct) : std::string(m);
        c.send(client_frames(op, payload, row.piece, compressed));
        const auto f = c.frame();
        ASSERT_TRUE(f) << "no echo";
        const int rsv1 = compressed ? 0x40 : 0;
        ASSERT_EQ(f->first, 0x80 | rsv1 | static_cast<int>(op)) << "one final frame";
        if (!compressed) {
          EXPECT_TRUE(f->payload == m);
          continue;
        }
        const auto back = inflater.inflate_message(f->payload, agreed->server_nct);
        ASSERT_TRUE(back) << "the echo does not inflate with a window of " << server_bits << " bits"
                          << (agreed->server_nct ? ", each message on its own" : "");
        EXPECT_TRUE(*back == m) << "inflated " << back->size() << " bytes of " << m.size();
      }
    }
  }
  c.send(client_frames(Opcode::close, lirn::websocket::close_payload(1000, ""), 0, false));
  const auto f = c.frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, 0x88);
}

const std::vector<std::size_t> kAllSizes = {16, 64, 256, 1024, 4096, 16384, 65536, 131072, 262144};
const std::vector<std::size_t> kSomeSizes = {16, 64, 1024, 16384};

Params deflate(bool server_nct = false, bool client_nct = false, int server_bits = 0,
               int client_bits = 0) {
  return {.server_nct = server_nct,
          .client_nct = client_nct,
          .server_bits = server_bits,
          .client_bits = client_bits};
}

// Group 12: echoes under the usual offers, whole and fragmented.
TEST(WebSocketConformance, CompressedEchoesOfEverySize) {
  ConformanceServer server;
  ASSERT_NE(server.port(), 0);
  const DeflateRow rows[] = {
      {"12.1 the plain offer", "/deflate", "permessage-deflate", deflate(), kAllSizes},
      {"12.2 a browser's offer, fragments of 256", "/deflate",
       "permessage-deflate; client_max_window_bits", deflate(), kAllSizes, 256},
      {"12.3 fragments of 4096", "/deflate", "permessage-deflate", deflate(), kAllSizes, 4096},
      {"12.4 no context takeover either way", "/deflate-no-takeover",
       "permessage-deflate; client_max_window_bits", deflate(true, true), kAllSizes},
      {"12.5 small windows, fragments of 1300", "/deflate-small",
       "permessage-deflate; client_max_window_bits", deflate(false, false, 10, 9), kAllSizes, 1300},
  };
  for (const DeflateRow& row : rows) check_row(server.port(), row);
}

// Group 13: the parameters of offers, and what the server answers them.
TEST(WebSocketConformance, OfferParametersAcceptedAdjustedOrDeclined) {
  ConformanceServer server;
  ASSERT_NE(server.port(), 0);
  std::vector<DeflateRow> rows = {
      {"13.1 no parameters", "/deflate", "permessage-deflate", deflate(), kSomeSizes},
      {"13.2 client_no_context_takeover", "/deflate",
       "permessage-deflate; client_no_context_takeover", deflate(false, true), kSomeSizes},
      {"13.2 server_no_context_takeover", "/deflate",
       "permessage-deflate; server_no_context_takeover", deflate(true), kSomeSizes},
      // A window of 8 bits zlib's raw deflate does not make: declined
      // (§7.1.2.1 lets a server decline what it cannot honour).
      {"13.3 server_max_window_bits=8 alone", "/deflate",
       "permessage-deflate; server_max_window_bits=8", std::nullopt, kSomeSizes},
      {"13.3 server_max_window_bits=8, then the plain offer", "/deflate",
       "permessage-deflate; server_max_window_bits=8, permessage-deflate", deflate(), kSomeSizes},
      {"13.4 server_max_window_bits=15", "/deflate",
       "permessage-deflate; server_max_window_bits=15", deflate(false, false, 15), kSomeSizes},
      {"13.5 client_no_context_takeover; server_max_window_bits=8", "/deflate",
       "permessage-deflate; client_no_context_takeover; server_max_window_bits=8", std::nullopt,
       kSomeSizes},
      {"13.6 client_no_context_takeover; server_max_window_bits=15", "/deflate",
       "permessage-deflate; client_no_context_takeover; server_max_window_bits=15",
       deflate(false, true, 15), kSomeSizes},
      {"13.7 three offers, the first declined", "/deflate",
       "permessage-deflate; client_no_context_takeover; server_max_window_bits=8, "
       "permessage-deflate; client_no_context_takeover, permessage-deflate",
       deflate(false, true), kSomeSizes},
      {"client_max_window_bits=8: the client's own window", "/deflate",
       "permessage-deflate; client_max_window_bits=8", deflate(false, false, 0, 8), kSomeSizes},
      {"client_max_window_bits=15 needs no answer", "/deflate",
       "permessage-deflate; client_max_window_bits=15", deflate(), kSomeSizes},
      // The route's own bounds: the server's window said, the client's
      // asked for, and a client that cannot be told a window declined.
      {"a route of small windows, the plain offer", "/deflate-small", "permessage-deflate",
       std::nullopt, kSomeSizes},
      {"a route of small windows, a larger client window offered", "/deflate-small",
       "permessage-deflate; client_max_window_bits=12; server_max_window_bits=14",
       deflate(false, false, 10, 9), kSomeSizes},
      {"a route of small windows, a smaller server window asked", "/deflate-small",
       "permessage-deflate; server_max_window_bits=9; client_max_window_bits",
       deflate(false, false, 9, 9), kSomeSizes},
      {"a route without context takeover, the plain offer", "/deflate-no-takeover",
       "permessage-deflate", deflate(true, true), kSomeSizes},
      // Declined: another extension, parameters unknown, repeated, or
      // with values out of range (§7.1: such an offer is not accepted).
      {"another extension only", "/deflate", "x-webkit-deflate-frame", std::nullopt, {64}},
      {"an unknown parameter", "/deflate", "permessage-deflate; mux", std::nullopt, {64}},
      {"a parameter twice",
       "/deflate",
       "permessage-deflate; server_no_context_takeover; server_no_context_takeover",
       std::nullopt,
       {64}},
      {"server_max_window_bits=16",
       "/deflate",
       "permessage-deflate; server_max_window_bits=16",
       std::nullopt,
       {64}},
      {"client_max_window_bits=7",
       "/deflate",
       "permessage-deflate; client_max_window_bits=7",
       std::nullopt,
       {64}},
      {"server_max_window_bits without a value",
       "/deflate",
       "permessage-deflate; server_max_window_bits",
       std::nullopt,
       {64}},
      {"a route without compression", "/plain", "permessage-deflate", std::nullopt, {64}},
  };
  // §7.1.2.1: any server window of 9 to 15 asked for is used.
  for (int bits = 9; bits <= 15; ++bits) {
    rows.push_back({"server_max_window_bits of 9 to 15",
                    "/deflate",
                    "permessage-deflate; server_max_window_bits=" + std::to_string(bits),
                    deflate(false, false, bits),
                    {64, 16384}});
  }
  // §7.1.2.2: a client window of 9 to 15 the client says it keeps to is
  // the one the server inflates with, said back when below 15.
  for (int bits = 9; bits <= 15; ++bits) {
    rows.push_back({"client_max_window_bits of 9 to 15",
                    "/deflate",
                    "permessage-deflate; client_max_window_bits=" + std::to_string(bits),
                    deflate(false, false, 0, bits < 15 ? bits : 0),
                    {64, 16384}});
  }
  for (const DeflateRow& row : rows) check_row(server.port(), row);
}

}  // namespace
