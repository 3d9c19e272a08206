#include "lirn/server/accept_encoding.h"

#include <algorithm>
#include <optional>

#include "lirn/base/comma_list.h"
#include "lirn/base/trim.h"
#include "lirn/core/ascii.h"

namespace lirn {
namespace {

// A qvalue (RFC 9110, section 12.4.2) in thousandths: "0", "0.5", "1",
// "1.000"; nothing for any other text, which ends the element's say.
std::optional<int> parse_qvalue(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  const bool one = text[0] == '1';
  if (text.size() == 1) return one ? 1000 : 0;
  if (text[1] != '.' || text.size() > 5) return std::nullopt;
  int thousandths = 0;
  int scale = 100;
  for (const char c : text.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    thousandths += (c - '0') * scale;
    scale /= 10;
  }
  if (one && thousandths != 0) return std::nullopt;  // nothing weighs more than 1
  return one ? 1000 : thousandths;
}

// The weight of one element "coding *( OWS ";" OWS parameter )": 1000
// unless a "q" parameter says otherwise; nothing when its q is malformed.
std::optional<int> weight_of(std::string_view parameters) {
  int weight = 1000;
  while (!parameters.empty()) {
    const std::size_t semicolon = parameters.find(';');
    const std::string_view parameter = base::trim_spaces(parameters.substr(0, semicolon));
    parameters =
        semicolon == std::string_view::npos ? std::string_view() : parameters.substr(semicolon + 1);
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = base::trim_spaces(parameter.substr(0, equals));
    if (!eq_ignore_case(name, "q")) continue;
    const std::optional<int> q = parse_qvalue(base::trim_spaces(parameter.substr(equals + 1)));
    if (!q) return std::nullopt;
    weight = *q;
  }
  return weight;
}

}  // namespace

void AcceptEncoding::add(std::string_view value) {
  base::for_each_list_element(value, [this](std::string_view element) {
    const std::size_t semicolon = element.find(';');
    const std::string_view coding = base::trim_spaces(element.substr(0, semicolon));
    if (coding.empty()) return;  // ";q=1": no coding named, nothing to weigh
    const std::optional<int> weight = weight_of(
        semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon + 1));
    if (!weight) return;
    // A coding named twice keeps its greater weight; "x-gzip" is gzip
    // (RFC 9110, section 8.4.1.3).
    int* slot = nullptr;
    if (eq_ignore_case(coding, "gzip") || eq_ignore_case(coding, "x-gzip")) {
      slot = &gzip_;
    } else if (eq_ignore_case(coding, "identity")) {
      slot = &identity_;
    } else if (coding == "*") {
      slot = &any_;
    }
    if (slot != nullptr) *slot = std::max(*slot, *weight);
  });
}

bool AcceptEncoding::prefers_gzip() const {
  // "*" stands for every coding the list does not name (RFC 9110, section
  // 12.5.3). Identity is acceptable unless excluded, but only a weight the
  // list gives it (by name or through "*") makes it preferred: a client
  // that names gzip alone, whatever its weight, asks for gzip.
  const int gzip = gzip_ >= 0 ? gzip_ : std::max(any_, 0);
  const int identity = identity_ >= 0 ? identity_ : std::max(any_, 0);
  // On a tie the smaller answer goes: the client has said either will do.
  return gzip > 0 && gzip >= identity;
}

bool request_prefers_gzip(const Header& request_header) {
  AcceptEncoding accepted;
  bool named = false;
  for (const auto& [name, value] : request_header) {
    if (name.size() == 15 && eq_ignore_case(name, "accept-encoding")) {
      accepted.add(value);
      named = true;
    }
  }
  return named && accepted.prefers_gzip();
}

}  // namespace lirn
