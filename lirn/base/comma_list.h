#pragma once
// The elements of a comma-separated list in a header value (RFC 9110,
// section 5.6.1: `#element`), each without the optional whitespace around
// it. Empty elements ("a, , b", a leading or trailing comma) are skipped,
// as a recipient must accept and ignore them.
//
// A comma always separates here, also inside double quotes: it serves the
// lists whose elements hold no quoted string where a comma matters (Range,
// Accept-Encoding). Entity tags may hold commas inside their quotes, so a
// list of them (If-Match, If-None-Match) is read by its own scanner (see
// etag_list_matches() in lirn/server/file_conditions.cpp).

#include <string_view>

#include "lirn/base/trim.h"

namespace lirn::base {

// Calls each(element) for every non-empty element of `list`, in order.
template <typename Each>
constexpr void for_each_list_element(std::string_view list, Each&& each) {
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view element = trim_spaces(list.substr(0, comma));
    if (!element.empty()) each(element);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace lirn::base
