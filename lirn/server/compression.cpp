#include "lirn/server/compression.h"

#include <zlib.h>

#include "lirn/base/trim.h"
#include "lirn/core/ascii.h"
#include "lirn/server/accept_encoding.h"

namespace lirn {
namespace {

// deflateInit2's window bits: 15 (32 KiB, the most) plus 16 for the gzip
// wrapper (RFC 1952) rather than zlib's own.
constexpr int kGzipWindowBits = 15 + 16;
// zlib's default: 8 (128 KiB of hash state), its balance of speed and memory.
constexpr int kMemLevel = 8;

bool ends_with_ignore_case(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && eq_ignore_case(text.substr(text.size() - end.size()), end);
}

// Whether one element of a list value (Cache-Control, Vary) is `name`.
bool lists(std::string_view value, std::string_view name) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view element = value.substr(0, comma);
    // A directive's argument ("max-age=60") is not part of its name.
    element = base::trim_spaces(element.substr(0, element.find('=')));
    if (eq_ignore_case(element, name)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool status_takes_coding(std::int32_t code) {
  return code >= 200 && code != 204 && code != 206 && code != 304;
}

}  // namespace

bool compressible_type(std::string_view content_type, const std::vector<std::string>& patterns) {
  const std::string_view type = base::trim_spaces(content_type.substr(0, content_type.find(';')));
  const std::size_t slash = type.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return false;
  for (const std::string& pattern : patterns) {
    const std::string_view p = pattern;
    if (p.starts_with('+')) {
      if (ends_with_ignore_case(type.substr(slash + 1), p)) return true;
    } else if (p.ends_with("/*")) {
      if (eq_ignore_case(type.substr(0, slash + 1), p.substr(0, p.size() - 1))) return true;
    } else if (eq_ignore_case(type, p)) {
      return true;
    }
  }
  return false;
}

void AnswerCompressor::StreamEnd::operator()(z_stream_s* stream) const {
  deflateEnd(stream);
  delete stream;
}

AnswerCompressor::AnswerCompressor() = default;
AnswerCompressor::~AnswerCompressor() = default;

void AnswerCompressor::follow(const HttpRules::Compression& rules) {
  rules_ = rules;
  stream_.reset();  // made again, at the level of these rules, when first needed
}

std::optional<std::string_view> AnswerCompressor::compress(std::string_view body) {
  // uInt is 32 bits: a body of 4 GiB or more goes as it is.
  if (body.empty() || body.size() > 0xffffffffu) return std::nullopt;
  if (!stream_) {
    auto stream = std::make_unique<z_stream>();
    if (deflateInit2(stream.get(), rules_.level, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      return std::nullopt;  // out of memory: the answer goes as it is
    }
    stream_.reset(stream.release());
  } else if (deflateReset(stream_.get()) != Z_OK) {
    return std::nullopt;
  }
  // Room for one byte less than the body: a coded body that would not be
  // shorter is not wanted, and deflate stops as soon as it runs out.
  const std::size_t room = body.size() - 1;
  if (room > out_size_) {
    out_ = std::make_unique_for_overwrite<unsigned char[]>(room);
    out_size_ = room;
  }
  z_stream& z = *stream_;
  // zlib does not write through next_in; its interface predates const.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.next_out = out_.get();
  z.avail_in = static_cast<uInt>(body.size());
  z.avail_out = static_cast<uInt>(room);
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) return std::nullopt;  // it did not fit
  return std::string_view(reinterpret_cast<const char*>(out_.get()), room - z.avail_out);
}

CodingPlan plan_coding(const Context& ctx, std::int32_t code, std::string_view content_type,
                       std::size_t body_size, const HttpRules::Compression& rules) {
  if (!status_takes_coding(code) || body_size < rules.min_bytes || body_size == 0 ||
      !compressible_type(content_type, rules.types)) {
    return {};
  }
  bool own_vary = false;
  for (const auto& [name, value] : ctx.headers) {
    // A body already coded by the handler is its to describe.
    if (eq_ignore_case(name, "content-encoding")) return {};
    // "no-transform": no intermediary, and so no coding of ours, may
    // change the content.
    if (eq_ignore_case(name, "cache-control") && lists(value, "no-transform")) return {};
    if (eq_ignore_case(name, "vary") && (lists(value, "accept-encoding") || lists(value, "*")))
      own_vary = true;
  }
  CodingPlan plan;
  plan.vary = !own_vary;
  // HEAD is planned as its GET is: its heads are the GET's (RFC 9110,
  // section 9.3.2), the writer only leaves the bytes out.
  plan.compress = request_prefers_gzip(ctx.request.header);
  return plan;
}

}  // namespace lirn
