#include "lirn/routing/route_methods.h"

#include <algorithm>
#include <array>

namespace lirn {
namespace {

// The place of a method in an Allow line: the common methods in a fixed
// order, any other after them, OPTIONS last.
int rank_of(std::string_view method) {
  static constexpr std::array<std::string_view, 6> kFirst = {"GET", "HEAD",  "POST",
                                                             "PUT", "PATCH", "DELETE"};
  for (std::size_t i = 0; i < kFirst.size(); ++i) {
    if (method == kFirst[i]) return static_cast<int>(i);
  }
  return method == "OPTIONS" ? static_cast<int>(kFirst.size()) + 1
                             : static_cast<int>(kFirst.size());
}

}  // namespace

void RouteMethods::add(std::string_view method) {
  if (method == "HEAD") head_routed_ = true;
  list(method);
  if (method == "GET") list("HEAD");
}

void RouteMethods::list(std::string_view method) {
  if (std::find(methods_.begin(), methods_.end(), method) != methods_.end()) return;
  // After every method of the same or a lower rank: methods of the same
  // rank keep the order they came in.
  const int rank = rank_of(method);
  const auto at = std::find_if(methods_.begin(), methods_.end(),
                               [rank](const std::string& m) { return rank_of(m) > rank; });
  methods_.insert(at, std::string(method));
}

}  // namespace lirn
