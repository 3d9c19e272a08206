// SHA-1 against the test vectors of RFC 3174 §7.3 and FIPS 180-2, base64
// against RFC 4648 §10, and the accept value against RFC 6455 §1.3's
// example.

#include <gtest/gtest.h>

#include <string>

#include "lirn/websocket/base64.h"
#include "lirn/websocket/handshake.h"
#include "lirn/websocket/sha1.h"

namespace {

using lirn::websocket::base64_decode;
using lirn::websocket::base64_encode;

// Checks the hashing and encoding beneath the handshake: SHA-1 in one call and in pieces, base64
// both ways, and the accept value that joins them. Digests are turned into lowercase hex, high
// nibble first, so they compare directly with published vectors and a mismatch prints readably.
std::string hex(const lirn::websocket::Sha1Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

TEST(WebSocketSha1, KnownVectors) {
  struct Row {
    std::string input;
    // How many times input is joined to itself, which keeps the million-byte message out of the
    // table.
    int repeat;
    const char* digest;
  };
  const Row rows[] = {
      {"abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"0123456701234567012345670123456701234567012345670123456701234567", 10,
       "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
      {"", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input.substr(0, 16));
    std::string whole;
    for (int i = 0; i < row.repeat; ++i) whole += row.input;
    EXPECT_EQ(hex(lirn::websocket::sha1(whole)), row.digest);
    // Fed in uneven pieces, across block edges, the digest is the same.
    lirn::websocket::Sha1 pieces;
    // Piece sizes run 1, 2, 3 up to 97 and then start again at 1. The step adds the size just fed
    // before changing it, so no byte is skipped. The eleventh piece covers bytes 55 to 65 and so
    // crosses the first 64-byte block edge.
    for (std::size_t at = 0, n = 1; at < whole.size(); at += n, n = n % 97 + 1) {
      pieces.update(std::string_view(whole).substr(at, n));
    }
    EXPECT_EQ(hex(pieces.finish()), row.digest);
  }
  // Lengths at the padding's edges: the length field fits the last block
  // (55), or needs one more (56, 63, 64, 119, 120). Digests from Python's hashlib.
  const std::pair<std::size_t, const char*> edges[] = {
      {55, "cef734ba81a024479e09eb5a75b6ddae62e6abf1"},
      {56, "901305367c259952f4e7af8323f480d59f81335b"},
      {63, "0ddc4e0cccd9a12850deb5abb0853a4425559fec"},
      {64, "bb2fa3ee7afb9f54c6dfb5d021f14b1ffe40c163"},
      {119, "4300320394f7ee239bcdce7d3b8bcee173a0cd5c"},
      {120, "ceb2821639c4b6dcb10bce0e522ca2e608ce056d"},
  };
  for (const auto& [n, digest] : edges) {
    // Padding takes at least 9 bytes, one marker and eight of length: 55 + 9 = 64 fills one block
    // exactly, while 56 + 9 = 65 spills into a second.
    EXPECT_EQ(hex(lirn::websocket::sha1(std::string(n, 'x'))), digest) << n;
  }
}

TEST(WebSocketBase64, RoundTripAndVectors) {
  const std::pair<const char*, const char*> rows[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : rows) {
    EXPECT_EQ(base64_encode(plain), coded);
    // The decoder returns an optional, and one without a value compares unequal to any string, so
    // a refusal fails here too.
    EXPECT_EQ(base64_decode(coded), std::string(plain));
  }
  std::string all;
  // The counter is an int because an 8-bit one would wrap before reaching 256. The 256 bytes leave
  // one over after 85 groups of three, so padding is exercised as well.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(WebSocketBase64, RefusesWhatIsNotCanonical) {
  // "Zh==" and "Zm9=" have the right shape but leave nonzero bits under the padding: h is 33,
  // binary 100001, and its low four bits must be zero, as in "Zg==". The others have wrong or
  // misplaced padding, or a character outside the alphabet.
  for (const char* bad :
       {"Zg=", "Zg", "Z===", "Zh==", "Zm9=", "Zm9v=", "Zm9*", "=Zm9", "Zg==Zg==", "Zm 9"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

TEST(WebSocketHandshake, AcceptValueOfRfc6455Example) {
  // The key is hashed as the text sent, not as its decoded bytes. A 20-byte digest encodes to 28
  // characters with one pad.
  EXPECT_EQ(lirn::websocket::accept_value("dGhlIHNhbXBsZSBub25jZQ=="),
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
