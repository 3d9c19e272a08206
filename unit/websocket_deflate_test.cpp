// permessage-deflate (RFC 7692): the answers to offers, and a session
// driven by hand with a client of the test's own that compresses with zlib
// as a browser does (raw deflate, sync flush, 00 00 ff ff taken off).

#include <zlib.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lirn/core/websocket.h"
#include "lirn/websocket/frame.h"
#include "lirn/websocket/permessage_deflate.h"
#include "lirn/websocket/websocket_session.h"

namespace {

using lirn::WebSocketCompression;
using lirn::websocket::DeflateAgreement;
using lirn::websocket::DeflateCodec;
using lirn::websocket::Opcode;

// Client frames must be masked (RFC 6455). One fixed key keeps the bytes the tests build the same
// on every run.
constexpr std::array<std::uint8_t, 4> kMask = {0x0a, 0x0b, 0x0c, 0x0d};

// Each row runs one offer header against one route setting. A refusal shows up as an empty
// optional, which the loop turns into "" so that it compares equal to the rows that expect no
// extension.
TEST(WebSocketDeflate, AnswersToOffers) {
  struct Row {
    const char* offers;
    WebSocketCompression ours;
    const char* answer;  // empty: no extension agreed
  };
  const WebSocketCompression on{.enabled = true};
  // Where the offer and the route both bound a window, the smaller value is answered: 13 offered
  // against 11 configured gives 11, and 12 against 10 gives 10. Where only one side names a bound
  // that can be used, that bound is echoed. An offer that cannot be met is skipped, and the next
  // one in the list is tried.
  const Row rows[] = {
      {"permessage-deflate", on, "permessage-deflate"},
      {"permessage-deflate; client_max_window_bits", on, "permessage-deflate"},
      {"x-webkit-deflate-frame, permessage-deflate", on, "permessage-deflate"},
      {"permessage-deflate", {}, ""},  // off unless enabled
      {"", on, ""},
      {"x-other", on, ""},
      {"PerMessage-Deflate; server_no_context_takeover", on,
       "permessage-deflate; server_no_context_takeover"},
      {"permessage-deflate",
       {.enabled = true, .server_no_context_takeover = true},
       "permessage-deflate; server_no_context_takeover"},
      {"permessage-deflate; client_no_context_takeover", on,
       "permessage-deflate; client_no_context_takeover"},
      {"permessage-deflate",
       {.enabled = true, .client_no_context_takeover = true},
       "permessage-deflate; client_no_context_takeover"},
      {"permessage-deflate; server_max_window_bits=10", on,
       "permessage-deflate; server_max_window_bits=10"},
      {"permessage-deflate; server_max_window_bits=\"12\"", on,
       "permessage-deflate; server_max_window_bits=12"},
      {"permessage-deflate",
       {.enabled = true, .server_max_window_bits = 11},
       "permessage-deflate; server_max_window_bits=11"},
      {"permessage-deflate; server_max_window_bits=13",
       {.enabled = true, .server_max_window_bits = 11},
       "permessage-deflate; server_max_window_bits=11"},
      // A 256-byte window zlib's raw deflate cannot make: the next offer.
      {"permessage-deflate; server_max_window_bits=8, permessage-deflate", on,
       "permessage-deflate"},
      {"permessage-deflate; client_max_window_bits=9", on,
       "permessage-deflate; client_max_window_bits=9"},
      {"permessage-deflate; client_max_window_bits",
       {.enabled = true, .client_max_window_bits = 10},
       "permessage-deflate; client_max_window_bits=10"},
      {"permessage-deflate; client_max_window_bits=12",
       {.enabled = true, .client_max_window_bits = 10},
       "permessage-deflate; client_max_window_bits=10"},
      // The client's window cannot be bounded without its parameter.
      {"permessage-deflate", {.enabled = true, .client_max_window_bits = 10}, ""},
      // Declined: unknown, repeated, or out-of-range parameters.
      {"permessage-deflate; unknown", on, ""},
      {"permessage-deflate; server_no_context_takeover; server_no_context_takeover", on, ""},
      {"permessage-deflate; server_no_context_takeover=1", on, ""},
      {"permessage-deflate; server_max_window_bits", on, ""},
      {"permessage-deflate; server_max_window_bits=16", on, ""},
      {"permessage-deflate; server_max_window_bits=010", on, ""},
      {"permessage-deflate; client_max_window_bits=7", on, ""},
      {"permessage-deflate; client_max_window_bits=9; client_max_window_bits=9", on, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.offers);
    const auto a = lirn::websocket::negotiate_deflate(row.offers, row.ours);
    EXPECT_EQ(a ? a->answer : "", row.answer);
  }
  // The rows compare only the answer's text; this call checks the fields the codec is built from.
  // The client's bound is the smaller of 12 and 11, the server's is the 10 offered, and the
  // no-takeover flag comes from the route although the offer does not mention it.
  const auto a = lirn::websocket::negotiate_deflate(
      "permessage-deflate; server_max_window_bits=10; client_max_window_bits=12",
      {.enabled = true, .server_no_context_takeover = true, .client_max_window_bits = 11});
  // The lines below dereference the result, so a refused offer has to stop the test here.
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->server_no_context_takeover);
  EXPECT_FALSE(a->client_no_context_takeover);
  EXPECT_EQ(a->server_window_bits, 10);
  EXPECT_EQ(a->client_window_bits, 11);
}

// A client's compressor: one zlib stream, kept or reset between messages.
class ClientDeflater {
 public:
  // A negative window size asks zlib for raw deflate, without the zlib header and checksum, which
  // is the form permessage-deflate carries. The size given should be no larger than the client
  // window the receiving side agreed to.
  explicit ClientDeflater(int window_bits = 15) {
    deflateInit2(&z_, Z_BEST_COMPRESSION, Z_DEFLATED, -window_bits, 8, Z_DEFAULT_STRATEGY);
  }
  ~ClientDeflater() { deflateEnd(&z_); }
  // Compresses one whole message in a single call and returns the payload without its flush tail.
  // With `reset_after` the window is dropped afterwards, so the next message cannot refer back to
  // this one; that is what client_no_context_takeover demands. Without it, the results must reach
  // the peer in the order they were made.
  std::string compress(std::string_view message, bool reset_after = false) {
    // deflateBound gives the worst case for the data, and the 64 extra bytes leave room for the
    // sync flush marker. The buffer must not fill up, because there is no second call to fetch the
    // rest.
    std::string out(deflateBound(&z_, message.size()) + 64, '\0');
    // zlib declares next_in as non-const by default, though deflate only reads through it, hence
    // the const_cast.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
    z_.avail_in = static_cast<uInt>(message.size());
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z_, Z_SYNC_FLUSH), Z_OK);
    // avail_out now holds the unused space, so the difference is the number of bytes written.
    out.resize(out.size() - z_.avail_out);
    EXPECT_EQ(out.substr(out.size() - 4), std::string("\0\0\xff\xff", 4));
    out.resize(out.size() - 4);
    // deflateReset keeps the allocation and the settings and forgets only the history.
    if (reset_after) deflateReset(&z_);
    return out;
  }

 private:
  // Zeroed, so that zalloc, zfree and opaque are null and zlib uses its default allocator.
  z_stream z_{};
};

// A client's decompressor, for what the server sends.
class ClientInflater {
 public:
  // The largest window, 2^15 bytes, also reads streams made with a smaller one, so this reader
  // fits whatever window the server agreed to.
  ClientInflater() { inflateInit2(&z_, -15); }
  ~ClientInflater() { inflateEnd(&z_); }
  // Puts the flush tail back and inflates one message. The window is kept from call to call and
  // never reset, so compressed payloads must be given in the order sent, with none left out. A
  // server that resets its own window can still be read this way, as its messages refer to nothing
  // earlier.
  std::string inflate_message(std::string payload) {
    payload.append("\0\0\xff\xff", 4);
    // There is one inflate call per message, so a message has to fit in this 1 MiB buffer.
    std::string out(1 << 20, '\0');
    z_.next_in = reinterpret_cast<Bytef*>(payload.data());
    z_.avail_in = static_cast<uInt>(payload.size());
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z_, Z_SYNC_FLUSH);
    // Z_BUF_ERROR means only that zlib could make no further progress, not that the data is
    // corrupt. The callers' comparison of the text decides whether the message is right.
    EXPECT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR) << rc;
    out.resize(out.size() - z_.avail_out);
    return out;
  }

 private:
  z_stream z_{};
};

// `payload` must already be compressed; this only frames it. The masking key covers the payload
// and not the header, so the bit can be set after the frame is built: a text frame's 0x81 becomes
// 0xC1.
std::string compressed_frame(Opcode op, std::string_view payload) {
  std::string out;
  lirn::websocket::append_masked_frame(out, op, payload, kMask);
  out[0] = static_cast<char>(out[0] | 0x40);  // RSV1: compressed (RFC 7692 §6)
  return out;
}

struct Frame {
  std::uint8_t first;  // FIN, RSV and opcode
  std::string payload;
};

// The server's frames (unmasked) in `bytes`.
std::vector<Frame> server_frames(std::string_view bytes) {
  // Splits on the header's length field, so `bytes` must hold whole frames. Payloads are copied
  // out, and the result does not depend on the input buffer.
  std::vector<Frame> frames;
  while (bytes.size() >= 2) {
    const auto b1 = static_cast<std::uint8_t>(bytes[1]);
    std::size_t at = 2;
    // The low seven bits are the length, or 126 or 127 to say that a longer field follows. The top
    // bit would announce a masking key; server frames have none, so the payload starts right after
    // the length.
    std::uint64_t n = b1 & 0x7F;
    if (n == 126) {
      // A 16-bit big-endian length. For 4095 the bytes are 0x0F and 0xFF: 15 * 256 + 255. Without
      // the cast to an unsigned byte, 0xFF could widen to a negative number and spoil the sum.
      n = (std::uint64_t{static_cast<std::uint8_t>(bytes[2])} << 8) |
          static_cast<std::uint8_t>(bytes[3]);
      at = 4;
    } else if (n == 127) {
      n = 0;
      for (int i = 0; i < 8; ++i) n = (n << 8) | static_cast<std::uint8_t>(bytes[2 + i]);
      at = 10;
    }
    frames.push_back({static_cast<std::uint8_t>(bytes[0]), std::string(bytes.substr(at, n))});
    bytes.remove_prefix(at + n);
  }
  return frames;
}

// The per-connection type the behavior template asks for. It is empty because the handlers keep
// what they record in Driven.
struct Nothing {};

// A session on a route that echoes, driven by hand: bytes in, bytes out.
class Driven {
 public:
  // The agreement is handed straight to the session, with no handshake, so a test can pair any
  // agreement with any route setting. The default limit is 16 MiB.
  Driven(const DeflateAgreement& agreement, std::size_t max_message_bytes = std::size_t{16} << 20,
         WebSocketCompression compression = {.enabled = true}) {
    // The handlers capture `this`, so a Driven must stay at the address where it was built.
    auto endpoint = lirn::detail::erase_behavior(
        lirn::WebSocketBehavior<Nothing>{
            .compression = compression,
            .message =
                [this](lirn::WebSocket<Nothing>& ws, std::string_view m, bool binary) {
                  // The message arrives as a view; a copy is stored so that tests can compare it
                  // after the call.
                  got.emplace_back(m);
                  // Passing `binary` on makes the echo keep the message's type, which the tests
                  // read back from the opcode.
                  ws.send(m, binary);
                },
            .close = [this](lirn::WebSocket<Nothing>&, std::uint16_t code,
                            std::string_view) { close_code = code; },
        },
        nullptr);
    session = std::make_unique<lirn::websocket::WebSocketSession>(
        endpoint, "", lirn::websocket::SessionLimits{.max_message_bytes = max_message_bytes},
        "127.0.0.1", lirn::io::Identity{}, nullptr, agreement);
    session->start();
  }
  // Feeds `bytes` and returns the frames the session queued for the peer.
  std::vector<Frame> exchange(std::string bytes) {
    // The session takes a span of mutable chars, which is why `bytes` is a parameter by value: the
    // caller's data is untouched whatever happens to the buffer.
    session->received(std::span<char>(bytes.data(), bytes.size()));
    std::string out;
    iovec segments[4];
    // Takes the first segment only, reports just that many bytes as written, and asks again until
    // nothing is left. Further segments come round on later turns. The bytes are copied before
    // written() is called, since after that the session may let go of them.
    for (;;) {
      const auto s = session->output_segments(segments);
      if (s.empty()) break;
      out.append(static_cast<const char*>(s[0].iov_base), s[0].iov_len);
      session->written(s[0].iov_len);
    }
    return server_frames(out);
  }

  std::vector<std::string> got;
  // Stays 0 until the close handler runs.
  std::uint16_t close_code = 0;
  // Declared last and so destroyed first, while the members the handlers write to still exist.
  std::unique_ptr<lirn::websocket::WebSocketSession> session;
};

// The two flags say whether each side must drop its window after every message. The other fields
// keep their defaults.
DeflateAgreement agreement(bool server_nct, bool client_nct) {
  return DeflateAgreement{.server_no_context_takeover = server_nct,
                          .client_no_context_takeover = client_nct};
}

TEST(WebSocketDeflate, CompressedMessagesBothWays) {
  Driven d(agreement(false, false));
  ClientDeflater client;
  ClientInflater reader;
  const std::string text =
      "κόσμε, a text that says the same thing again and again. " + std::string(3000, 'a');
  const std::string binary(5000, '\x01');
  // All three messages are fed in one piece, so the session has to find the frame boundaries
  // itself.
  auto frames = d.exchange(compressed_frame(Opcode::text, client.compress(text)) +
                           compressed_frame(Opcode::binary, client.compress(binary)) +
                           compressed_frame(Opcode::text, client.compress("")));
  ASSERT_EQ(d.got, (std::vector<std::string>{text, binary, ""}));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].first, 0xC1) << "FIN, RSV1, text";
  EXPECT_EQ(frames[1].first, 0xC2) << "FIN, RSV1, binary";
  EXPECT_LT(frames[0].payload.size(), text.size() / 10);
  // The one reader inflates the frames in the order they were sent; with context takeover, a later
  // one may refer back to an earlier one.
  EXPECT_EQ(reader.inflate_message(frames[0].payload), text);
  EXPECT_EQ(reader.inflate_message(frames[1].payload), binary);
  EXPECT_EQ(frames[2].payload, std::string(1, '\0')) << "an empty message is one 00 (§7.2.3.6)";
  EXPECT_EQ(reader.inflate_message(frames[2].payload), "");
  // An uncompressed message on the same connection is read too; a ping's
  // pong goes uncompressed (control frames never are, §6.1).
  std::string plain_and_ping;
  lirn::websocket::append_masked_frame(plain_and_ping, Opcode::text, "plain", kMask);
  lirn::websocket::append_masked_frame(plain_and_ping, Opcode::ping, "p", kMask);
  // The plain message comes back compressed: whether a reply is compressed does not depend on how
  // the message it answers arrived.
  frames = d.exchange(plain_and_ping);
  EXPECT_EQ(d.got.back(), "plain");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(reader.inflate_message(frames[0].payload), "plain") << "sent compressed";
  frames.erase(frames.begin());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, 0x8A) << "a pong, RSV1 clear";
}

TEST(WebSocketDeflate, ContextTakeoverAcrossMessages) {
  const std::string message(2000, 'j');
  // The flag goes to both directions of the agreement and also to the client's compressor, so the
  // client really does reset when the agreement says it must.
  for (const bool no_takeover : {false, true}) {
    SCOPED_TRACE(no_takeover ? "no context takeover" : "context takeover");
    Driven d(agreement(no_takeover, no_takeover));
    ClientDeflater client;
    ClientInflater reader;
    std::vector<Frame> frames;
    for (int i = 0; i < 3; ++i) {
      auto f = d.exchange(compressed_frame(Opcode::text, client.compress(message, no_takeover)));
      ASSERT_EQ(f.size(), 1u);
      frames.push_back(f[0]);
    }
    EXPECT_EQ(d.got, std::vector<std::string>(3, message));
    // The same reader, never reset, serves both cases.
    for (const Frame& f : frames) EXPECT_EQ(reader.inflate_message(f.payload), message);
    if (no_takeover) {
      // Each message on its own: the same bytes every time.
      EXPECT_EQ(frames[1].payload, frames[0].payload);
      EXPECT_EQ(frames[2].payload, frames[0].payload);
    } else {
      // The window remembers the first: the second is a back-reference.
      EXPECT_LT(frames[1].payload.size(), frames[0].payload.size());
    }
  }
}

// Below the route's min_bytes a message goes uncompressed (RSV1 clear),
// at it and above compressed; the client's inflater, which never saw the
// plain ones, reads every compressed one after them (the server's window
// did not take them in either).
TEST(WebSocketDeflate, MessagesBelowMinBytesGoUncompressed) {
  struct Row {
    std::size_t min_bytes;
    std::size_t size;
    bool compressed;
  };
  // The rows sit on both sides of the threshold: with 64, size 63 goes plain and 64 compressed.
  // With a threshold of 0 even an empty message is compressed, while with 1 it is not.
  const Row rows[] = {{64, 0, false}, {64, 1, false},   {64, 63, false},     {64, 64, true},
                      {64, 65, true}, {64, 5000, true}, {0, 0, true},        {0, 1, true},
                      {1, 0, false},  {1, 1, true},     {4096, 4095, false}, {4096, 4096, true}};
  for (const bool no_takeover : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::to_string(row.size) + " bytes, min_bytes " + std::to_string(row.min_bytes) +
                   (no_takeover ? ", no context takeover" : ""));
      // Only the server's takeover varies; the client keeps its window throughout.
      Driven d(agreement(no_takeover, false), std::size_t{16} << 20,
               {.enabled = true, .min_bytes = row.min_bytes});
      ClientDeflater client;
      ClientInflater reader;
      const std::string message = std::string(row.size, 'm');
      // A compressed message first, a plain one, then the same compressed
      // again: the window the client keeps must match the server's.
      const std::string big(5000, 'm');
      std::string plain;
      lirn::websocket::append_masked_frame(plain, Opcode::text, message, kMask);
      const std::string first = compressed_frame(Opcode::text, client.compress(big));
      // Compressed after `first` by the same stream, so it may refer back to it. The plain message
      // travels between the two but never passes through the compressor, and the server's inflater
      // must leave it out of its window as well.
      const std::string again = compressed_frame(Opcode::text, client.compress(big));
      const auto frames = d.exchange(first + plain + again);
      ASSERT_EQ(frames.size(), 3u);
      ASSERT_EQ(d.got, (std::vector<std::string>{big, message, big}));
      EXPECT_EQ(reader.inflate_message(frames[0].payload), big);
      // 0xC1 is FIN, RSV1 and text; 0x81 is the same with RSV1 clear.
      EXPECT_EQ(frames[1].first, row.compressed ? 0xC1 : 0x81);
      if (row.compressed) {
        EXPECT_EQ(reader.inflate_message(frames[1].payload), message);
      } else {
        EXPECT_EQ(frames[1].payload, message);
      }
      // This comes out right only if the plain reply left the server's compression window
      // unchanged.
      EXPECT_EQ(reader.inflate_message(frames[2].payload), big);
    }
  }
}

TEST(WebSocketDeflate, TheLimitHoldsForTheInflatedSize) {
  // 4 MiB of zeros deflate to a few KiB: read past 64 KiB, it is refused.
  const std::string bomb(std::size_t{4} << 20, '\0');
  ClientDeflater client;
  const std::string payload = client.compress(bomb);
  // The compressed payload is itself under the session's limit, so the refusal below can come only
  // from the inflated size and not from the frame's length.
  ASSERT_LT(payload.size(), std::size_t{64} << 10);
  Driven d(agreement(false, false), std::size_t{64} << 10);
  auto frames = d.exchange(compressed_frame(Opcode::binary, payload));
  // The message handler must not see any part of a refused message.
  EXPECT_TRUE(d.got.empty());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, 0x88);
  EXPECT_EQ(frames[0].payload.substr(0, 2), std::string("\x03\xf1", 2)) << "1009";
  EXPECT_EQ(d.close_code, 1009);

  // The codec itself: it stops just past the limit, whatever the payload holds.
  DeflateCodec codec(agreement(false, false));
  std::string out;
  // Fed directly, without a session, to check how much output is produced before it gives up: at
  // most one byte over the limit of 100000.
  EXPECT_EQ(codec.decompress(payload, 100000, out), DeflateCodec::Inflated::too_big);
  EXPECT_LE(out.size(), 100001u);
  out.clear();
  // A new compressor, so that this message refers to nothing in the earlier one, whose inflation
  // was cut short.
  ClientDeflater again;
  EXPECT_EQ(codec.decompress(again.compress(std::string(100000, 'x')), 100000, out),
            DeflateCodec::Inflated::ok)
      << "exactly the limit is taken";
  EXPECT_EQ(out.size(), 100000u);
}

// The two framing errors must close with 1002 (0x03EA, 3 * 256 + 234), and the two payloads that
// cannot be accepted with 1007 (0x03EF, 3 * 256 + 239).
TEST(WebSocketDeflate, BadCompressedMessagesFailTheConnection) {
  struct Row {
    const char* what;
    std::string bytes;
    std::string close;  // the close frame's code, 2 bytes
  };
  ClientDeflater client;
  std::string rsv1_ping;
  lirn::websocket::append_masked_frame(rsv1_ping, Opcode::ping, "p", kMask);
  rsv1_ping[0] = static_cast<char>(rsv1_ping[0] | 0x40);
  std::string rsv1_continuation;
  // The last argument clears FIN, so the message stays open and the next frame is a legal
  // continuation apart from its RSV1 bit. RSV1 belongs on the first frame of a message only.
  lirn::websocket::append_masked_frame(rsv1_continuation, Opcode::text, "a", kMask, false);
  std::string second;
  lirn::websocket::append_masked_frame(second, Opcode::continuation, "b", kMask);
  second[0] = static_cast<char>(second[0] | 0x40);
  rsv1_continuation += second;
  const Row rows[] = {
      {"RSV1 on a ping", rsv1_ping, "\x03\xea"},
      {"RSV1 on a continuation", rsv1_continuation, "\x03\xea"},
      {"bytes that do not inflate", compressed_frame(Opcode::binary, "\xff\xff\xff\xff"),
       "\x03\xef"},
      {"text that inflates to bad UTF-8",
       compressed_frame(Opcode::text, client.compress("ab\xed\xa0\x80")), "\x03\xef"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new session for each row, since each one ends in a close.
    Driven d(agreement(false, false));
    auto frames = d.exchange(row.bytes);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].first, 0x88);
    // A close payload starts with the code in two big-endian bytes. Any reason text after them is
    // not compared.
    EXPECT_EQ(frames[0].payload.substr(0, 2), row.close);
    EXPECT_TRUE(d.got.empty());
  }
}

TEST(WebSocketDeflate, MemoryAConnectionHolds) {
  for (const int bits : {9, 12, 15}) {
    SCOPED_TRACE(bits);
    DeflateAgreement a{.server_window_bits = bits, .client_window_bits = bits};
    DeflateCodec codec(a);
    EXPECT_EQ(codec.held_bytes(), 0u) << "nothing until the first message";
    std::string out;
    ASSERT_TRUE(codec.compress(std::string(10000, 'q'), out));
    // Read before anything is decompressed, so it counts the compressor alone; the later
    // difference is then the decompressor's share.
    const std::size_t deflater = codec.held_bytes();
    // zlib's figure, (1 << (window + 2)) + (1 << (memLevel + 9)), and its state.
    EXPECT_GT(deflater, (std::size_t{1} << (bits + 2)) + (std::size_t{1} << 17));
    EXPECT_LE(deflater, (std::size_t{1} << (bits + 2)) + (std::size_t{1} << 17) + 8192);
    std::string back;
    // The client compresses with the same window as the server's inflater, so no back-reference
    // can reach further than that inflater remembers.
    ClientDeflater client(bits);
    ASSERT_EQ(codec.decompress(client.compress("hello"), 100, back), DeflateCodec::Inflated::ok);
    EXPECT_EQ(back, "hello");
    // Inflating needs just the window and some fixed state: for 9 bits, at most 512 + 8192 bytes.
    EXPECT_LE(codec.held_bytes() - deflater, (std::size_t{1} << bits) + 8192);
  }
}

// The compressor's memLevel: the route's (5 by default, clamped to 1..9)
// goes into the agreement, and the compressor holds zlib's figure for it,
// (1 << (window + 2)) + (1 << (memLevel + 9)) and its state, while what it
// writes still inflates.
TEST(WebSocketDeflate, TheCompressorsMemoryLevel) {
  struct Level {
    int asked;
    int used;
  };
  // Values outside the range are moved to the nearest end, not refused: 0 becomes 1 and 12 becomes
  // 9.
  for (const Level l :
       {Level{5, 5}, Level{0, 1}, Level{1, 1}, Level{8, 8}, Level{9, 9}, Level{12, 9}}) {
    const auto a = lirn::websocket::negotiate_deflate("permessage-deflate",
                                                      {.enabled = true, .memory_level = l.asked});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->memory_level, l.used) << l.asked;
  }
  EXPECT_EQ(
      lirn::websocket::negotiate_deflate("permessage-deflate", {.enabled = true})->memory_level, 5);
  const std::string json = [] {
    std::string s;
    // Text that repeats its structure but not its numbers. The multiplier and the modulus share no
    // factor, so the ids jump about (0, 7919, 5831, ...) without repeating within this length. The
    // input is thus compressible without being one long run.
    for (int i = 0; s.size() < 50000; ++i)
      s += "{\"id\":" + std::to_string(i * 7919 % 10007) + ",\"name\":\"user\",\"ok\":true},";
    return s;
  }();
  for (const int bits : {9, 12, 15}) {
    for (const int level : {1, 5, 9}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, memLevel " + std::to_string(level));
      DeflateCodec codec(
          {.server_window_bits = bits, .client_window_bits = bits, .memory_level = level});
      std::string out;
      ASSERT_TRUE(codec.compress(json, out));
      // From 2048 + 1024 = 3072 bytes for 9 bits at level 1 up to 131072 + 262144 = 393216 for 15
      // bits at level 9. The 8192 allowed on top is for zlib's own state.
      const std::size_t figure = (std::size_t{1} << (bits + 2)) + (std::size_t{1} << (level + 9));
      EXPECT_GT(codec.held_bytes(), figure);
      EXPECT_LE(codec.held_bytes(), figure + 8192);
      // Even the smallest window and the lowest level must reach this ratio.
      EXPECT_LT(out.size(), json.size() / 3);
      ClientInflater reader;
      EXPECT_EQ(reader.inflate_message(out), json);
    }
  }
}

}  // namespace
