// The elements of comma-separated header lists (lirn/base/comma_list.h),
// which the Range and Accept-Encoding readers share.

#include "lirn/base/comma_list.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace lirn::base {
namespace {

std::vector<std::string> elements_of(std::string_view list) {
  std::vector<std::string> out;
  for_each_list_element(list, [&](std::string_view element) { out.emplace_back(element); });
  return out;
}

TEST(CommaList, ElementsWithoutWhitespaceAndWithoutEmptyOnes) {
  struct Case {
    std::string_view list;
    std::vector<std::string> elements;
  };
  const Case cases[] = {
      {"", {}},
      {",", {}},
      {" , ,\t,", {}},
      {"gzip", {"gzip"}},
      {"  gzip\t", {"gzip"}},
      {"gzip,br", {"gzip", "br"}},
      {"gzip , br", {"gzip", "br"}},
      // Empty elements, also first and last, are skipped (RFC 9110, section 5.6.1).
      {",gzip,,  ,br,", {"gzip", "br"}},
      {"0-99, , 200-299", {"0-99", "200-299"}},
      // Whitespace inside an element stays: it is the element's own.
      {"gzip ; q=0.5, br", {"gzip ; q=0.5", "br"}},
      // Only spaces and tabs are whitespace here.
      {"\rgzip\n", {"\rgzip\n"}},
      // A comma separates inside quotes too: lists of entity tags, which
      // may hold commas, have a scanner of their own.
      {"\"a,b\"", {"\"a", "b\""}},
  };
  for (const Case& c : cases) EXPECT_EQ(elements_of(c.list), c.elements) << '"' << c.list << '"';
}

TEST(CommaList, ElementsAreViewsIntoTheList) {
  const std::string_view list = "one, two";
  std::vector<const char*> starts;
  for_each_list_element(list, [&](std::string_view element) { starts.push_back(element.data()); });
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0], list.data());
  EXPECT_EQ(starts[1], list.data() + 5);
}

}  // namespace
}  // namespace lirn::base
