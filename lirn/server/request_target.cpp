#include "lirn/server/request_target.h"

#include "lirn/base/byte_words.h"
#include "lirn/core/ascii.h"

namespace lirn {
namespace {

// The position of the last "?", or npos. Most targets have none, so the
// search goes backwards a word at a time and looks at bytes only in the word
// that holds one.
std::size_t last_question_mark(std::string_view target) {
  std::size_t n = target.size();
  while (n >= 8) {
    if (base::byte_is(base::load_word(target.data() + n - 8), '?') != 0) break;
    n -= 8;
  }
  while (n > 0) {
    --n;
    if (target[n] == '?') return n;
  }
  return std::string_view::npos;
}

}  // namespace

TargetParts split_target(std::string_view target) {
  const std::size_t question = last_question_mark(target);
  if (question == std::string_view::npos) return {target, {}, false};
  return {target.substr(0, question), target.substr(question + 1), true};
}

void parse_query_into(std::string_view query_text, OrderedMap& query) {
  if (query_text.empty()) return;  // most targets have no query
  std::size_t start = 0;
  while (start <= query_text.size()) {
    std::size_t amp = query_text.find('&', start);
    if (amp == std::string_view::npos) amp = query_text.size();
    const std::string_view pair = query_text.substr(start, amp - start);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      if (!pair.empty()) query.set(pair, "");
    } else if (eq > 0) {
      query.set(pair.substr(0, eq), pair.substr(eq + 1));
    }
    start = amp + 1;
  }
}

PathAndQuery parse_path_and_query(std::string_view target) {
  const TargetParts parts = split_target(target);
  PathAndQuery out;
  out.path = parts.path;
  parse_query_into(parts.query, out.query);
  return out;
}

std::string_view extract_path_only(std::string_view target) {
  return target.substr(0, target.find('?'));
}

bool check_keepalive_request(const http1::ParsedRequest& request) {
  const http1::SlotIndex connection = request.fields.connection;
  if (connection == http1::kNoSlot) return request.minor_version != 0;
  return contains_ignore_case(request.headers[connection].value, "keep-alive");
}

Method parse_http_method_fast(std::string_view method) {
  if (method.empty()) return Method::GET;
  switch (method[0]) {
    case 'D':
      if (method.size() == 6) return Method::DELETE;
      break;
    case 'G':
      if (method.size() == 3) return Method::GET;
      break;
    case 'H':
      if (method.size() == 4) return Method::HEAD;
      break;
    case 'O':
      if (method.size() == 7) return Method::OPTIONS;
      break;
    case 'P':
      if (method.size() == 4 && method[1] == 'O') return Method::POST;
      if (method.size() == 3 && method[1] == 'U') return Method::PUT;
      if (method.size() == 5) return Method::PATCH;
      break;
    default: break;
  }
  return Method::GET;
}

}  // namespace lirn
