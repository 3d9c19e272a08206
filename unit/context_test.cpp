/*
 * Checks how OrderedMap and Header keep ordered name and value pairs, and how the Context builders
 * turn ctx.headers into the header of a Response. The container checks flatten the pairs into a
 * plain vector and compare the whole sequence, so a wrong order, a lost duplicate and a leftover
 * entry all fail the same way. OrderedMap takes names that Header refuses, so such names can sit
 * in a Context and are dropped only while a Response is built. The refill tests clear a container
 * and use it again, because storage it keeps must not show in lookups, copies or comparisons.
 */
#include "lirn/core/context.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lirn/core/header.h"
#include "lirn/core/ordered_map.h"

namespace lirn {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copying from begin() to end() captures exactly what iteration exposes, duplicates included. Both
// overloads give the same type, so one form of literal serves Header and OrderedMap.
Pairs pairs_of(const Header& h) { return Pairs(h.begin(), h.end()); }
Pairs pairs_of(const OrderedMap& m) { return Pairs(m.begin(), m.end()); }

TEST(OrderedMap, KeepsFirstPositionWhenSetAgain) {
  OrderedMap m;
  m.set("B", "1");
  m.set("A", "2");
  // The second set of "B" replaces "1" where it stands. Removing and appending instead would give
  // A, B rather than B, A.
  m.set("B", "3");
  EXPECT_EQ(pairs_of(m), (Pairs{{"B", "3"}, {"A", "2"}}));
  EXPECT_EQ(m.get("b"), std::nullopt) << "keys compare exactly";
  EXPECT_EQ(m.value_or("missing", "fallback"), "fallback");
}

TEST(OrderedMap, AddAppendsEvenWhenTheKeyIsPresent) {
  OrderedMap m;
  m.set("Set-Cookie", "a=1");
  m.add("Set-Cookie", "b=2");
  m.add("X", "x");
  // "X" stands between two equal keys on purpose: a map that grouped equal keys would move this
  // entry ahead of it.
  m.add("Set-Cookie", "c=3");
  EXPECT_EQ(
      pairs_of(m),
      (Pairs{{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X", "x"}, {"Set-Cookie", "c=3"}}));
  EXPECT_EQ(m.get("Set-Cookie"), "a=1") << "lookups see the first entry";
  EXPECT_EQ(m.value_or("Set-Cookie", ""), "a=1");
  m.set("Set-Cookie", "z=9");
  EXPECT_EQ(
      pairs_of(m),
      (Pairs{{"Set-Cookie", "z=9"}, {"Set-Cookie", "b=2"}, {"X", "x"}, {"Set-Cookie", "c=3"}}))
      << "set() replaces the first entry only";
  // Four entries exist before the clear and one is added after it, so an old entry that survived
  // would show as a longer sequence.
  m.clear();
  m.add("k", "1");
  EXPECT_EQ(pairs_of(m), (Pairs{{"k", "1"}})) << "storage kept by clear() is refilled";
}

TEST(Header, AcceptsOnlyTokenNames) {
  struct Case {
    // A std::string, because the NUL case needs its explicit length of 4. As a C string that name
    // would end at "nul", which is an acceptable token.
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {"Content-Type", true},
      {"x-a_b.c~d!#$%&'*+^`|", true},
      {"9", true},
      {"", false},
      {"Bad Name", false},
      {"Bad:Name", false},
      {"tab\tname", false},
      {"quote\"", false},
      {"paren(", false},
      {"\xc3\xa9", false},
      {std::string("nul\0", 4), false},
      {"slash/", false},
  };
  for (const Case& c : cases) {
    Header h;
    // add_custom returns an optional error, so an empty result means the pair was stored.
    const bool accepted = !h.add_custom(c.name, "v").has_value();
    EXPECT_EQ(accepted, c.accepted) << "name: \"" << c.name << "\"";
    // A refusal must also leave the collection as it was, with no half-added pair.
    EXPECT_EQ(h.size(), c.accepted ? 1u : 0u) << "name: \"" << c.name << "\"";
  }
}

// Names are checked four bytes a step, the last four overlapping: a byte
// that is no token character is found at every position of every length.
TEST(Header, ByteThatIsNoTokenRefusesTheNameAtEveryPosition) {
  // Lengths 1 to 13 cover names shorter than one step, exact multiples of four and every
  // remainder. With length 6 the steps cover bytes 0-3 and then 2-5; with 13 the last one covers
  // 9-12.
  for (std::size_t length = 1; length <= 13; ++length) {
    Header h;
    // The unspoiled name has to pass first, or the refusals below would prove nothing about the
    // bad byte.
    EXPECT_FALSE(h.add_custom(std::string(length, 'n'), "v")) << length;
    for (std::size_t at = 0; at < length; ++at) {
      // 0x80 is the first byte with the high bit set and is negative where char is signed, so a
      // table or range check must treat it as unsigned. The failure message casts for the same
      // reason, to print 128 and not -128.
      for (const char bad : {' ', ':', '"', '\x7f', '\x80', '\0'}) {
        std::string name(length, 'n');
        name[at] = bad;
        Header fresh;
        EXPECT_EQ(fresh.add_custom(name, "v"), HeaderError::invalid_name)
            << length << " " << at << " " << static_cast<int>(static_cast<unsigned char>(bad));
      }
    }
  }
}

TEST(Header, GetIgnoresAsciiCaseAndTakesFirstMatch) {
  Header h;
  h.add_custom("X-Dup", "first");
  h.add_custom("x-dup", "second");
  EXPECT_EQ(h.get("X-DUP"), "first");
  EXPECT_EQ(h.size(), 2u) << "duplicates are separate pairs";
  // "X-Du" is a prefix of both stored names: a match needs equal length, not just equal leading
  // bytes.
  EXPECT_EQ(h.get("X-Du"), std::nullopt);
  Header empty = new_header();
  EXPECT_EQ(empty.get("X-Dup"), std::nullopt);
}

TEST(Header, RefusesAPairBeyondItsRoom) {
  Header h;
  for (std::size_t i = 0; i < Header::kMaxPairs; ++i) {
    ASSERT_FALSE(h.add_custom("H" + std::to_string(i), "v"));
  }
  // The name is a valid token, so the lack of room is the only ground for refusing it.
  EXPECT_EQ(h.add_custom("One-More", "v"), HeaderError::full);
  EXPECT_EQ(h.size(), Header::kMaxPairs);
}

TEST(ContextBuilders, SetContentTypeConnectionThenValidExtraHeaders) {
  struct Case {
    // The builders share one signature, so a member pointer lets a single loop hold them to the
    // same rules.
    Response (Context::*builder)(std::string_view) const;
    const char* content_type;
  };
  const Case cases[] = {
      {&Context::text, "text/plain; charset=utf-8"},
      {&Context::json, "application/json; charset=utf-8"},
      {&Context::html, "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    Context ctx;
    // Five set() calls leave four entries, since "X-B" is set twice and keeps its first place. Two
    // of the four are no valid header names, so the Response has the two fixed pairs followed by
    // X-B and X-A.
    ctx.headers.set("X-B", "1");
    ctx.headers.set("Bad Name", "dropped");
    ctx.headers.set("X-A", "2");
    ctx.headers.set("Bad:Colon", "dropped");
    ctx.headers.set("X-B", "3");
    const Response resp = (ctx.*c.builder)("body");
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(pairs_of(resp.header), (Pairs{{"Content-Type", c.content_type},
                                            {"Connection", "keep-alive"},
                                            {"X-B", "3"},
                                            {"X-A", "2"}}));
    EXPECT_EQ(resp.body, "body");
    EXPECT_EQ(resp.status_code, 200);
    EXPECT_TRUE(resp.status_message.empty());
    EXPECT_TRUE(resp.version.empty());
    EXPECT_EQ(ctx.headers.size(), 4u) << "builders leave the context unchanged";
  }
}

TEST(ContextBuilders, CopyTheStatusAtBuildTime) {
  Context ctx;
  ctx.status(404);
  Response resp = ctx.json("");
  EXPECT_EQ(resp.status_code, 404);
  EXPECT_EQ(resp.body, "");
  EXPECT_EQ(resp.header.get("content-type"), "application/json; charset=utf-8");
  ctx.status(201);
  EXPECT_EQ(resp.status_code, 404) << "a later status() does not change a built Response";
  EXPECT_EQ(ctx.status_code, 201);
}

TEST(ContextBuilders, BodyIsNotEscaped) {
  Context ctx;
  // The inner quotes make this text invalid JSON, yet it comes back byte for byte: the caller has
  // to escape what it puts in a body.
  EXPECT_EQ(ctx.json("{\"id\": \"a\"b\"}").body, "{\"id\": \"a\"b\"}");
}

TEST(Header, ClearedCollectionRefillsInOrderAndCopiesHoldOnlyItsPairs) {
  Header h;
  ASSERT_FALSE(h.add_custom("A", "1"));
  ASSERT_FALSE(h.add_custom("B", "a value longer than the small-string buffer"));
  ASSERT_FALSE(h.add_custom("C", "3"));
  h.clear();
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.get("A"), std::nullopt) << "pairs kept only as storage are not found";
  // "B" is now the first pair, where "A" was, and the old second and third pairs must stay out of
  // sight in h and in its copies.
  ASSERT_FALSE(h.add_custom("B", "2"));
  EXPECT_EQ(h.add_custom("Bad Name", "x"), HeaderError::invalid_name)
      << "a refused name is refused also where storage is kept";
  EXPECT_EQ(pairs_of(h), (Pairs{{"B", "2"}}));

  const Header copy = h;
  EXPECT_EQ(pairs_of(copy), (Pairs{{"B", "2"}}));
  Header assigned;
  // The target starts with more pairs than the source, so assignment has to shrink it as well as
  // overwrite; otherwise "Y" would remain.
  ASSERT_FALSE(assigned.add_custom("X", "1"));
  ASSERT_FALSE(assigned.add_custom("Y", "2"));
  assigned = h;
  EXPECT_EQ(pairs_of(assigned), (Pairs{{"B", "2"}}));
  Header moved = std::move(assigned);
  EXPECT_EQ(pairs_of(moved), (Pairs{{"B", "2"}}));
  EXPECT_TRUE(assigned.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
}

TEST(Header, RefillAfterClearStillStopsAtItsRoom) {
  constexpr std::size_t kRoom = Header::kMaxPairs;
  Header h;
  for (std::size_t i = 0; i < kRoom; ++i) ASSERT_FALSE(h.add_custom("H" + std::to_string(i), "v"));
  h.clear();
  for (std::size_t i = 0; i < kRoom; ++i) ASSERT_FALSE(h.add_custom("H" + std::to_string(i), "w"));
  // "H0" is already present, but add_custom does not replace: a duplicate needs room of its own
  // and is refused like a new name.
  EXPECT_EQ(h.add_custom("H0", "again"), HeaderError::full);
  EXPECT_EQ(h.size(), kRoom);
  // The last pair is found by a name in the other case, and "w" shows that its value comes from
  // the second fill.
  EXPECT_EQ(h.get("h" + std::to_string(kRoom - 1)), "w");
}

TEST(OrderedMap, ClearedMapRefillsAndComparesByItsEntriesOnly) {
  OrderedMap m;
  m.set("a", "1");
  m.set("b", "a value longer than the small-string buffer");
  m.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_FALSE(m.contains("a"));
  // "b" was an entry before the clear, so this set() must add it anew; the next one must then find
  // it and replace "2", leaving one entry.
  m.set("b", "2");
  m.set("b", "3");
  EXPECT_EQ(pairs_of(m), (Pairs{{"b", "3"}}));

  OrderedMap fresh;
  fresh.set("b", "3");
  EXPECT_EQ(m, fresh) << "storage kept for reuse does not count";
  OrderedMap longer;
  longer.set("b", "3");
  longer.set("c", "4");
  // m equals the first part of longer, so comparing only the entries of the left side would
  // wrongly call them equal.
  EXPECT_FALSE(m == longer);

  OrderedMap assigned = longer;
  assigned = m;
  EXPECT_EQ(pairs_of(assigned), (Pairs{{"b", "3"}}));
  const OrderedMap moved = std::move(assigned);
  EXPECT_EQ(pairs_of(moved), (Pairs{{"b", "3"}}));
  EXPECT_TRUE(assigned.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
}

TEST(ContextBuilders, TemporaryStringsAndPointersGiveTheSameResponse) {
  Context ctx;
  ctx.status(202);
  ctx.headers.set("X-A", "1");
  const std::string long_body(100, 'b');
  const Response from_view = ctx.json(std::string_view(long_body));
  // The temporary string is gone once this statement ends, so the Response must own its body by
  // the time the loop reads it.
  const Response from_temporary = ctx.json(std::string(long_body));
  const Response from_pointer = ctx.json(long_body.c_str());
  for (const Response* resp : {&from_view, &from_temporary, &from_pointer}) {
    EXPECT_EQ(resp->body, long_body);
    EXPECT_EQ(resp->status_code, 202);
    EXPECT_EQ(pairs_of(resp->header), (Pairs{{"Content-Type", "application/json; charset=utf-8"},
                                             {"Connection", "keep-alive"},
                                             {"X-A", "1"}}));
  }
  // Making a std::string_view from a null char pointer is undefined, so this argument has to be
  // caught before it becomes a view.
  const char* none = nullptr;
  EXPECT_EQ(ctx.text(none).body, "") << "a null pointer reads as the empty text";
  EXPECT_EQ(ctx.html("<p>").body, "<p>");
}

}  // namespace
}  // namespace lirn
