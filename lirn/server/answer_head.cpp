#include "lirn/server/answer_head.h"

#include <cstddef>

#include "lirn/base/trim.h"
#include "lirn/core/ascii.h"

namespace lirn {

std::string_view header_in_answer(std::string_view answer, std::string_view name) {
  if (name.empty()) return {};
  // Past the status line; then one header line at a time, up to the blank
  // line that ends the head (RFC 9112, section 2.1).
  std::size_t start = answer.find("\r\n");
  while (start != std::string_view::npos) {
    start += 2;
    const std::size_t end = answer.find("\r\n", start);
    if (end == std::string_view::npos || end == start) return {};
    const std::string_view line = answer.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && eq_ignore_case(line.substr(0, colon), name)) {
      return base::trim_spaces(line.substr(colon + 1));
    }
    start = end;
  }
  return {};
}

}  // namespace lirn
