// The small-text comparisons and copies of the per-request path: word,
// half-word and byte steps chosen by the length must agree with a plain
// comparison of the bytes.

#include "lirn/core/text_copy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace lirn {
namespace {

// Every length up to past the longest fixed-size step, equal and with one
// byte changed at every position.
TEST(TextCopy, SameBytesAgreesWithMemcmpAtEveryLengthAndPosition) {
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string a(n, ' ');
    for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<char>('a' + i % 26);
    const std::string same = a;
    EXPECT_TRUE(same_bytes(a.data(), same.data(), n)) << n;
    EXPECT_TRUE(same_text(a, same)) << n;
    for (std::size_t at = 0; at < n; ++at) {
      for (const char other : {'\0', 'Z', '\xff'}) {
        std::string b = a;
        b[at] = other;
        const bool expected = std::memcmp(a.data(), b.data(), n) == 0;
        EXPECT_EQ(same_bytes(a.data(), b.data(), n), expected) << n << " at " << at;
        EXPECT_EQ(same_text(a, b), expected) << n << " at " << at;
      }
    }
    // Texts of other lengths are never the same.
    EXPECT_FALSE(same_text(a, a + "x")) << n;
  }
}

TEST(TextCopy, SetTextLeavesTheTargetHoldingTheText) {
  const std::string texts[] = {"",
                               "G",
                               "GE",
                               "GET",
                               "POST",
                               "/api/health",
                               "",
                               "GET",
                               "GOT",
                               std::string(300, 'b'),
                               std::string(300, 'c'),
                               "x"};
  std::string target;
  for (const std::string& text : texts) {
    set_text(target, text);
    EXPECT_EQ(target, text);
  }
}

}  // namespace
}  // namespace lirn
