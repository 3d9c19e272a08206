#include "lirn/websocket/permessage_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>

#include "lirn/core/ascii.h"

namespace lirn::websocket {

namespace {

constexpr std::string_view kName = "permessage-deflate";
// What each inflate() call may add to the message: the output grows in
// steps of this, never far past the limit.
constexpr std::size_t kInflateStep = 16 * 1024;
// The empty stored block a sync flush ends with (§7.2.1, §7.2.2).
constexpr unsigned char kTail[4] = {0x00, 0x00, 0xff, 0xff};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A window-bits value (§7.1.2: 1*DIGIT from 8 to 15, possibly quoted as
// RFC 6455 §9.1 allows); 0 when it is not one.
int window_bits(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (v.empty() || v.size() > 2) return 0;
  int n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  if (v.size() == 2 && v.front() == '0') return 0;  // no leading zero (§7.1.2.1)
  return n >= 8 && n <= 15 ? n : 0;
}

int clamp_bits(int bits) { return std::clamp(bits, 9, 15); }

// One offer: "permessage-deflate; param; param=value ..."; none when it is
// another extension or has a parameter this server does not know, has
// twice, or with a value out of range (§7.1: such an offer is declined).
std::optional<DeflateAgreement> answer_offer(std::string_view offer,
                                             const WebSocketCompression& ours) {
  std::size_t semi = offer.find(';');
  if (!eq_ignore_case(trim(offer.substr(0, semi)), kName)) return std::nullopt;
  bool server_nct = false, client_nct = false;
  int server_bits = 0;  // 0: not in the offer
  int client_bits = 0;  // 0: not in the offer; 16: there, with no value
  while (semi != std::string_view::npos) {
    offer.remove_prefix(semi + 1);
    semi = offer.find(';');
    const std::string_view param = trim(offer.substr(0, semi));
    const std::size_t eq = param.find('=');
    const std::string_view name = trim(param.substr(0, eq));
    const bool has_value = eq != std::string_view::npos;
    const std::string_view value = has_value ? trim(param.substr(eq + 1)) : std::string_view{};
    if (name == "server_no_context_takeover" && !has_value && !server_nct) {
      server_nct = true;
    } else if (name == "client_no_context_takeover" && !has_value && !client_nct) {
      client_nct = true;
    } else if (name == "server_max_window_bits" && has_value && server_bits == 0) {
      server_bits = window_bits(value);
      if (server_bits == 0) return std::nullopt;
    } else if (name == "client_max_window_bits" && client_bits == 0) {
      client_bits = has_value ? window_bits(value) : 16;
      if (client_bits == 0) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  DeflateAgreement a;
  a.server_no_context_takeover = server_nct || ours.server_no_context_takeover;
  a.client_no_context_takeover = client_nct || ours.client_no_context_takeover;
  a.memory_level = std::clamp(ours.memory_level, 1, 9);
  // §7.1.2.1: the server's window at most what the client allows, and
  // what it uses said when the client asked or it is below 15.
  a.server_window_bits = clamp_bits(ours.server_max_window_bits);
  if (server_bits != 0) {
    if (server_bits < 9) return std::nullopt;  // zlib's raw deflate has no 256-byte window
    a.server_window_bits = std::min(a.server_window_bits, server_bits);
  }
  // §7.1.2.2: a client window may be asked for only when the client said
  // it takes one; without it, the client may use 15.
  const int wanted_client = clamp_bits(ours.client_max_window_bits);
  if (client_bits == 0) {
    if (wanted_client < 15) return std::nullopt;
    a.client_window_bits = 15;
  } else {
    a.client_window_bits = std::min(wanted_client, client_bits == 16 ? 15 : client_bits);
  }
  a.answer = std::string(kName);
  if (a.server_no_context_takeover) a.answer += "; server_no_context_takeover";
  if (a.client_no_context_takeover) a.answer += "; client_no_context_takeover";
  if (server_bits != 0 || a.server_window_bits < 15) {
    a.answer += "; server_max_window_bits=" + std::to_string(a.server_window_bits);
  }
  if (client_bits != 0 && a.client_window_bits < 15) {
    a.answer += "; client_max_window_bits=" + std::to_string(a.client_window_bits);
  }
  return a;
}

}  // namespace

std::optional<DeflateAgreement> negotiate_deflate(std::string_view offers,
                                                  const WebSocketCompression& ours) {
  if (!ours.enabled) return std::nullopt;
  for (;;) {
    const std::size_t comma = offers.find(',');
    if (auto a = answer_offer(offers.substr(0, comma), ours)) return a;
    if (comma == std::string_view::npos) return std::nullopt;
    offers.remove_prefix(comma + 1);
  }
}

// zlib's two streams, with what they hold counted through its allocator.
struct DeflateCodec::Streams {
  z_stream deflater{};
  z_stream inflater{};
  bool deflating = false;
  bool inflating = false;
  std::size_t held = 0;

  static void* alloc(void* opaque, uInt items, uInt size) {
    const std::size_t n = std::size_t{items} * size;
    auto* block = static_cast<std::size_t*>(std::malloc(n + sizeof(std::max_align_t)));
    if (block == nullptr) return nullptr;
    *block = n;
    static_cast<Streams*>(opaque)->held += n;
    return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
  }
  static void release(void* opaque, void* p) {
    if (p == nullptr) return;
    auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - sizeof(std::max_align_t));
    static_cast<Streams*>(opaque)->held -= *block;
    std::free(block);
  }
};

DeflateCodec::DeflateCodec(const DeflateAgreement& agreement)
    : agreement_(agreement), streams_(std::make_unique<Streams>()) {}

DeflateCodec::~DeflateCodec() {
  if (streams_->deflating) deflateEnd(&streams_->deflater);
  if (streams_->inflating) inflateEnd(&streams_->inflater);
}

std::size_t DeflateCodec::held_bytes() const { return streams_->held; }

bool DeflateCodec::compress(std::string_view message, std::string& out) {
  z_stream& z = streams_->deflater;
  if (!streams_->deflating) {
    z.zalloc = &Streams::alloc;
    z.zfree = &Streams::release;
    z.opaque = streams_.get();
    // Negative window bits: raw deflate, no zlib header (§7.2.1).
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -agreement_.server_window_bits,
                     agreement_.memory_level, Z_DEFAULT_STRATEGY) != Z_OK) {
      return false;
    }
    streams_->deflating = true;
  }
  const std::size_t start = out.size();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
  z.avail_in = static_cast<uInt>(message.size());
  for (;;) {
    const std::size_t bound = deflateBound(&z, z.avail_in) + 16;
    const std::size_t at = out.size();
    out.resize(at + bound);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + at);
    z.avail_out = static_cast<uInt>(bound);
    const int rc = deflate(&z, Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out);
    if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
    if (z.avail_in == 0 && z.avail_out != 0) break;
  }
  // §7.2.1: the flush's empty block ends the payload; it goes off.
  if (out.size() - start >= 4 &&
      out.compare(out.size() - 4, 4, reinterpret_cast<const char*>(kTail), 4) == 0) {
    out.resize(out.size() - 4);
  }
  // zlib adds no second flush block when nothing came since the last:
  // an empty message is then one empty stored block's head, 00 (§7.2.3.6),
  // which with the tail the peer puts back reads as nothing.
  if (out.size() == start) out.push_back('\0');
  if (agreement_.server_no_context_takeover) deflateReset(&z);
  return true;
}

DeflateCodec::Inflated DeflateCodec::decompress(std::string_view payload, std::size_t max_bytes,
                                                std::string& out) {
  z_stream& z = streams_->inflater;
  if (!streams_->inflating) {
    z.zalloc = &Streams::alloc;
    z.zfree = &Streams::release;
    z.opaque = streams_.get();
    if (inflateInit2(&z, -agreement_.client_window_bits) != Z_OK) return Inflated::corrupt;
    streams_->inflating = true;
  }
  const std::size_t start = out.size();
  Inflated result = Inflated::ok;
  bool ended = false;
  const std::string_view pieces[2] = {payload,
                                      {reinterpret_cast<const char*>(kTail), sizeof kTail}};
  for (const std::string_view piece : pieces) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(piece.size());
    do {
      const std::size_t room = max_bytes - (out.size() - start);
      if (out.size() - start > max_bytes) {
        result = Inflated::too_big;
        break;
      }
      // One byte past the limit at most, so that passing it shows.
      const std::size_t step = room >= kInflateStep ? kInflateStep : room + 1;
      const std::size_t at = out.size();
      out.resize(at + step);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + at);
      z.avail_out = static_cast<uInt>(step);
      const int rc = inflate(&z, Z_SYNC_FLUSH);
      out.resize(out.size() - z.avail_out);
      if (rc == Z_STREAM_END) {
        // A final block (§7.2.3): what follows it is not read, and the
        // next message starts a new stream.
        ended = true;
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        result = Inflated::corrupt;
        break;
      }
    } while (z.avail_in > 0 || z.avail_out == 0);
    if (ended || result != Inflated::ok) break;
  }
  if (result == Inflated::ok && out.size() - start > max_bytes) result = Inflated::too_big;
  if (ended || result != Inflated::ok || agreement_.client_no_context_takeover) inflateReset(&z);
  return result;
}

}  // namespace lirn::websocket
