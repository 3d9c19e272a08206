// Accept-Encoding as a request's lines say it (RFC 9110, section 12.5.3):
// whether gzip is acceptable and preferred to the content as it is.

#include "lirn/server/accept_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lirn {
namespace {

TEST(AcceptEncoding, OneLineTable) {
  struct Case {
    const char* value;
    bool gzip;
  };
  const Case cases[] = {
      {"gzip", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"X-Gzip", true},
      {"*", true},
      {"gzip, deflate, br", true},
      {"br, gzip", true},
      {"deflate, br", false},
      {"", false},
      {"identity", false},
      {"gzip;q=0", false},
      {"gzip; q=0", false},
      {"gzip ; Q=0.000", false},
      {"gzip;q=0.001", true},
      {"gzip;q=1.000", true},
      {"  gzip  ,  br  ", true},
      {"\tgzip\t", true},
      {"gzip,,", true},
      {",,gzip", true},
      {"*;q=0", false},
      {"*;q=0, gzip", true},
      {"gzip;q=0, *", false},
      {"gzip;q=0, x-gzip", true},  // the greater weight of the two names stands
      // identity is preferred only by the weight the list gives it; a tie
      // goes to gzip.
      {"gzip;q=0.5", true},
      {"gzip;q=0.5, identity", false},
      {"gzip;q=0.5, identity;q=0.5", true},
      {"gzip;q=0.5, identity;q=0.4", true},
      {"identity;q=0", false},
      {"gzip, identity;q=0", true},
      {"*;q=0.3, identity;q=0.2", true},
      {"*;q=0.3", true},
      // A malformed weight leaves its element out.
      {"gzip;q=2", false},
      {"gzip;q=1.5", false},
      {"gzip;q=0.5000", false},
      {"gzip;q=", false},
      {"gzip;q=abc", false},
      {"gzip;q=.5", false},
      {"gzip;q=-1", false},
      {"gzip;q=0.5;level=3", true},
      {"gzip;level", true},
      {"gzipx", false},
      {"gzi", false},
      {"x-gzip;q=0", false},
  };
  for (const Case& c : cases) {
    // add() accumulates, so a reused object would carry one row's weights into the next.
    AcceptEncoding accepted;
    accepted.add(c.value);
    EXPECT_EQ(accepted.prefers_gzip(), c.gzip) << "Accept-Encoding: " << c.value;
  }
}

// The lines are added in turn and judged together: {"gzip;q=0.2", "identity"} weighs 0.2 against 1
// and is false, though its first line alone would be true.
TEST(AcceptEncoding, LinesMakeOneList) {
  struct Case {
    std::vector<std::string> lines;
    bool gzip;
  };
  const Case cases[] = {
      {{"br", "gzip"}, true},
      {{"gzip;q=0", "br"}, false},
      {{"gzip;q=0.2", "identity;q=0.1"}, true},
      {{"gzip;q=0.2", "identity"}, false},
      {{"", ""}, false},
  };
  for (const Case& c : cases) {
    AcceptEncoding accepted;
    for (const std::string& line : c.lines) accepted.add(line);
    // front() and back() need a row with at least one line; the rows here have two.
    EXPECT_EQ(accepted.prefers_gzip(), c.gzip) << c.lines.front() << " | " << c.lines.back();
  }
}

// One header grows step by step, so each verdict covers the lines added so far: Host alone, then
// br, then br and gzip.
TEST(AcceptEncoding, ARequestWithoutTheFieldGetsTheContentAsItIs) {
  Header header;
  ASSERT_FALSE(header.add_custom("Host", "t"));
  EXPECT_FALSE(request_prefers_gzip(header));
  ASSERT_FALSE(header.add_custom("accept-ENCODING", "br"));
  EXPECT_FALSE(request_prefers_gzip(header));
  ASSERT_FALSE(header.add_custom("Accept-Encoding", "gzip"));
  EXPECT_TRUE(request_prefers_gzip(header));
  Header refused;
  ASSERT_FALSE(refused.add_custom("Accept-Encoding", "*"));
  // The wildcard alone would accept gzip, but gzip's own weight of 0 overrides it, even from
  // another line.
  ASSERT_FALSE(refused.add_custom("Accept-Encoding", "gzip;q=0"));
  EXPECT_FALSE(request_prefers_gzip(refused));
}

}  // namespace
}  // namespace lirn
