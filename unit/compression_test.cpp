// gzip for listen(ServerSettings)' answers, below the socket: the types
// compressed, the loop's deflate stream, and the settings that shape them.

#include "lirn/server/compression.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "gzip_support.h"
#include "lirn/server/server_settings.h"

namespace lirn {
namespace {

using gzip_support::gunzip;
using gzip_support::json_of;

// The generator has a fixed seed, so each run gets the same bytes. They have no pattern for
// deflate to exploit, which the test of incompressible answers relies on.
std::string random_bytes(std::size_t n) {
  std::mt19937 generator(7);
  std::string text(n, '\0');
  // One 32-bit draw is spent on each byte and only its low 8 bits are kept.
  for (char& c : text) c = static_cast<char>(generator());
  return text;
}

// Copies the limits from a default ServerSettings instead of repeating them, so these tests follow
// the defaults when those change. Only `on` is set by hand, because compression is off by default.
HttpRules::Compression default_rules() {
  const ServerSettings settings;
  HttpRules::Compression rules;
  rules.on = true;
  rules.level = settings.compress_level;
  // The setting is signed and the rule is not: a -1 would turn into a huge minimum here. The
  // defaults are used unchecked, so they must not be negative.
  rules.min_bytes = static_cast<std::size_t>(settings.compress_min_bytes);
  rules.types = settings.compress_types;
  return rules;
}

TEST(CompressibleType, TheDefaultPatterns) {
  struct Case {
    const char* content_type;
    bool compressed;
  };
  // The true rows vary case, surrounding spaces and parameters, none of which may affect the
  // match. The false rows are mostly near misses: "application/jsonx" merely starts like a listed
  // type, "textual/plain" merely starts with "text", and "text/" has no subtype.
  const Case cases[] = {
      {"text/plain", true},
      {"text/html; charset=utf-8", true},
      {"TEXT/CSS", true},
      {" text/csv ", true},
      {"application/json", true},
      {"application/json;charset=utf-8", true},
      {"Application/JSON", true},
      {"application/javascript", true},
      {"application/xml", true},
      {"image/svg+xml", true},
      {"application/problem+json", true},
      {"application/atom+xml; charset=utf-8", true},
      {"application/vnd.api+JSON", true},
      {"image/png", false},
      {"application/octet-stream", false},
      {"application/jsonx", false},
      {"application/zip", false},
      {"font/woff2", false},
      {"textual/plain", false},
      {"text", false},
      {"text/", false},
      {"/json", false},
      {"", false},
      {"application/+json", true},  // an empty stem still carries the suffix
      {"application/json+", false},
  };
  // Copied into a vector of its own, since the temporary ServerSettings is gone at the end of this
  // statement.
  const std::vector<std::string> patterns = ServerSettings{}.compress_types;
  for (const Case& c : cases)
    EXPECT_EQ(compressible_type(c.content_type, patterns), c.compressed) << c.content_type;
  // With no patterns nothing matches, not even a type the defaults accept.
  EXPECT_FALSE(compressible_type("text/html", {}));
  EXPECT_TRUE(compressible_type("application/wasm", {"application/wasm"}));
  EXPECT_FALSE(compressible_type("text/html", {"application/*"}));
}

TEST(AnswerCompressor, CompressesToGzipThatInflatesBack) {
  AnswerCompressor compressor;
  compressor.follow(default_rules());
  // The same stream serves answer after answer, smaller and larger.
  for (const std::size_t size : {2000u, 100000u, 1500u, 300000u, 4096u}) {
    const std::string body = json_of(size);
    const std::optional<std::string_view> coded = compressor.compress(body);
    // ASSERT rather than EXPECT: the lines below dereference the optional, which is undefined when
    // it is empty.
    ASSERT_TRUE(coded.has_value()) << size;
    // A floor on the ratio, not just "shorter": a body of 2000 bytes must come out below 500.
    EXPECT_LT(coded->size(), body.size() / 4) << size;
    EXPECT_EQ(gunzip(*coded), body) << size;
  }
}

// Each level gets a new compressor, so no stream state carries over from one level to the next.
// Comparing the sizes at levels 1 and 9 shows that the level really reaches deflate, which the
// round trip alone would not.
TEST(AnswerCompressor, EveryLevelMakesGzip) {
  const std::string body = json_of(50000);
  std::size_t fastest = 0;
  std::size_t smallest = 0;
  for (int level = 1; level <= 9; ++level) {
    HttpRules::Compression rules = default_rules();
    rules.level = level;
    AnswerCompressor compressor;
    compressor.follow(rules);
    const std::optional<std::string_view> coded = compressor.compress(body);
    ASSERT_TRUE(coded.has_value()) << level;
    EXPECT_EQ(gunzip(*coded), body) << level;
    if (level == 1) fastest = coded->size();
    if (level == 9) smallest = coded->size();
  }
  EXPECT_LT(smallest, fastest);
}

TEST(AnswerCompressor, NothingWhenGzipIsNotShorter) {
  AnswerCompressor compressor;
  compressor.follow(default_rules());
  // Deflate can at best store random bytes as they are, so block headers and gzip's framing push
  // the result past 5000 bytes.
  EXPECT_FALSE(compressor.compress(random_bytes(5000)).has_value());
  EXPECT_FALSE(compressor.compress("").has_value());
  EXPECT_FALSE(compressor.compress("a").has_value());  // 1 byte; gzip's framing alone is 18
  // And the stream is still good for the next answer.
  const std::string body = json_of(3000);
  const std::optional<std::string_view> coded = compressor.compress(body);
  ASSERT_TRUE(coded.has_value());
  EXPECT_EQ(gunzip(*coded), body);
}

TEST(CompressionSettings, RefusedValuesSayWhatTheyMustBe) {
  struct Case {
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(ServerSettings&);
    const char* problem;
  };
  const Case cases[] = {
      {[](ServerSettings& s) { s.compress_level = 0; },
       "compress_level: 0 (1 (fastest) to 9 (smallest))"},
      {[](ServerSettings& s) { s.compress_level = 10; },
       "compress_level: 10 (1 (fastest) to 9 (smallest))"},
      {[](ServerSettings& s) { s.compress_min_bytes = -1; },
       "compress_min_bytes: -1 (0 or more bytes)"},
      {[](ServerSettings& s) {
         // The valid first entry shows that the message quotes the entry at fault, not simply the
         // first in the list.
         s.compress_types = {"text/html", "json"};
       },
       "compress_types: \"json\" (a media type such as \"text/html\", \"text/*\" for any "
       "subtype, or \"+json\" for a suffix; no parameters)"},
      {[](ServerSettings& s) { s.compress_types = {"*/*"}; },
       "compress_types: \"*/*\" (a media type such as \"text/html\", \"text/*\" for any "
       "subtype, or \"+json\" for a suffix; no parameters)"},
      {[](ServerSettings& s) { s.compress_types = {"text/html; charset=utf-8"}; },
       "compress_types: \"text/html; charset=utf-8\" (a media type such as \"text/html\", "
       "\"text/*\" for any subtype, or \"+json\" for a suffix; no parameters)"},
      {[](ServerSettings& s) { s.compress_types = {"+"}; },
       "compress_types: \"+\" (a media type such as \"text/html\", \"text/*\" for any "
       "subtype, or \"+json\" for a suffix; no parameters)"},
  };
  for (const Case& c : cases) {
    // Fresh defaults for each case, so that the changed setting is the only one that can be
    // reported.
    ServerSettings settings;
    c.change(settings);
    EXPECT_EQ(invalid_server_setting(settings), c.problem);
  }
  // The accepted side of the same limits: the top level, the lowest minimum, and one pattern of
  // each permitted form.
  ServerSettings fine;
  fine.compression = true;
  fine.compress_level = 9;
  fine.compress_min_bytes = 0;
  fine.compress_types = {"text/*", "application/wasm", "+yaml"};
  EXPECT_EQ(invalid_server_setting(fine), "");
  EXPECT_FALSE(ServerSettings{}.compression);
}

}  // namespace
}  // namespace lirn
